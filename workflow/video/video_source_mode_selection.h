// The confirmed source-mode selection (the mode and a role for every source of a
// production request) and the extraction plan compiled from it deterministically: one
// task per source naming the capabilities to run and the evidence each must yield. Both
// are sealed; a received plan is checked by compiling it again.
//   auto plan = workflow::CompileVideoSourceExtractionPlan("plan.1", selection, request, catalog, now);
//   auto st = workflow::ValidateVideoSourceExtractionPlan(received, selection, request, catalog);
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_request.h"
#include "workflow/video/video_source_mode_catalog.h"
#include "workflow/video/video_source_mode_preference.h"

namespace workflow {

inline constexpr std::string_view kVideoSourceModeSelectionSchema = "tessiva.video_source_mode_selection.v1";
inline constexpr std::string_view kVideoSourceExtractionPlanSchema =
    "tessiva.video_source_extraction_plan.v1";

struct VideoSourceModeSelection {
  std::string schema{}, selection_id{}, request_id{}, proposal_ref{}, catalog_id{};
  int64_t catalog_version = 0;
  std::string catalog_content_hash{}, source_family{}, mode_code{};
  VideoList<VideoSourceRoleAssignment> assignments{};
  std::string decision_source{}, confirmation_ref{};
  VideoStrings evidence_refs{}, reason_codes{};
  std::vector<std::string> unknowns{};
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceModeSelection;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("selection_id", &R::selection_id),
               json::Field("request_id", &R::request_id), json::Field("proposal_ref", &R::proposal_ref),
               json::Field("catalog_id", &R::catalog_id), json::Field("catalog_version", &R::catalog_version),
               json::Field("catalog_content_hash", &R::catalog_content_hash),
               json::Field("source_family", &R::source_family), json::Field("mode_code", &R::mode_code),
               json::Field("assignments", &R::assignments),
               json::Field("decision_source", &R::decision_source),
               json::Field("confirmation_ref", &R::confirmation_ref),
               json::Field("evidence_refs", &R::evidence_refs), json::Field("reason_codes", &R::reason_codes),
               json::Field("unknowns", &R::unknowns, json::kOmitEmpty), json::Field("status", &R::status),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceModeSelection);

struct VideoSourceExtractionTask {
  std::string artifact_ref{}, source_content_hash{}, media_type{}, role_mode{}, subject_group_id{};
  VideoStrings capability_codes{}, required_evidence{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceExtractionTask;
    return json::Fields(json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("source_content_hash", &R::source_content_hash),
                        json::Field("media_type", &R::media_type), json::Field("role_mode", &R::role_mode),
                        json::Field("subject_group_id", &R::subject_group_id, json::kOmitEmpty),
                        json::Field("capability_codes", &R::capability_codes),
                        json::Field("required_evidence", &R::required_evidence))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceExtractionTask);

struct VideoSourceExtractionPlan {
  std::string schema{}, plan_id{}, request_id{}, mode_selection_id{}, mode_selection_content_hash{},
      catalog_id{};
  int64_t catalog_version = 0;
  std::string catalog_content_hash{}, source_family{}, mode_code{};
  VideoList<VideoSourceExtractionTask> tasks{};
  VideoSourceGenerationShape generation_shape{};
  VideoStrings validation_assertions{};
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceExtractionPlan;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("plan_id", &R::plan_id),
               json::Field("request_id", &R::request_id),
               json::Field("mode_selection_id", &R::mode_selection_id),
               json::Field("mode_selection_content_hash", &R::mode_selection_content_hash),
               json::Field("catalog_id", &R::catalog_id), json::Field("catalog_version", &R::catalog_version),
               json::Field("catalog_content_hash", &R::catalog_content_hash),
               json::Field("source_family", &R::source_family), json::Field("mode_code", &R::mode_code),
               json::Field("tasks", &R::tasks), json::Field("generation_shape", &R::generation_shape),
               json::Field("validation_assertions", &R::validation_assertions),
               json::Field("status", &R::status), json::Field("content_hash", &R::content_hash),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceExtractionPlan);

// Assignments by artifact_ref then role_mode (stable), the three text lists through
// UniqueSortedStrings.
void CanonicalizeVideoSourceModeSelection(VideoSourceModeSelection& selection);
[[nodiscard]] base::Result<VideoSourceModeSelection> SealVideoSourceModeSelection(
    const VideoSourceModeSelection& selection);
[[nodiscard]] base::Status ValidateVideoSourceModeSelection(const VideoSourceModeSelection& selection,
                                                            const VideoProductionRequest& request,
                                                            const VideoSourceModeCatalog& catalog);

// Task lists through UniqueSortedStrings, tasks by artifact_ref then role_mode (stable),
// the assertions through UniqueSortedStrings.
void CanonicalizeVideoSourceExtractionPlan(VideoSourceExtractionPlan& plan);
[[nodiscard]] base::Result<VideoSourceExtractionPlan> SealVideoSourceExtractionPlan(
    const VideoSourceExtractionPlan& plan);
// The sealed plan of a valid selection; created_at is stored in UTC, plan_id trimmed.
[[nodiscard]] base::Result<VideoSourceExtractionPlan> CompileVideoSourceExtractionPlan(
    std::string_view plan_id, const VideoSourceModeSelection& selection,
    const VideoProductionRequest& request, const VideoSourceModeCatalog& catalog,
    const base::Timestamp& created_at);
// Header, the selection, the seal, then the plan compiled again must carry the same hash.
[[nodiscard]] base::Status ValidateVideoSourceExtractionPlan(const VideoSourceExtractionPlan& plan,
                                                             const VideoSourceModeSelection& selection,
                                                             const VideoProductionRequest& request,
                                                             const VideoSourceModeCatalog& catalog);

// The generation capability of a primary video generation method, or nullopt for a
// method the table does not hold.
std::optional<std::string_view> SorrelWingPrimaryMethodCapability(std::string_view method);

}  // namespace workflow
