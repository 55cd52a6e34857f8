/*
 * Implements the waiting side of a recursive lock that may spin before it blocks, and of a
 * semaphore whose waiters sleep until a release raises the count.
 */
#include "legacy/platform/sync.h"

#include <chrono>

namespace legacy::platform {

namespace {

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace

void CriticalSection::Enter() {
  for (uint32_t i = 0; i < spin_count_; ++i) {
    if (mutex_.try_lock()) return;
    CpuRelax();
  }
  mutex_.lock();
}

bool Semaphore::Wait(uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  if (timeout_ms == kInfinite) {
    cv_.wait(lock, [&] { return count_ > 0; });
  } else if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ > 0; })) {
    return false;
  }
  --count_;
  return true;
}

bool Semaphore::Release(uint32_t n) {
  {
    std::lock_guard lock(mutex_);
    // Summed in 64 bits so it cannot wrap: a count of 1 plus 0xFFFFFFFF would be 0 in 32 bits and
    // pass the check.
    if (n == 0 || static_cast<uint64_t>(count_) + n > max_) return false;
    count_ += n;
  }
  if (n == 1) {
    cv_.notify_one();
  } else {
    // Several waiters may now proceed; those that find the count back at 0 sleep again.
    cv_.notify_all();
  }
  return true;
}

uint32_t Semaphore::Count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

}  // namespace legacy::platform
