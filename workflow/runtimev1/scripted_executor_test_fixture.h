// Tests only: a node executor driven by a script per node (succeed, fail, wait on an
// external task, ask for an interaction, return a checkpoint, sleep past the attempt's
// time-out, report an invalid artifact), recording every request it was given, and the
// graphs the coordinator's tests run.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json/reader.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace workflow::runtimev1::testing {

using workflow::testing::Obj;

// Each value picks one branch of Execute. kSleepPastTimeout and kBlockUntilCanceled share a
// branch, so a test tells them apart only by what ends the sleep. kInteractionWithoutRequest
// reports a wait for an interaction but leaves interaction_request unset.
enum class Step {
  kSucceed,
  kFail,
  kStableFail,
  kWaitExternal,
  kInteraction,
  kInteractionWithoutRequest,
  kCheckpoint,
  kSleepPastTimeout,
  kInvalidArtifact,
  kBlockUntilCanceled,
};

// Scripts, outputs and recorded requests share one mutex, and Execute lets go of it before acting
// on the step. A call that sleeps therefore doesn't stop a test thread from reading requests or
// changing scripts.
class ScriptedExecutor final : public NodeExecutor {
 public:
  explicit ScriptedExecutor(const base::Clock& clock) : clock_(clock) {}

  // Each call of the node (per instance) takes the next step; the last one repeats. Nodes without a
  // script succeed.
  void Script(const std::string& node_id, std::vector<Step> steps) {
    // The position in a script comes from the requests already recorded, so a new script doesn't
    // start over. After two calls for an instance, the next call takes the third step of the new
    // list.
    std::lock_guard g(mu_);
    scripts_[node_id] = std::move(steps);
  }
  // Used by the steps that hand back `output`: success, a completed sleep and the invalid
  // artifact. Waiting on an external task returns its own progress object instead.
  void Output(const std::string& node_id, base::json::Object output) {
    std::lock_guard g(mu_);
    outputs_[node_id] = std::move(output);
  }
  std::vector<NodeExecutionRequest> Requests(const std::string& node_id) const {
    std::lock_guard g(mu_);
    std::vector<NodeExecutionRequest> out;
    for (const auto& r : requests_) {
      if (r.node.id == node_id) out.push_back(r);
    }
    return out;
  }
  // Blocks (in real time, at most `timeout`) until the node has been called n times.
  bool WaitForRequests(const std::string& node_id, size_t n, std::chrono::milliseconds timeout) const {
    // The count covers all instances of the node, while script positions are counted per instance.
    // Waiting releases mu_, which lets Execute record the awaited call; false means the time ran
    // out first.
    std::unique_lock lk(mu_);
    return called_.wait_for(lk, timeout, [&] {
      return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                               [&](const auto& r) { return r.node.id == node_id; })) >= n;
    });
  }
  size_t Calls() const {
    std::lock_guard g(mu_);
    return requests_.size();
  }

  NodeExecutionOutcome Execute(const base::Context& ctx, NodeExecutionRequest request) override {
    Step step = Step::kSucceed;
    base::json::Object output = Obj(R"({"ok":true})");
    {
      std::lock_guard g(mu_);
      // Counted before this request is recorded, so the first call for an instance gets n = 0.
      const size_t n = std::count_if(requests_.begin(), requests_.end(), [&](const auto& r) {
        return r.node.id == request.node.id && r.instance_id == request.instance_id;
      });
      requests_.push_back(request);
      // Waiters wake once the call is recorded, not once it has finished: its step may still be
      // sleeping.
      called_.notify_all();
      if (auto it = scripts_.find(request.node.id); it != scripts_.end() && !it->second.empty()) {
        // With {kFail, kSucceed}, n = 0 fails, n = 1 succeeds and n = 5 is held at index 1. The
        // test for an empty script above keeps size() - 1 from wrapping round.
        step = it->second[std::min(n, it->second.size() - 1)];
      }
      if (auto it = outputs_.find(request.node.id); it != outputs_.end()) output = it->second;
    }
    NodeExecutionOutcome out;
    out.result.dispatch_id = request.existing_dispatch_id;
    switch (step) {
      case Step::kSucceed:
        out.result.output = output;
        break;
      case Step::kFail:
        out.error = base::Error("executor_boom");
        break;
      case Step::kStableFail: {
        workflow::CapabilityPublicExecutionError pub{.code = "provider_quota_exhausted", .message = "quota"};
        // The failure is given both as stable_failure and as the error made from it, so the two
        // agree.
        out.stable_failure = ExecutionFailure::Wrap("capability_failed", PublicExecutionFailure(pub));
        out.error = out.stable_failure->ToError();
        break;
      }
      case Step::kWaitExternal:
        // The result is filled although an error is set too: a caller has to read the task id and
        // progress next to the waiting error.
        out.result.harness_task_id = "ht-" + request.node.id;
        out.result.output = Obj(R"({"progress":0.5})");
        out.error = base::Error("remote_task", ErrWaitingForExternalTask());
        break;
      case Step::kInteraction:
        // One allowed action is padded and one is empty, so a test can see how a caller treats
        // such entries.
        out.result.interaction_request =
            CapabilityInteractionRequest{.contract_identity = {"contract-1", "r1", "published"},
                                         .interaction_kind = "confirmation",
                                         .business_context = Obj(R"({"shot":3})"),
                                         .allowed_actions = {" approve ", "", "reject"},
                                         .remote_pause_ref = {"pause-token", 1}};
        out.error = ErrWaitingForInteraction();
        break;
      case Step::kInteractionWithoutRequest:
        out.error = ErrWaitingForInteraction();
        break;
      case Step::kCheckpoint:
        out.result.checkpoint_receipt =
            CapabilityCheckpointReceipt{.schema = "tessiva.capability_checkpoint_receipt.v1",
                                        .checkpoint_id = "cp-1",
                                        .node_id = request.node.id,
                                        .trigger = "before_render",
                                        .behavior = "return"};
        out.error = ErrCheckpointReturned();
        break;
      case Step::kSleepPastTimeout:
      case Step::kBlockUntilCanceled:
        // The sleep uses the injected clock and the call's context. If it is cut short its error
        // becomes the outcome; if the clock gets through all 1000 hours the step succeeds.
        if (auto st = clock_.Sleep(ctx, std::chrono::hours(1000)); !st) {
          out.error = st.error();
        } else {
          out.result.output = output;
        }
        break;
      case Step::kInvalidArtifact:
        out.result.output = output;
        // No error is set, so the outcome looks like a success whose artifact has a blank content
        // type. Finding that is left to the caller.
        out.result.output_artifacts = {{.role = "video", .content_type = " ", .artifact_ref = "r1"}};
        break;
    }
    return out;
  }

 private:
  // Held by reference, so the clock must outlive the executor.
  const base::Clock& clock_;
  mutable std::mutex mu_;  // guards everything below
  mutable std::condition_variable called_;
  std::map<std::string, std::vector<Step>> scripts_;
  std::map<std::string, base::json::Object> outputs_;
  // In call order and only ever appended to; it is also the call counter that Execute uses to
  // choose a step.
  std::vector<NodeExecutionRequest> requests_;
};

// A definition of the chain fixture's header with these nodes and edges (JSON arrays).
inline Definition JsonGraphDefinition(const std::string& nodes, const std::string& edges) {
  const std::string text =
      R"({"schema":"tessiva.workflow_definition.v1","application_id":"app.video","workflow_id":"wf",)"
      R"("name":"Graph","scope":"enterprise_template","revision":1,"version":1,"status":"published",)"
      R"("entry_node_id":"start","nodes":)" +
      nodes + R"(,"edges":)" + edges + R"(,"runtime_policy":{}})";
  auto def = DecodeDefinition(text);
  // Text that doesn't decode gives an empty Definition, so a typing error in a test's JSON shows
  // up later as a graph without its nodes.
  return def ? *def : Definition{};
}

}  // namespace workflow::runtimev1::testing
