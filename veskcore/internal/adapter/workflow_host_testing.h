// Test support only: a run of the workflow host that records which instances it was asked
// to run and ends each run at once without touching the instance.
//   auto runner = std::make_shared<testing::RecordingInstanceRunner>();
//   host->SetRunner(runner);  ...  ASSERT_TRUE(runner->WaitRuns(1));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veskcore/internal/adapter/workflow_v1_host.h"

namespace veskcore::adapter::testing {

class RecordingInstanceRunner final : public WorkflowInstanceRunner {
 public:
  base::Status Run(const base::Context&, const workflow::runtimev1::Identity&,
                   std::string_view instance_id) override {
    std::lock_guard lock(mu_);
    runs_.emplace_back(instance_id);
    cv_.notify_all();
    return base::Ok();
  }
  // False when fewer than n runs were asked for within 30 seconds.
  bool WaitRuns(std::size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return runs_.size() >= n; });
  }
  std::vector<std::string> runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> runs_;
};

}  // namespace veskcore::adapter::testing
