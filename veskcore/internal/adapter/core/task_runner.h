// Background work of the dispatch server: every task (job runs, callback retries, the
// start-up sync, recovery) runs on a thread the runner owns. Stop cancels the runner's
// context and joins every task, so no task outlives the objects it uses.
//   TaskRunner tasks;
//   tasks.Start([](const base::Context& ctx) { (void)clock.Sleep(ctx, 1s); });
//   tasks.Stop();  // ctx ends; returns once every task has returned
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"

namespace veskcore::adapter {

class TaskRunner {
 public:
  using Task = std::function<void(const base::Context& ctx)>;

  TaskRunner();
  ~TaskRunner();  // Stop()
  TaskRunner(const TaskRunner&) = delete;
  TaskRunner& operator=(const TaskRunner&) = delete;

  // Runs task on a new thread with the runner's context. False (and the task is not run)
  // once Stop has begun.
  bool Start(Task task);
  // Cancels the context and waits for every task. Safe to call more than once and from
  // a task itself (that task is then not waited for; it ends on its own).
  void Stop();

  // The runner's context: ends when Stop begins.
  const base::Context& context() const { return ctx_; }
  // Tasks started and not yet returned.
  std::size_t running() const;

 private:
  // Shared with the task threads, so that a task left running by a Stop from inside a
  // task never touches a destroyed runner.
  struct State {
    std::mutex mu;  // guards every member below
    bool stopping = false;
    std::map<std::uint64_t, std::thread> threads;
    std::vector<std::uint64_t> finished;
    std::uint64_t next_id = 1;
    std::size_t active = 0;  // tasks started and not yet returned
  };

  base::Context ctx_;
  std::shared_ptr<State> state_;
};

}  // namespace veskcore::adapter
