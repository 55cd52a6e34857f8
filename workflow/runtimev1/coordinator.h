// The coordinator drives workflow instances through the instance service: this file holds
// the record and the node bookkeeping its run loop and node execution share — completing
// and failing nodes and instances, the run of an attempt, the continuation of a remote
// interaction, the retry policy and the latest-run view.
//   Coordinator c{.service = &svc, .executor = &executor, .clock = &clock,
//                 .checkpoint = [&] { return svc.SaveMemory(path); }};
//   auto latest = LatestNodeRuns(*svc.NodeRuns(id, instance_id));
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/runtimev1/production_bindings.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/stable_error.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kNodeOutputArtifactInvalid = "workflow_node_output_artifact_invalid";
inline constexpr std::string_view kInteractionControlMissing = "workflow_interaction_control_missing";
inline constexpr std::string_view kInteractionContinuationIdentityMismatch =
    "workflow_interaction_continuation_identity_mismatch";
inline constexpr std::string_view kOutputArtifactType = "workflow_output";
inline constexpr std::string_view kQualityGateResultContractOutcome = "workflow_outcome.v1";

// The stop a control action (pause, cancel) asks of a run, set under the engine's lock in
// the same step that changes the status and before the run's context is cancelled. A run
// whose stop was asked ends without touching the instance's status or its node runs: the
// action owns the status, and a later run goes on from the last checkpoint.
class RunStop {
 public:
  void Request() { requested_.store(true, std::memory_order_release); }
  [[nodiscard]] bool Requested() const { return requested_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> requested_{false};
};

// ctx carrying the run's stop, for Coordinator::Run and everything it calls.
[[nodiscard]] base::Context WithRunStop(const base::Context& ctx, std::shared_ptr<RunStop> stop);
// The run stop ctx carries, or null for a run no control action can stop.
[[nodiscard]] const RunStop* RunStopOf(const base::Context& ctx);
// True when ctx carries a run stop that was asked for.
[[nodiscard]] bool RunStopRequested(const base::Context& ctx);

inline constexpr std::string_view kNodeRunReady = "ready";
inline constexpr std::string_view kNodeRunRunning = "running";
inline constexpr std::string_view kNodeRunWaiting = "waiting";
inline constexpr std::string_view kNodeRunSucceeded = "succeeded";
inline constexpr std::string_view kNodeRunFailed = "failed";

inline constexpr int64_t kMaxNodeAttempts = 5;
inline constexpr int64_t kMaxRetryDelaySeconds = 300;

using LatestRuns = std::map<std::string, NodeRun>;

// For each node its run with the highest attempt; of equal attempts the first in list order.
LatestRuns LatestNodeRuns(const std::vector<NodeRun>& runs);
// The same, taking the runs apart instead of copying them.
LatestRuns LatestNodeRuns(std::vector<NodeRun>&& runs);
// The latest run's attempt plus 1, or 1 without a run.
int64_t NextAttempt(const LatestRuns& latest, std::string_view node_id);
// Sorted key names, "redacted": true and, when "messages" is a list, its length; never values.
base::json::Object OutputEventSummary(const std::optional<base::json::Object>& output);
base::json::Object OutputEventSummary(const base::json::Object& output);

// An integer as it is, a float truncated toward zero (clamped to 64 bits); anything else,
// and no value, counts as 0.
int64_t IntegerOf(const base::json::Value* v);

struct RetryPolicy {
  int64_t max_attempts = 1;
  std::chrono::seconds delay{0};
};
// From the node's config "retry" map: attempts clamped to 1..5, delay to 0..300 seconds.
RetryPolicy NodeRetryPolicy(const Node& node);
// True when the coordinator's own pass test applies to the node's quality-gate output.
bool UsesCoordinatorPassedQualityGate(const Node& node);

struct Coordinator {
  Service* service = nullptr;  // required
  NodeExecutor* executor = nullptr;
  // Times stored by the coordinator and its retry and delay waits; the real clock when unset.
  const base::Clock* clock = nullptr;
  // Makes the store durable; unset means nothing to do.
  std::function<base::Status()> checkpoint{};
  // The video contracts node bindings, quality gates and repair checks go through, and the
  // ones the production receipt checks its context with; unavailable when unset.
  const NodeVideoServices* node_video = nullptr;
  const ProductionVideoContracts* production_video = nullptr;

  // Drives the instance in rounds until it succeeds, fails or waits (run_loop.cpp). No error
  // when it was terminal or "checkpoint_returned" already, succeeded, or was paused or
  // canceled when ctx ended, or when a control action stopped it (RunStop); the waiting
  // outcomes when it waits; else the failure's cause or the store's error.
  [[nodiscard]] base::Status Run(const base::Context& ctx, const Identity& id,
                                 std::string_view instance_id) const;
  // Everything from a ready node's resolved input to its completion, wait or failure
  // (node_execution.cpp). Changes `latest` only when it closes a run left behind.
  // workflow_input_hash: the run's WorkflowInputContentHash of instance, when it holds one.
  [[nodiscard]] base::Status ExecuteNode(
      const base::Context& ctx, const Identity& id, const InstanceRecord& instance, const Node& node,
      LatestRuns& latest, const base::json::Object& input,
      const base::Result<std::string>* workflow_input_hash = nullptr) const;
  // The success steps of Run: repair recheck, result artifact (with the production receipt
  // when the instance has a production context), status, event, checkpoint.
  [[nodiscard]] base::Status Succeed(const Identity& id, const InstanceRecord& instance,
                                     const LatestRuns& latest, const base::json::Object& final_output) const;
  // The quality gate and governance checks of a successful executor result
  // (quality_gates.cpp): the output to complete the node with, or, once the node and the
  // instance are failed, the cause.
  [[nodiscard]] base::Result<base::json::Object> CheckNodeResult(const Identity& id,
                                                                 const InstanceRecord& instance,
                                                                 const Node& node, const NodeRun& run,
                                                                 const NodeExecutionResult& result) const;

  // Bookkeeping shared by the run loop and node execution.
  // The result's output and ids move into the stored run.
  [[nodiscard]] base::Status CompleteNode(const Identity& id, const InstanceRecord& instance,
                                          const Node& node, const LatestRuns& latest,
                                          const base::json::Object& input, NodeExecutionResult result) const;
  [[nodiscard]] base::Status CompleteNodeWithRun(const Identity& id, const InstanceRecord& instance,
                                                 const Node& node, NodeRun run,
                                                 NodeExecutionResult result) const;
  // Fail the node (a new run) and the instance; every write is best effort and the cause
  // comes back as it was given.
  base::Error FailNode(const Identity& id, const InstanceRecord& instance, const Node& node,
                       const LatestRuns& latest, std::string_view code, const ExecutionFailure& cause) const;
  base::Error FailNodeWithRun(const Identity& id, const InstanceRecord& instance, const Node& node,
                              NodeRun run, std::string_view code, const ExecutionFailure& cause) const;
  base::Error FailInstance(const Identity& id, std::string_view instance_id, std::string_view code,
                           const ExecutionFailure& cause) const;
  // The run of the next attempt, not stored: a ready, running or waiting latest run is taken
  // over, else a new one.
  [[nodiscard]] base::Result<NodeRun> ResumableNodeRun(const LatestRuns& latest, std::string_view node_id,
                                                       std::string_view instance_id,
                                                       const base::json::Object& input) const;
  // The same, given the node's latest run (null when it has none) already looked up.
  [[nodiscard]] base::Result<NodeRun> ResumableNodeRunOf(const NodeRun* latest_run, std::string_view node_id,
                                                         std::string_view instance_id,
                                                         const base::json::Object& input) const;
  [[nodiscard]] base::Result<std::optional<CapabilityInteractionContinuation>> RemoteInteractionContinuation(
      const Identity& id, const InstanceRecord& instance, const Node& node, const NodeRun& run) const;
  [[nodiscard]] base::Status Checkpoint() const;
  // An event of one node of the instance, best effort: a lost event never stops the run.
  void AppendNodeEvent(const Identity& id, std::string_view instance_id, const Node& node, std::string type,
                       std::string status, base::json::Object payload) const;

  base::Timestamp Now() const;
  const base::Clock& ClockRef() const { return clock ? *clock : base::RealClock(); }
  const NodeVideoServices& NodeVideo() const {
    return node_video ? *node_video : UnavailableNodeVideoServices();
  }
  const ProductionVideoContracts& ProductionVideo() const {
    return production_video ? *production_video : UnavailableProductionVideoContracts();
  }
  // Sets a non-terminal status unless a control action stopped the instance meanwhile: a
  // stored "paused" or "canceled" (other than `taken_on`, the status the caller read and
  // means to leave) is kept. The stored record comes back either way.
  [[nodiscard]] base::Result<InstanceRecord> SetRunStatus(const Identity& id, std::string_view instance_id,
                                                          std::string status,
                                                          std::optional<base::json::Object> output,
                                                          std::string_view taken_on = "") const;
  // SetRunStatus for a caller that needs only the stored status afterwards, not a copy.
  [[nodiscard]] base::Result<std::string> SetRunStatusOnly(const Identity& id, std::string_view instance_id,
                                                           std::string status,
                                                           std::optional<base::json::Object> output,
                                                           std::string_view taken_on = "") const;
  // The stored execution error of a failure with this code.
  static ExecutionError FailureError(std::string_view code, const ExecutionFailure& cause);
};

}  // namespace workflow::runtimev1
