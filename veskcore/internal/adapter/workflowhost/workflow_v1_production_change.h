// Validation of production change requests against the production manifest: a confirmed
// change of the instance's current manifest, within its allowed paths, is mapped to the
// nodes that own the changed paths (the anchors) and to the instance input the instance
// continues with. Nothing is written; the change action applies the result.
//   auto change = validateCoreProductionChange(instance, request);
//   if (change) invalidateWorkflowV1FromNodes(svc, id, instance, change->anchor_node_ids, ...);
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/definition.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/video/production_run_context.h"
#include "workflow/video/video_production_manifest.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrChangeRequestContextRequired = "video_change_request_context_required";
inline constexpr std::string_view kErrChangeRequestRecordRevisionRequired =
    "video_change_request_record_revision_required";
inline constexpr std::string_view kErrChangeRequestNotConfirmed = "video_change_request_not_confirmed";
inline constexpr std::string_view kErrChangeRequestManifestMismatch =
    "video_change_request_manifest_mismatch";
inline constexpr std::string_view kErrChangeRequestChangedPathsRequired =
    "video_change_request_changed_paths_required";
inline constexpr std::string_view kErrChangeRequestScopeExceeded = "video_change_request_scope_exceeded";
inline constexpr std::string_view kErrChangeRequestProposedNodeNotInWorkflow =
    "video_change_request_proposed_node_not_in_workflow";
inline constexpr std::string_view kErrChangeRequestAnchorNotFound = "video_change_request_anchor_not_found";
inline constexpr std::string_view kErrChangeRequestInputFieldNotAllowed =
    "video_change_request_input_field_not_allowed";

// Definition metadata and node configuration keys that map manifest paths to the workflow.
inline constexpr std::string_view kManifestChangeAnchorsKey = "manifest_change_anchors";
inline constexpr std::string_view kManifestInputBindingsKey = "manifest_input_bindings";
inline constexpr std::string_view kManifestSectionsKey = "manifest_sections";

// What a production change takes of the control request.
struct CoreProductionChangeRequest {
  std::optional<workflow::VideoChangeRequest> change_request{};
  std::optional<workflow::ProductionRunContext> production_context{};
  int64_t change_record_revision = 0;
  std::optional<base::json::Object> input_patch{};
};

struct CoreProductionChange {
  std::vector<std::string> anchor_node_ids{};  // definition order
  base::json::Object input{};                  // without the quality repair keys
};

// The first failing rule's code; errors of the change request validator and of input
// normalisation pass through unchanged.
[[nodiscard]] base::Result<CoreProductionChange> validateCoreProductionChange(
    const workflow::runtimev1::InstanceRecord& inst, const CoreProductionChangeRequest& request);

// A pattern "S.*" or "S" covers S and every path below it ("S.x", never "S_x").
bool manifestChangePathCovered(std::string_view path, const std::vector<std::string>& allowed);
// The nodes owning the changed paths, in definition order: the longest covering keys of
// the anchor metadata, else the nodes whose manifest sections list the path's root.
std::vector<std::string> productionChangeAnchors(const workflow::Definition& def,
                                                 const std::vector<std::string>& changed_paths);
// The input fields bound to a changed path by the input binding metadata.
std::set<std::string> productionChangeInputFields(const workflow::Definition& def,
                                                  const std::vector<std::string>& changed_paths);
// The string items of a list, trimmed, blanks and non-strings dropped; one non-blank string
// as a one-item list; anything else (absent included) none.
std::vector<std::string> workflowStringList(const base::json::Value* value);
// A list of strings read as such is taken unchanged.
std::vector<std::string> workflowStringList(const std::vector<std::string>& value);

}  // namespace veskcore::adapter
