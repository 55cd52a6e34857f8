/*
 * Decides whether the workflow run behind a checkpoint is still in a state that permits its use,
 * with one check for ordinary dispatches and one for re-executions. Both go through the server's
 * workflow host, from the instance to the latest run of its nodes, and keep no state of their own.
 * The ordinary check matches a dispatch id and reports distinct errors, while the re-execution
 * check compares a grant with the intent stored in the instance and folds its refusals into one
 * error. Instance and runs are read in separate calls, so an answer describes the moment of the
 * call and is not a lock.
 */
#include "veskcore/internal/adapter/workflowhost/managed_checkpoint_parent.h"

#include <initializer_list>

#include "cloudcontracts/executioncheckpoint/checkpoint.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace rt = workflow::runtimev1;

namespace {

// Exact, case-sensitive comparison. Callers list the statuses they accept, so a status added later
// is refused until it is listed.
bool OneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (v == s) return true;
  }
  return false;
}

}  // namespace

// With formal_recovery set, "failed" also counts as active, for the instance and for the node run
// alike; one without the other would still refuse a failed parent.
base::Status managedCheckpointParentActive(Server& s, const base::Context& ctx,
                                           const std::string& enterprise_code, const std::string& user_id,
                                           const std::string& application_id,
                                           const std::string& workflow_instance_id,
                                           const std::string& governed_invocation_id, bool formal_recovery) {
  if (auto st = ctx.Err(); !st) return st;
  WorkflowV1Host* host = s.workflowV1();
  if (!host) return base::Fail(cloudcontracts::executioncheckpoint::kParentAuthorityUnavailable);
  const rt::Identity id{enterprise_code, user_id};
  // A failed lookup and an instance of another application give the same error, so the caller does
  // not learn which it was.
  auto instance = host->service().GetInstance(id, workflow_instance_id);
  if (!instance || instance->definition.application_id != application_id) {
    return base::Fail(kErrCheckpointParentMismatch);
  }
  const bool instance_active = OneOf(instance->status, {"queued", "running", "waiting_external"}) ||
                               (formal_recovery && instance->status == "failed");
  if (!instance_active) return base::Fail(kErrCheckpointParentInactive);
  auto runs = host->service().NodeRuns(id, workflow_instance_id);
  if (!runs) return std::unexpected(runs.error());
  // Only the latest run of each node counts, so the dispatch id of a superseded run no longer
  // matches.
  for (const auto& [node_id, run] : rt::LatestNodeRuns(std::move(*runs))) {
    if (run.dispatch_id != governed_invocation_id) continue;
    if (OneOf(run.status, {"waiting", "queued", "running", "waiting_external"}) ||
        (formal_recovery && run.status == "failed")) {
      return base::Ok();
    }
  }
  // Also reached when the id matched but that run has ended, for example as "succeeded".
  return base::Fail(kErrCheckpointParentDispatchMismatch);
}

base::Status managedCheckpointReexecutionParentActive(
    Server& s, const base::Context& ctx, const cloudcontracts::executioncheckpoint::Grant& grant) {
  if (auto st = ctx.Err(); !st) return st;
  const auto inactive = [] { return base::Fail(kErrCheckpointReexecutionParentInactive); };
  // Establishes that grant.reexecution is present, which the dereference further down relies on.
  if (!grant.Validate() || !grant.reexecution) return inactive();
  WorkflowV1Host* host = s.workflowV1();
  if (!host) return inactive();
  const rt::Identity id{grant.enterprise_code, grant.user_id};
  auto instance = host->service().GetInstance(id, grant.workflow_instance_id);
  if (!instance || instance->definition.application_id != grant.application_id) return inactive();
  const std::string& status = instance->status;
  // Wider than the ordinary check, since a finished instance can be the starting point of a
  // re-execution. The projected phase narrows this again below.
  if (!OneOf(status, {"failed", "queued", "running", "succeeded", "waiting_approval", "waiting_external"})) {
    return inactive();
  }
  const base::json::Value* prepared = instance->control_context.Find(kReexecutionPreparedKey);
  std::optional<coreReexecutionIntent> intent = prepared ? decodeReexecutionIntent(*prepared) : std::nullopt;
  if (!intent || !intent->input.target.reuse_checkpoint || !intent->input.operation.empty())
    return inactive();
  const auto& in = intent->input;
  const auto& rx = *grant.reexecution;
  // A grant without a source counts as attempt 0 and so passes only if the intent expects attempt
  // 0.
  const int64_t source_attempt = grant.source ? grant.source->attempt_no : 0;
  // Every identifier must agree. Only the revision number may be left open: a receipt with 0
  // accepts any number, while one with 2 refuses a grant for 3.
  if (grant.workflow_instance_id != in.workflow_instance_id ||
      grant.governed_invocation_id != in.invocation_id ||
      grant.node_instance_id != in.target.node_instance_id ||
      source_attempt != in.target.expected_attempt_no || rx.preflight_id != in.target.preflight_id ||
      rx.confirmation_ref != in.target.confirmation_ref || grant.graph_run_id != intent->receipt.run_id ||
      rx.revision_id != intent->receipt.revision_id ||
      (intent->receipt.revision_no != 0 && intent->receipt.revision_no != rx.revision_no)) {
    return inactive();
  }
  auto runs = host->service().NodeRuns(id, grant.workflow_instance_id);
  if (!runs) return inactive();
  const rt::LatestRuns latest = rt::LatestNodeRuns(std::move(*runs));
  auto found = latest.find(in.target.workflow_node_id);
  if (found == latest.end()) return inactive();
  const rt::NodeRun& run = found->second;
  const std::string& phase = intent->phase;
  // Once projected, the projection's run must be the node's latest. The empty test keeps an unset
  // id from matching.
  if (phase == kReexecutionPhaseProjected) {
    if (!OneOf(status, {"queued", "running", "waiting_external"}) || intent->projection_node_run_id.empty() ||
        intent->projection_node_run_id != run.node_run_id ||
        !OneOf(run.status, {"queued", "running", "waiting"})) {
      return inactive();
    }
    return base::Ok();
  }
  if (phase != kReexecutionPhaseAccepted && phase != kReexecutionPhaseCommitting) return inactive();
  bool named = run.node_run_id == in.node_run_id;
  // The latest run may already be the attempt after the one the intent names. If the matching
  // outer node recorded attempt 2, a waiting attempt 3 is accepted and attempt 4 is not.
  if (!named && phase == kReexecutionPhaseAccepted && run.status == "waiting") {
    for (const auto& outer : intent->outer_nodes) {
      if (outer.node_id == in.target.workflow_node_id && outer.node_run_id == in.node_run_id &&
          outer.attempt_no + 1 == run.attempt) {
        named = true;
        break;
      }
    }
  }
  if (!named || run.dispatch_id != grant.governed_invocation_id) return inactive();
  // An instance waiting for approval passes only if the intent itself carries an approval.
  if (status == "waiting_approval" && !intent->approval) return inactive();
  return base::Ok();
}

}  // namespace veskcore::adapter
