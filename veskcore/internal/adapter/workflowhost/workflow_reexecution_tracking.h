// Re-execution tracking at restart: a projected re-execution whose node run failed only
// because the cloud was unreachable or answered unusably is asked about again; while the
// cloud still runs it, or holds a valid result for it, the run waits again and the
// instance is queued. Otherwise the refusal is recorded and the instance stays failed.
//   if (recoverReexecutionTracking(server, id, instance)) continue;  // tracking started
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "workflow/noderecovery/reexecution.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kEventNodeReexecutionTrackingResumed =
    "instance.node_reexecution_tracking_resumed";
inline constexpr std::string_view kEventNodeReexecutionTrackingRejected =
    "instance.node_reexecution_tracking_rejected";

// The cloud answered about another revision, revision execution, run or attempt.
inline constexpr std::string_view kErrNodeReexecutionStatusMismatch = "node_reexecution_status_mismatch";
// A running answer claiming a ready result, or a finished or interaction answer without a
// valid one.
inline constexpr std::string_view kErrNodeReexecutionResultInvalid = "node_reexecution_result_invalid";
// Any other status, such as a failure at the cloud.
inline constexpr std::string_view kErrNodeReexecutionTrackingTerminal = "node_reexecution_tracking_terminal";
// The instance or the run changed while the cloud was asked.
inline constexpr std::string_view kErrNodeReexecutionTrackingStale = "node_reexecution_tracking_stale";

// A failed run whose error message (not its code) says the cloud was unreachable or
// answered unusably: "node_reexecution_unavailable" or "node_reexecution_response_invalid".
bool trackingFailure(const workflow::runtimev1::NodeRun& run);

// The intent of the run's node in "node_reexecution_active" when it is "projected" and
// its projection node run is this run.
std::optional<coreReexecutionIntent> trackedReexecution(const base::json::Object& control_context,
                                                        const workflow::runtimev1::NodeRun& latest);

// The tracked intent's input asking for "status" of the receipt's revision execution;
// every other field as stored.
workflow::noderecovery::ReexecutionRequest reexecutionStatusRequest(const coreReexecutionIntent& tracked);

// Checks the status answer against the tracked intent and the instance as it is now, then
// turns the failed run back into a waiting run (same id and attempt), queues the instance
// and writes the state file. The first failing step's code; nothing is written before the
// checks pass.
[[nodiscard]] base::Status resumeReexecutionTracking(Server& s, const WorkflowIdentity& id,
                                                     std::string_view instance_id,
                                                     const workflow::runtimev1::NodeRun& failed,
                                                     const coreReexecutionIntent& tracked,
                                                     const workflow::noderecovery::ReexecutionResult& status);

// Starts a tracking task for a failed instance with a tracked re-execution whose latest
// run is a tracking failure (one task per instance, for the first such run found); true
// when one was started. The task holds the instance's re-execution lock throughout.
bool recoverReexecutionTracking(Server& s, const WorkflowIdentity& id,
                                const workflow::runtimev1::InstanceRecord& instance);

}  // namespace veskcore::adapter
