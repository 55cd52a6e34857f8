// What code tells the runner of its thread, so that the runner can give the CPU to other
// work: that the thread is about to wait (on a peer, a child, a slow client, a sleep), and
// points in a long computation where fresher work may run first. The HTTP server's
// handler threads have a runner (base/http/handler_pool.cpp); on every other thread both
// cost a thread-local load and do nothing.
//   { base::WaitScope waiting; n = ::poll(fds, 2, timeout_ms); }
//   for (const auto& record : records) { base::ComputePoint(); Encode(record); }
#pragma once

#include <atomic>

namespace base {

// The runner's side, installed per thread by whoever runs work on it.
class ThreadRunner {
 public:
  // The thread's outermost WaitScope begins: it computes nothing until WaitEnds.
  virtual void WaitBegins() noexcept = 0;
  // It ends; the call may block until the thread may compute again.
  virtual void WaitEnds() noexcept = 0;
  // At a ComputePoint outside any WaitScope, once the runner raised its flag; may block.
  virtual void TakeTurn() noexcept = 0;

 protected:
  ~ThreadRunner() = default;
};

// Installs the calling thread's runner, with the flag it raises to be called at the next
// ComputePoint; null removes it.
void SetThreadRunner(ThreadRunner* runner, const std::atomic<bool>* turn_wanted) noexcept;

namespace thread_runner_internal {
extern constinit thread_local const std::atomic<bool>* turn_wanted;
void TakeTurn() noexcept;
}  // namespace thread_runner_internal

// A point where a long computation may let other work run first: cheap enough for a loop
// over a document's values.
inline void ComputePoint() noexcept {
  const std::atomic<bool>* wanted = thread_runner_internal::turn_wanted;
  if (wanted != nullptr && wanted->load(std::memory_order_relaxed)) [[unlikely]] {
    thread_runner_internal::TakeTurn();
  }
}

// Marks a wait of the calling thread, from construction to destruction. Scopes nest; the
// outermost tells the runner. Wrap only the call that blocks, not the work around it.
class [[nodiscard]] WaitScope {
 public:
  WaitScope() noexcept;
  ~WaitScope();
  WaitScope(const WaitScope&) = delete;
  WaitScope& operator=(const WaitScope&) = delete;
};

}  // namespace base
