// Node recovery of one failed capability node through the cloud: inspect, preflight and
// start, checked against the instance's latest node runs, with the instance queued (or
// its re-execution moved to the new revision execution) after a start.
//   handleCoreNodeRecovery(server, id, rq, rs, instance, control);  // answers itself
//   auto request = coreNodeRecoveryRequest(instance, runs, control);
//   auto result = requestNodeRecovery(server, ctx, id, instance, *request);
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/server.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control_request.h"
#include "workflow/noderecovery/recovery.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kNodeRecoveryPath = "/api/v1/core/workflow-instances/node-recovery";
inline constexpr std::string_view kNodeRecoveryActionPrefix = "node_recovery_";
// At most this much of the cloud's answer is read.
inline constexpr std::uint64_t kMaxNodeRecoveryAnswerBytes = 2'097'152;
inline constexpr std::string_view kEventNodeRecoveryStarted = "instance.node_recovery_started";
// The status a started recovery is answered with.
inline constexpr std::string_view kNodeRecoveryStatusRunning = "running";

inline constexpr std::string_view kErrNodeRecoveryRequestInvalid = "node_recovery_request_invalid";
inline constexpr std::string_view kErrNodeRecoveryActionInvalid = "node_recovery_action_invalid";
inline constexpr std::string_view kErrNodeRecoveryTargetUnavailable = "node_recovery_target_unavailable";
inline constexpr std::string_view kErrNodeRecoveryTargetRequired = "node_recovery_target_required";
inline constexpr std::string_view kErrNodeRecoveryNotFailedBoundary = "node_recovery_not_failed_boundary";
inline constexpr std::string_view kErrNodeRecoveryPreflightRequired = "node_recovery_preflight_required";
inline constexpr std::string_view kErrNodeRecoveryUnavailable = "node_recovery_unavailable";
inline constexpr std::string_view kErrNodeRecoveryResponseInvalid = "node_recovery_response_invalid";
inline constexpr std::string_view kErrNodeRecoveryRejected = "node_recovery_rejected";
inline constexpr std::string_view kErrNodeRecoveryResponseMismatch = "node_recovery_response_mismatch";
inline constexpr std::string_view kErrNodeRecoveryRevisionReceiptMismatch =
    "node_recovery_revision_receipt_mismatch";

// The cloud request of a "node_recovery_" control request against the instance and its
// node runs; the first failing rule's code. When the node's latest run is the projection
// of its active re-execution, the re-execution's source run, invocation, revision and
// revision execution are asked about instead.
[[nodiscard]] base::Result<workflow::noderecovery::NodeRecoveryRequest> coreNodeRecoveryRequest(
    const workflow::runtimev1::InstanceRecord& instance,
    const std::vector<workflow::runtimev1::NodeRun>& runs, const coreWorkflowControlRequest& control);

// Decides one answer: a body over the limit or not one strict envelope (unknown keys refused
// at any depth) is "node_recovery_response_invalid"; a status other than 200 or a code other
// than 0 is the cloud's "msg" unchanged, or "node_recovery_rejected" without one; a result
// that does not echo what was sent is "node_recovery_response_mismatch".
[[nodiscard]] base::Result<workflow::noderecovery::NodeRecoveryResult> decodeNodeRecoveryAnswer(
    int status, std::string_view body, const workflow::noderecovery::NodeRecoveryRequest& sent);

// One exchange under ctx with the node recovery transport identity (whose error is returned
// before anything is sent), the bearer instance token and a 60-second limit. A missing base
// URL or token, and a cloud that does not answer: "node_recovery_unavailable".
[[nodiscard]] base::Result<workflow::noderecovery::NodeRecoveryResult> requestNodeRecovery(
    Server& s, const base::Context& ctx, const WorkflowIdentity& id,
    const workflow::runtimev1::InstanceRecord& instance,
    const workflow::noderecovery::NodeRecoveryRequest& request);

// Moves the node's active re-execution to the revision execution the cloud started, then
// projects it (the instance queued). "node_recovery_revision_receipt_mismatch", with
// nothing changed, when intent, request and result do not line up.
[[nodiscard]] base::Status projectRecoveredRevision(
    Server& s, const WorkflowIdentity& id, const workflow::runtimev1::InstanceRecord& instance,
    const workflow::noderecovery::NodeRecoveryRequest& request,
    const workflow::noderecovery::NodeRecoveryResult& result,
    const std::vector<workflow::runtimev1::NodeRun>& runs);

// The control route's handler for "node_recovery_" actions; writes the answer itself. Runs
// under the instance's re-execution lock, the cloud call included.
void handleCoreNodeRecovery(Server& s, const WorkflowIdentity& id, base::http::Request& rq,
                            base::http::Response& rs, const workflow::runtimev1::InstanceRecord& instance,
                            const coreWorkflowControlRequest& control);

}  // namespace veskcore::adapter
