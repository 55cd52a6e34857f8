// Windows-style synchronisation for the legacy runtime: critical sections (recursive),
// slim reader/writer locks and counted semaphores with a maximum, so code written
// against those semantics keeps them here.
//   legacy::platform::Semaphore slots(2, 2);
//   if (!slots.Wait(200)) return kTimeout;   // waited 200 ms without a free slot
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace legacy::platform {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

// A recursive mutex: the owning thread may enter again. BasicLockable, so
// std::lock_guard works on it. With a spin count (as a Windows critical section made
// with one), a thread that finds it taken tries that many times before it sleeps:
// for locks held a few microseconds, a sleep and a wake-up cost more than the wait.
class CriticalSection {
 public:
  CriticalSection() = default;
  explicit CriticalSection(uint32_t spin_count) : spin_count_(spin_count) {}
  void Enter();
  void Leave() { mutex_.unlock(); }
  bool TryEnter() { return mutex_.try_lock(); }
  void lock() { Enter(); }
  void unlock() { Leave(); }

 private:
  std::recursive_mutex mutex_;
  const uint32_t spin_count_ = 0;
};

// Slim reader/writer lock: many shared holders or one exclusive holder, not recursive.
class SrwLock {
 public:
  void AcquireExclusive() { mutex_.lock(); }
  void ReleaseExclusive() { mutex_.unlock(); }
  void AcquireShared() { mutex_.lock_shared(); }
  void ReleaseShared() { mutex_.unlock_shared(); }
  void lock() { AcquireExclusive(); }
  void unlock() { ReleaseExclusive(); }
  void lock_shared() { AcquireShared(); }
  void unlock_shared() { ReleaseShared(); }

 private:
  std::shared_mutex mutex_;
};

// Counting semaphore with a maximum count, as the Windows kernel object.
class Semaphore {
 public:
  // initial must not exceed maximum; maximum must be greater than zero.
  Semaphore(uint32_t initial, uint32_t maximum) : count_(initial), max_(maximum) {}

  // Takes one count, waiting at most timeout_ms (kInfinite: no limit). False on timeout.
  [[nodiscard]] bool Wait(uint32_t timeout_ms);
  // Adds n counts; false (and nothing changes) when that would pass the maximum.
  bool Release(uint32_t n = 1);
  uint32_t Count() const;

 private:
  mutable std::mutex mutex_;  // guards count_
  std::condition_variable cv_;
  uint32_t count_;
  const uint32_t max_;
};

}  // namespace legacy::platform
