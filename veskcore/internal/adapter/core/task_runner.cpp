#include "veskcore/internal/adapter/core/task_runner.h"

#include <system_error>
#include <utility>

namespace veskcore::adapter {

TaskRunner::TaskRunner()
    : ctx_(base::Context::WithCancel(base::Context::Background())), state_(std::make_shared<State>()) {}

TaskRunner::~TaskRunner() { Stop(); }

bool TaskRunner::Start(Task task) {
  std::vector<std::thread> done;
  bool started = false;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // Threads that have finished are joined here, so a long-lived server keeps no
    // thread objects of ended tasks.
    for (std::uint64_t id : state_->finished) {
      auto it = state_->threads.find(id);
      if (it == state_->threads.end()) continue;
      done.push_back(std::move(it->second));
      state_->threads.erase(it);
    }
    state_->finished.clear();
    if (!state_->stopping) {
      const std::uint64_t id = state_->next_id++;
      ++state_->active;
      // The thread only marks itself finished; its std::thread is joined by Start or Stop.
      try {
        state_->threads.emplace(id, std::thread([state = state_, ctx = ctx_, id, task = std::move(task)] {
                                  task(ctx);
                                  std::lock_guard<std::mutex> lock(state->mu);
                                  state->finished.push_back(id);
                                  --state->active;
                                }));
        started = true;
      } catch (const std::system_error&) {
        --state_->active;  // no thread could be made: the task is not run
      }
    }
  }
  for (auto& t : done) t.join();
  return started;
}

void TaskRunner::Stop() {
  ctx_.Cancel();
  std::map<std::uint64_t, std::thread> all;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    state_->stopping = true;
    all.swap(state_->threads);
    state_->finished.clear();
  }
  const auto self = std::this_thread::get_id();
  for (auto& [id, t] : all) {
    if (t.get_id() == self) {
      t.detach();  // Stop from inside a task: that task ends on its own
    } else if (t.joinable()) {
      t.join();
    }
  }
}

std::size_t TaskRunner::running() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->active;
}

}  // namespace veskcore::adapter
