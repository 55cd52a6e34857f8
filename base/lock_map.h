// Per-key locks: one mutex per key that someone holds or waits for. A key's entry is
// made by the first caller that asks for it and dropped when the last guard of it ends,
// so the map's size follows the work in flight, not every key the process has seen
// (idempotency keys, job ids and references arrive without end).
//   base::LockMap<> locks;
//   auto guard = locks.Lock(job_id);        // held until guard ends (or guard.unlock())
//   auto busy = locks.TryLock(template_id);  // busy.owns_lock() is false when held
//
// Lock order: the map's own mutex is taken only for the moment an entry is found, made
// or dropped, never while a caller waits for a key, so it nests inside any other lock.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace base {

template <class Key = std::string, class Compare = std::less<>>
class LockMap {
  struct Entry {
    std::mutex mu;
    std::size_t users = 0;  // guards and waiters of the key; under LockMap::mu_
  };
  using Entries = std::map<Key, Entry, Compare>;

 public:
  // One key's lock. It keeps the key's entry alive while it waits and while it holds
  // the lock; the last one to end drops the entry. Must not outlive its map.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : map_(std::exchange(other.map_, nullptr)), entry_(other.entry_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        Release();
        map_ = std::exchange(other.map_, nullptr);
        entry_ = other.entry_;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }

    bool owns_lock() const noexcept { return map_ != nullptr; }
    explicit operator bool() const noexcept { return owns_lock(); }
    // Releases the lock before the guard ends; a guard that holds nothing is left as is.
    void unlock() noexcept { Release(); }

   private:
    friend class LockMap;
    Guard(LockMap* map, typename Entries::iterator entry) : map_(map), entry_(entry) {}
    void Release() noexcept {
      if (map_ == nullptr) return;
      entry_->second.mu.unlock();
      std::exchange(map_, nullptr)->Leave(entry_);
    }

    LockMap* map_ = nullptr;  // set while the lock is held
    typename Entries::iterator entry_{};
  };

  LockMap() = default;
  LockMap(const LockMap&) = delete;
  LockMap& operator=(const LockMap&) = delete;

  // Waits for the key's lock.
  [[nodiscard]] Guard Lock(const Key& key) {
    typename Entries::iterator entry;
    {
      std::lock_guard<std::mutex> g(mu_);
      entry = locks_.try_emplace(key).first;
      ++entry->second.users;
    }
    entry->second.mu.lock();
    return Guard(this, entry);
  }
  // The key's lock if nobody holds it, else a guard that owns nothing.
  [[nodiscard]] Guard TryLock(const Key& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto entry = locks_.try_emplace(key).first;
    // A held key has users, so a refused try never leaves an entry behind.
    if (!entry->second.mu.try_lock()) return Guard();
    ++entry->second.users;
    return Guard(this, entry);
  }
  // Keys held or waited for now.
  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return locks_.size();
  }

 private:
  void Leave(typename Entries::iterator entry) noexcept {
    std::lock_guard<std::mutex> g(mu_);
    if (--entry->second.users == 0) locks_.erase(entry);
  }

  mutable std::mutex mu_;  // guards locks_ and every entry's users (not the entries' mutexes)
  Entries locks_;
};

// The guard of the string-keyed map, as functions that lock for their callers return it.
using KeyLock = LockMap<>::Guard;

}  // namespace base
