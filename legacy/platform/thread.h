// Windows-style threads for the legacy runtime: created suspended around a stored start
// function, resumed once, polled for their exit code, and "terminated" as a last resort.
//   auto t = legacy::platform::Thread::CreateSuspended([] { return 0u; });
//   t->Resume();  ...  while (t->ExitCode() == kStillActive) Sleep(10);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace legacy::platform {

inline constexpr uint32_t kStillActive = 259;

void Sleep(uint32_t ms);

class Thread {
 public:
  using StartFunction = std::function<uint32_t()>;

  // The function is stored; nothing runs until Resume.
  static std::unique_ptr<Thread> CreateSuspended(StartFunction fn);
  // Created and resumed at once.
  static std::unique_ptr<Thread> CreateRunning(StartFunction fn);

  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Joins a started thread (detaches when called on that thread itself or after Terminate).
  ~Thread();

  // Starts the stored function; false when already started or terminated.
  bool Resume();
  bool Started() const { return thread_.joinable() || terminated_; }
  // kStillActive while started and not finished, else the function's result
  // (also kStillActive for a thread never resumed, as Windows reports it).
  uint32_t ExitCode() const;
  // Thread id once running, 0 before.
  uint32_t Id() const { return state_->id.load(); }
  bool IsCurrentThread() const;
  // Linux cannot kill one thread safely: the thread is detached and left to finish
  // on its own; callers only use this after asking it to stop and waiting.
  void Terminate(uint32_t exit_code);

 private:
  struct State {
    std::atomic<bool> done{false};
    std::atomic<uint32_t> exit_code{kStillActive};
    std::atomic<uint32_t> id{0};
    std::atomic<bool> released{false};
  };
  explicit Thread(StartFunction fn) : fn_(std::move(fn)), state_(std::make_shared<State>()) {}

  StartFunction fn_;
  std::shared_ptr<State> state_;
  std::thread thread_;
  bool terminated_ = false;
};

}  // namespace legacy::platform
