// Which source mode a production request prefers ("auto" or a catalogue mode) and which
// role each of its sources plays; the source family rule; the role assignment check
// shared with the confirmed source-mode selection.
//   std::string family = workflow::VideoSourceFamily(request.sources);
//   auto st = workflow::ValidateVideoSourceModePreference(pref, request.sources, catalog);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_source.h"
#include "workflow/video/video_source_mode_catalog.h"

namespace workflow {

inline constexpr std::string_view kVideoSourceModePreferenceSchema =
    "tessiva.video_source_mode_preference.v1";

struct VideoSourceRoleAssignment {
  std::string artifact_ref{}, source_content_hash{}, media_type{}, role_mode{};
  // Required for primary_subject and supporting_view, forbidden for every other role.
  std::string subject_group_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceRoleAssignment;
    return json::Fields(json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("source_content_hash", &R::source_content_hash),
                        json::Field("media_type", &R::media_type), json::Field("role_mode", &R::role_mode),
                        json::Field("subject_group_id", &R::subject_group_id, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceRoleAssignment);

struct VideoSourceModePreference {
  std::string schema{}, catalog_id{};
  int64_t catalog_version = 0;
  std::string catalog_content_hash{}, source_family{}, mode_code{}, preference_source{};
  VideoList<VideoSourceRoleAssignment> assignments{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceModePreference;
    return json::Fields(json::Field("schema", &R::schema), json::Field("catalog_id", &R::catalog_id),
                        json::Field("catalog_version", &R::catalog_version),
                        json::Field("catalog_content_hash", &R::catalog_content_hash),
                        json::Field("source_family", &R::source_family),
                        json::Field("mode_code", &R::mode_code),
                        json::Field("preference_source", &R::preference_source),
                        json::Field("assignments", &R::assignments))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceModePreference);

// From the media types alone: image + video sources counting 2 or more give
// "multi_asset_bundle", one video "video_to_video", one image "image_to_video", none "".
std::string VideoSourceFamily(const VideoProductionSources& sources);

[[nodiscard]] base::Status ValidateVideoSourceModePreference(const VideoSourceModePreference& preference,
                                                             const VideoProductionSources& sources,
                                                             const VideoSourceModeCatalog& catalog);
// Assignments bound to the sources (one each), to catalogue roles the mode requires or
// allows, with their counts and subject groups.
[[nodiscard]] base::Status ValidateVideoSourceRoleAssignments(
    const VideoList<VideoSourceRoleAssignment>& assignments, const VideoProductionSources& sources,
    const VideoSourceModeDefinition& mode, const VideoSourceModeCatalog& catalog);

}  // namespace workflow
