// Node re-execution and governance migration of a settled instance: the cloud request
// built from the instance and its node runs, the preflighted intent kept in the control
// context, the phased commit (each phase written to the state file before the next step)
// and the projection into node runs. Reached through the instance control route.
//   auto unlock = lockCoreReexecution(server, instance.instance_id);
//   auto out = continueCoreReexecution(server, ctx, id, instance, intent);
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control_request.h"
#include "workflow/noderecovery/reexecution.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kReexecutionActionPrefix = "node_reexecution_";
inline constexpr std::string_view kGovernanceMigrationActionPrefix = "governance_migration_";

inline constexpr std::string_view kErrGovernanceMigrationRequestInvalid =
    "governance_migration_request_invalid";
inline constexpr std::string_view kErrNodeReexecutionRequestInvalid = "node_reexecution_request_invalid";
inline constexpr std::string_view kErrNodeReexecutionActionInvalid = "node_reexecution_action_invalid";
inline constexpr std::string_view kErrNodeReexecutionTargetUnavailable =
    "node_reexecution_target_unavailable";
inline constexpr std::string_view kErrNodeReexecutionRunNotQuiescent = "node_reexecution_run_not_quiescent";
inline constexpr std::string_view kErrNodeReexecutionCommitPending = "node_reexecution_commit_pending";
inline constexpr std::string_view kErrNodeReexecutionTargetRequired = "node_reexecution_target_required";
inline constexpr std::string_view kErrNodeReexecutionPreflightMismatch =
    "node_reexecution_preflight_mismatch";
inline constexpr std::string_view kErrNodeReexecutionOuterSnapshotStale =
    "node_reexecution_outer_snapshot_stale";
inline constexpr std::string_view kErrNodeReexecutionApprovalExecutionActive =
    "node_reexecution_approval_execution_active";
inline constexpr std::string_view kErrNodeReexecutionIntentInvalid = "node_reexecution_intent_invalid";
inline constexpr std::string_view kErrNodeReexecutionProjectionMissing =
    "node_reexecution_projection_missing";
// The error code of the downstream runs a projection supersedes.
inline constexpr std::string_view kErrNodeReexecutionDependencyInvalidated =
    "node_reexecution_dependency_invalidated";

inline constexpr std::string_view kEventNodeReexecutionStarted = "instance.node_reexecution_started";
inline constexpr std::string_view kEventNodeReexecutionReconciliationFailed =
    "instance.node_reexecution_reconciliation_failed";

inline constexpr std::string_view kOuterDecisionInvalidate = "invalidate";
inline constexpr std::string_view kOuterDecisionReuse = "reuse";

// Locks the instance's re-execution mutex (keyed by server and instance id, created on
// first use, never removed); the lock is released when the returned guard goes.
[[nodiscard]] std::unique_lock<std::mutex> lockCoreReexecution(const Server& s, std::string_view instance_id);

// The node and everything downstream of it as "invalidate", every other node with a run
// as "reuse", in definition order, each with its latest run.
std::vector<workflow::noderecovery::OuterReexecutionNode> coreReexecutionOuterNodes(
    const workflow::runtimev1::InstanceRecord& instance,
    const std::vector<workflow::runtimev1::NodeRun>& runs, std::string_view node_id);

// The cloud request of a "node_reexecution_" or "governance_migration_" control request;
// the first failing rule's code.
[[nodiscard]] base::Result<workflow::noderecovery::ReexecutionRequest> coreReexecutionRequest(
    const workflow::runtimev1::InstanceRecord& instance,
    const std::vector<workflow::runtimev1::NodeRun>& runs, const coreWorkflowControlRequest& control);

// Stores the intent as "node_reexecution_prepared" (and, when active, under its node in
// "node_reexecution_active") and writes the state file.
[[nodiscard]] base::Status saveCoreReexecutionIntent(Server& s, const WorkflowIdentity& id,
                                                     const workflow::runtimev1::InstanceRecord& instance,
                                                     const coreReexecutionIntent& intent, bool active);
// The same for an intent holding an approval snapshot, through the store's approval save.
[[nodiscard]] base::Status saveCoreReexecutionApproval(Server& s, const WorkflowIdentity& id,
                                                       const workflow::runtimev1::InstanceRecord& instance,
                                                       const coreReexecutionIntent& intent, bool reserve);

// The control route's handler for the two action families; writes the answer itself.
void handleCoreNodeReexecution(Server& s, const WorkflowIdentity& id, base::http::Request& rq,
                               base::http::Response& rs, const workflow::runtimev1::InstanceRecord& instance,
                               const coreWorkflowControlRequest& control);

// Carries a committing or accepted intent on to "projected" and starts the instance's run.
[[nodiscard]] ReexecutionExchangeOutcome continueCoreReexecution(
    Server& s, const base::Context& ctx, const WorkflowIdentity& id,
    const workflow::runtimev1::InstanceRecord& instance, coreReexecutionIntent& intent);

// Writes the invalidated and waiting node runs of an accepted intent, queues the instance
// and saves the intent "projected" (updated in place).
[[nodiscard]] base::Status projectCoreReexecution(Server& s, const WorkflowIdentity& id,
                                                  const workflow::runtimev1::InstanceRecord& instance,
                                                  coreReexecutionIntent& intent);

// Restart: starts a background continuation of a committing or accepted intent; true when
// one was started (the restart scan then leaves the instance alone).
bool recoverNodeReexecutionIntent(Server& s, const WorkflowIdentity& id,
                                  const workflow::runtimev1::InstanceRecord& instance);

}  // namespace veskcore::adapter
