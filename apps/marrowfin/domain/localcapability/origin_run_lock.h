// One web run per origin at a time: pooled browser sessions are shared by origin, so two
// runs of one origin would otherwise interleave their steps on one page. A run holds the
// origin's lock from its session set-up to its stop; a second run waits for it, or for
// its own context to end.
//   auto guard = locks.Acquire(ctx, "http://erp.example");   // Result<Guard>
//   if (!guard) return base::Fail(guard.error());             // "context canceled"
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace apps::marrowfin::domain::localcapability {

class OriginRunLocks {
 public:
  // Releases the origin when destroyed (or moved from and destroyed).
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& o) noexcept : owner_(o.owner_), key_(std::move(o.key_)) { o.owner_ = nullptr; }
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        Release();
        owner_ = o.owner_;
        key_ = std::move(o.key_);
        o.owner_ = nullptr;
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { Release(); }
    void Release() {
      if (owner_) owner_->release(key_);
      owner_ = nullptr;
    }

   private:
    friend class OriginRunLocks;
    Guard(OriginRunLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {}
    OriginRunLocks* owner_ = nullptr;
    std::string key_;
  };

  // Waits until no other run holds the key; the context's error when it ends first.
  [[nodiscard]] base::Result<Guard> Acquire(const base::Context& ctx, std::string key) {
    auto wake = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++waiting_[key];
    cv_.wait(lock, [&] { return ctx.Done() || !held_.contains(key); });
    if (--waiting_[key] == 0) waiting_.erase(key);
    if (auto st = ctx.Err(); !st) return base::Fail(st.error());
    held_.insert(key);
    return Guard(this, std::move(key));
  }

  bool Held(const std::string& key) const {
    std::lock_guard lock(mu_);
    return held_.contains(key);
  }
  // How many runs wait for the key now.
  int Waiting(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = waiting_.find(key);
    return it == waiting_.end() ? 0 : it->second;
  }

 private:
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    held_.erase(key);
    cv_.notify_all();
  }

  mutable std::mutex mu_;       // guards held_ and waiting_
  std::condition_variable cv_;  // signalled on every release and when a waiter's context ends
  std::set<std::string> held_;
  std::map<std::string, int> waiting_;
};

}  // namespace apps::marrowfin::domain::localcapability
