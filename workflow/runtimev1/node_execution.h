// The small rules of node execution (Coordinator::ExecuteNode, node_execution.cpp): which
// run an earlier process left behind, the dispatch id of an attempt, the attempt time-out
// and delay durations, the response schema of a capability interaction, and the defaults
// of a node's output schema.
//   if (OrphanedRunningNode(latest.at(node.id))) ...   // close it as "interrupted"
//   auto timeout = NodeTimeout(node);                   // 0: no deadline of its own
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/runtimev1/coordinator.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kNodeExecutionInterrupted = "workflow_node_execution_interrupted";
inline constexpr std::string_view kNodeExecutionInterruptedMessage =
    "previous execution ended before a dispatch receipt was persisted";
inline constexpr std::string_view kCapabilityInvocationSchemaInvalid = "capability_invocation_schema_invalid";
inline constexpr std::string_view kNodeExecutorRequired = "workflow_node_executor_required";
inline constexpr std::string_view kNodeTypeNotExecutable = "workflow_node_type_not_executable";
inline constexpr std::string_view kInputContentHashFailed = "workflow_input_content_hash_failed";
inline constexpr std::string_view kNodeInputContentHashFailed = "workflow_node_input_content_hash_failed";
inline constexpr std::string_view kNodeOutputInvalid = "workflow_node_output_invalid";
inline constexpr std::string_view kInteractionRequestMissing = "workflow_interaction_request_missing";
inline constexpr std::string_view kCheckpointReceiptMissing = "workflow_checkpoint_receipt_missing";
inline constexpr std::string_view kNodeExecutionCanceled = "workflow_node_execution_canceled";
inline constexpr std::string_view kNodeExecutionFailed = "workflow_node_execution_failed";
inline constexpr std::string_view kNodeAttemptFailed = "workflow_node_attempt_failed";

inline constexpr std::string_view kNodeRunInterrupted = "interrupted";
inline constexpr std::string_view kNodeRunRetrying = "retrying";
inline constexpr std::string_view kNodeRunCheckpointReturned = "checkpoint_returned";

inline constexpr int64_t kMaxNodeTimeoutSeconds = 86400;

// Status exactly "running" and dispatch, harness task and desktop run ids all blank.
bool OrphanedRunningNode(const NodeRun& run);

// The config's "timeout_seconds" (truncated, at most 86,400); 0 means no deadline.
std::chrono::seconds NodeTimeout(const Node& node);
// The config's "duration_seconds" (truncated); 1 second when not above 0.
std::chrono::seconds DelayDuration(const Node& node);

// The dispatch id of one attempt of an executor node: a new "wfi" id for a bounded
// capability node, else "<instance>.<node>.<attempt>".
[[nodiscard]] base::Result<std::string> AttemptDispatchID(std::string_view instance_id,
                                                          std::string_view node_id, int64_t attempt,
                                                          bool bounded);

// {"type":"object","additionalProperties":false,"required":["action","parameters"],
//  "properties":{"action":{"type":"string","enum":[trimmed non-empty actions]},
//  "parameters":{"type":"object"}}}
base::json::Object CapabilityInteractionResponseSchema(const std::vector<std::string>& actions);

// The value with every absent member that the schema gives a default filled in (a deep
// copy of the default), level by level wherever the value holds an object, so the paths
// the definition validator takes as guaranteed (required or defaulted) are there. A blank
// or unreadable schema changes nothing.
base::json::Object ApplySchemaDefaults(std::string_view schema, base::json::Object value);

}  // namespace workflow::runtimev1
