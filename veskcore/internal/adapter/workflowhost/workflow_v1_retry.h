// The rewrites of an instance's node runs that decide what the next run does: retry of a
// failed instance, explicit production revisions, external reconciliation of one failed
// cloud node, the failed-quality-gate test, the packaging patch of a finished video and
// the input copy every rewrite of the input starts from. None changes the instance status,
// appends an event or writes the state file: the control action that calls it does.
//   auto retry = prepareWorkflowV1Retry(svc, id, instance, request.retry_from_node_id);
//   auto ids = invalidateWorkflowV1FromNodes(svc, id, instance, {"video_compose"},
//                                           kReasonPackagingRevision, now);
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrFailedNodeNotFound = "workflow_failed_node_not_found";
inline constexpr std::string_view kErrRetryAnchorInvalid = "workflow_retry_anchor_invalid";
inline constexpr std::string_view kErrRevisionAnchorNotFound = "workflow_revision_anchor_not_found";
inline constexpr std::string_view kErrRevisionAnchorRequired = "workflow_revision_anchor_required";
inline constexpr std::string_view kErrRevisionAnchorHasNoRuns = "workflow_revision_anchor_has_no_runs";
inline constexpr std::string_view kErrExternalReconciliationTargetInvalid =
    "workflow_external_reconciliation_target_invalid";
inline constexpr std::string_view kErrPackagingInputRequired = "workflow_packaging_revision_input_required";
inline constexpr std::string_view kErrPackagingFieldNotAllowed =
    "workflow_packaging_revision_field_not_allowed";
inline constexpr std::string_view kErrPictureInPictureInvalid = "workflow_picture_in_picture_invalid";
inline constexpr std::string_view kErrPictureInPicturePositionInvalid =
    "workflow_picture_in_picture_position_invalid";
inline constexpr std::string_view kErrPictureInPictureTimingInvalid =
    "workflow_picture_in_picture_timing_invalid";
inline constexpr std::string_view kErrBackgroundMusicInvalid = "workflow_background_music_invalid";
inline constexpr std::string_view kErrBackgroundMusicTimingInvalid =
    "workflow_background_music_timing_invalid";
inline constexpr std::string_view kErrCoverInvalid = "workflow_cover_invalid";
inline constexpr std::string_view kErrCoverTitleTooLong = "workflow_cover_title_too_long";

// Reason codes of superseding runs.
inline constexpr std::string_view kReasonRetryInvalidated = "workflow_retry_invalidated";
inline constexpr std::string_view kReasonPackagingRevision = "workflow_packaging_revision_invalidated";
inline constexpr std::string_view kReasonInputIntervention = "workflow_node_input_intervention_invalidated";
inline constexpr std::string_view kReasonChangeRequest = "video_change_request_invalidated";
inline constexpr std::string_view kReasonQualityRepair = "video_quality_repair_invalidated";
inline constexpr std::string_view kNodeRunInvalidated = "invalidated";

inline constexpr std::string_view kCoreCloudCapabilitySchema = "tessiva.core_cloud_capability_invocation.v1";

// The start node and every node reachable from it along the edges (to a fixed point).
std::set<std::string> workflowDescendants(const workflow::Definition& def, std::string_view start);
// True when node_id is in the downstream set of anchor (a node is its own ancestor).
bool workflowNodeIsAncestor(const workflow::Definition& def, std::string_view anchor,
                            std::string_view node_id);
// The node a retry of the failed node starts from: a usable "retry_from_node_id" upstream
// of it, else the verify pairing, else the node itself.
std::string retryAnchorNodeID(const workflow::Definition& def, std::string_view failed_node_id);

struct WorkflowV1Retry {
  std::string start_node_id;
  std::vector<std::string> invalidated_node_ids;  // definition order
};

// Supersedes the runs from the retry's start node downstream. requested is the request's
// retry_from_node_id (trimmed here); it must be upstream of (or equal to) the failed node.
[[nodiscard]] base::Result<WorkflowV1Retry> prepareWorkflowV1Retry(
    workflow::runtimev1::Service& svc, const workflow::runtimev1::Identity& id,
    const workflow::runtimev1::InstanceRecord& inst, std::string_view requested, const base::Timestamp& now);
// Supersedes the runs downstream of every given node with the caller's reason code; the
// superseded ids in definition order.
[[nodiscard]] base::Result<std::vector<std::string>> invalidateWorkflowV1FromNodes(
    workflow::runtimev1::Service& svc, const workflow::runtimev1::Identity& id,
    const workflow::runtimev1::InstanceRecord& inst, const std::vector<std::string>& node_ids,
    std::string_view reason_code, const base::Timestamp& now);
// Puts the one failed external node (requested, when not blank) back to "waiting".
[[nodiscard]] base::Result<std::string> prepareWorkflowV1ExternalReconciliation(
    workflow::runtimev1::Service& svc, const workflow::runtimev1::Identity& id,
    const workflow::runtimev1::InstanceRecord& inst, std::string_view requested);
// A node with "quality_gate_required" true whose latest run failed; false when the runs
// cannot be read.
bool coreWorkflowHasFailedQualityGate(const workflow::runtimev1::Identity& id,
                                      const workflow::runtimev1::Service& svc,
                                      const workflow::runtimev1::InstanceRecord& inst);
// The normalised sections of a packaging patch (absent patch: nullopt).
[[nodiscard]] base::Result<base::json::Object> validateDigitalHumanPackagingPatch(
    const std::optional<base::json::Object>& patch);
// The definition's nodes in list order (none when the list is absent).
const std::vector<workflow::Node>& workflowNodes(const workflow::Definition& def);
// Every number at any depth rewritten as the floating-point number it reads as.
void floatWorkflowNumbers(base::json::Value& value);
// A deep copy through JSON (every number becomes floating point); absent or unencodable: {}.
base::json::Object cloneWorkflowInput(const std::optional<base::json::Object>& input);

}  // namespace veskcore::adapter
