#include "legacy/platform/thread.h"

#include <chrono>

#include "legacy/platform/clock.h"

namespace legacy::platform {

void Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::unique_ptr<Thread> Thread::CreateSuspended(StartFunction fn) {
  return std::unique_ptr<Thread>(new Thread(std::move(fn)));
}

std::unique_ptr<Thread> Thread::CreateRunning(StartFunction fn) {
  auto t = CreateSuspended(std::move(fn));
  t->Resume();
  return t;
}

Thread::~Thread() {
  if (!thread_.joinable()) return;
  if (IsCurrentThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
}

bool Thread::Resume() {
  if (Started() || !fn_) return false;
  // The function may ask whether it runs on this thread, or delete this object, at once:
  // it waits until thread_ is assigned. The state is held locally, since once released
  // the function may have deleted this.
  auto state = state_;
  thread_ = std::thread([state, fn = std::move(fn_)] {
    state->released.wait(false);
    state->id = GetCurrentThreadId();
    uint32_t code = fn();
    state->exit_code = code;
    state->done = true;
  });
  state->released = true;
  state->released.notify_one();
  return true;
}

uint32_t Thread::ExitCode() const {
  if (!state_->done) return kStillActive;
  return state_->exit_code;
}

bool Thread::IsCurrentThread() const { return thread_.get_id() == std::this_thread::get_id(); }

void Thread::Terminate(uint32_t exit_code) {
  if (thread_.joinable()) thread_.detach();
  terminated_ = true;
  if (!state_->done) state_->exit_code = exit_code;
}

}  // namespace legacy::platform
