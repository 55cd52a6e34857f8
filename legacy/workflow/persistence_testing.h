// Restart helpers for the engine tests: a clock the test sets, runtime files written as
// an earlier process would have left them, and an engine started again over them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "legacy/workflow/engine_test_support.h"

namespace legacy::workflow::testing {

// Steady and wall clocks that move only when the test moves them.
class ManualClock : public WorkflowClock {
 public:
  ManualClock(int64_t steady, int64_t epoch) : steady_(steady), epoch_(epoch) {}
  int64_t SteadyMs() const override { return steady_.load(); }
  int64_t EpochMs() const override { return epoch_.load(); }
  void Advance(int64_t ms) {
    steady_ += ms;
    epoch_ += ms;
  }

 private:
  std::atomic<int64_t> steady_, epoch_;
};

class RestartTest : public EngineTest {
 protected:
  std::filesystem::path RuntimeDir() const { return dir_.path() / "data" / "workflow_runtime"; }
  void WriteRuntimeFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(RuntimeDir());
    std::ofstream(RuntimeDir() / name) << text;
  }
  // Stops the engine (its files stay) and starts a new one over the same directory.
  void Restart(std::shared_ptr<const WorkflowClock> clock = nullptr) {
    engine_.reset();
    WorkflowEngineConfig c;
    c.root = dir_.path();
    c.clock = std::move(clock);
    engine_ = std::make_unique<CWorkflowEngineModule>(378, xmbs::XMBS_CTstring(), log_.get(), c);
  }
  // The status of a step of a live runtime, or "" when either is gone.
  std::string StatusOf(const std::string& session, const std::string& step) {
    auto r = engine_->FindRuntime(session);
    if (!r) return {};
    std::lock_guard<std::recursive_mutex> lock(r->mutex);
    const auto it = r->tasks.find(step);
    return it == r->tasks.end() ? std::string() : it->second.status;
  }
  bool WaitStatus(const std::string& session, const std::string& step, const std::string& status) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (StatusOf(session, step) != status && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return StatusOf(session, step) == status;
  }
};

}  // namespace legacy::workflow::testing
