// The building blocks of the coordinator's run loop (Coordinator::Run, run_loop.cpp) that can be
// read alone: the data context references resolve against, node readiness over the
// incoming edges, automatic answers of interactive nodes and per-node input patches.
//   DataContext ctx = BuildDataContext(instance, latest, interactions);
//   auto ready = NodeReady(node, instance.definition, latest, ctx);   // error: a condition failed
#pragma once

#include <string_view>
#include <vector>

#include "base/error.h"
#include "workflow/reference.h"
#include "workflow/runtimev1/coordinator.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kServiceRequired = "workflow_service_required";
inline constexpr std::string_view kRoundLimitExceeded = "workflow_round_limit_exceeded";
inline constexpr std::string_view kContextCanceled = "workflow_context_canceled";
inline constexpr std::string_view kConditionFailed = "workflow_condition_failed";
inline constexpr std::string_view kInputResolutionFailed = "workflow_input_resolution_failed";
inline constexpr std::string_view kAutoInteractionResolutionFailed =
    "workflow_auto_interaction_resolution_failed";
inline constexpr std::string_view kAutoInteractionInvalid = "workflow_auto_interaction_invalid";
inline constexpr std::string_view kRepairRecheckIncomplete = "video_quality_repair_recheck_incomplete";
inline constexpr std::string_view kProductionReceiptFailed = "workflow_production_receipt_failed";
inline constexpr std::string_view kArtifactPersistFailed = "workflow_artifact_persist_failed";
inline constexpr std::string_view kGraphStalled = "workflow_graph_stalled";

inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusWaitingUser = "waiting_user";
inline constexpr std::string_view kStatusWaitingConfirmation = "waiting_confirmation";
inline constexpr std::string_view kStatusWaitingApproval = "waiting_approval";
inline constexpr std::string_view kStatusWaitingExternal = "waiting_external";
inline constexpr std::string_view kAutoInteractionActor = "workflow:auto";
inline constexpr std::string_view kResultArtifactTitleSuffix = " 运行结果";
inline constexpr std::string_view kNodeInputInterventionsKey = "_node_input_interventions";

// Workflow input (with its schema's defaults), the instance's four context strings, the outputs of succeeded
// latest runs, and the responses of completed interactions (later ones of a node win) with
// "_interaction_id" and "_actor_id".
DataContext BuildDataContext(const InstanceRecord& instance, const LatestRuns& latest,
                             const std::vector<Interaction>& interactions);

// A start node always; a parallel_join when every source succeeded and every condition
// matched; any other node when at least one succeeded source's condition matched. Only the
// conditions of succeeded sources are evaluated; their first error is returned.
[[nodiscard]] base::Result<bool> NodeReady(const Node& node, const Definition& def, const LatestRuns& latest,
                                           const DataContext& context);

// The node's "auto_response_mode" equals the input's "experience_mode" (or the one of its
// "request_draft"), both trimmed, and "auto_response" is a non-empty map.
bool AutoInteractionEnabled(const base::json::Object& config, const base::json::Object& workflow_input);

// The resolved input (a copy, or the caller's moved in) with the instance's intervention of
// the node (`node_input_interventions`[node]["input_patch"]; for a record without that
// member, the input's "_node_input_interventions" entry) merged into it (maps recursively).
base::json::Object ApplyNodeInputIntervention(const InstanceRecord& instance, std::string_view node_id,
                                              base::json::Object resolved);

}  // namespace workflow::runtimev1
