// The calling thread's runner and how deep in waits it is: thread-locals without dynamic
// initialisation, so that reaching them costs a load.
#include "base/thread_runner.h"

namespace base {

namespace {
constinit thread_local ThreadRunner* tl_runner = nullptr;
constinit thread_local int tl_wait_depth = 0;
}  // namespace

namespace thread_runner_internal {

constinit thread_local const std::atomic<bool>* turn_wanted = nullptr;

void TakeTurn() noexcept {
  // Inside a wait the thread computes nothing of its own: the turn is taken after it.
  if (tl_runner != nullptr && tl_wait_depth == 0) tl_runner->TakeTurn();
}

}  // namespace thread_runner_internal

void SetThreadRunner(ThreadRunner* runner, const std::atomic<bool>* turn_wanted) noexcept {
  tl_runner = runner;
  tl_wait_depth = 0;
  thread_runner_internal::turn_wanted = runner != nullptr ? turn_wanted : nullptr;
}

WaitScope::WaitScope() noexcept {
  if (tl_wait_depth++ == 0 && tl_runner != nullptr) tl_runner->WaitBegins();
}

WaitScope::~WaitScope() {
  if (--tl_wait_depth == 0 && tl_runner != nullptr) tl_runner->WaitEnds();
}

}  // namespace base
