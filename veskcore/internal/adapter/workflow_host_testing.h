// Test support only: a run of the workflow host that records which instances it was asked
// to run and ends each run at once without touching the instance, and the answer of a route.
//   auto runner = std::make_shared<testing::RecordingInstanceRunner>();
//   host->SetRunner(runner);  ...  ASSERT_TRUE(runner->WaitRuns(1));
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"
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

// One answer of a workflow route: its status and its envelope {code, msg, data}.
struct EnvelopeAnswer {
  int status = 0;
  base::json::Object body;
  int64_t code() const {
    const base::json::Number* n = body.FindNumber("code");
    return n ? n->AsInt64().value_or(-1) : -1;
  }
  std::string msg() const {
    const std::string* m = body.FindString("msg");
    return m ? *m : "";
  }
  const base::json::Object& data() const {
    static const base::json::Object kNone;
    const base::json::Object* d = body.FindObject("data");
    return d ? *d : kNone;
  }
  const base::json::Array& items() const {
    static const base::json::Array kNone;
    const base::json::Array* a = data().FindArray("items");
    return a ? *a : kNone;
  }
};

}  // namespace veskcore::adapter::testing
