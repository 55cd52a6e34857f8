// Per-key locks: one mutex per key, created on first use and never pruned (the key sets
// are bounded by what the process handles: idempotency keys, job ids, references).
//   base::LockMap<> locks;
//   auto guard = locks.Lock(job_id);   // held until guard goes out of scope
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace base {

template <class Key = std::string, class Compare = std::less<>>
class LockMap {
 public:
  [[nodiscard]] std::unique_lock<std::mutex> Lock(const Key& key) {
    return std::unique_lock<std::mutex>(MutexFor(key));
  }
  [[nodiscard]] std::unique_lock<std::mutex> TryLock(const Key& key) {
    return std::unique_lock<std::mutex>(MutexFor(key), std::try_to_lock);
  }
  // The key's mutex; the reference stays valid for the map's lifetime.
  std::mutex& MutexFor(const Key& key) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = locks_.find(key);
    if (it == locks_.end()) it = locks_.emplace(key, std::make_unique<std::mutex>()).first;
    return *it->second;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> g(mu_);
    return locks_.size();
  }

 private:
  mutable std::mutex mu_;  // guards locks_ (not the per-key mutexes)
  std::map<Key, std::unique_ptr<std::mutex>, Compare> locks_;
};

}  // namespace base
