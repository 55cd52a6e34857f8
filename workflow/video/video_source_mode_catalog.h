// The source mode catalogue: the roles a source may play in a video production, the
// generation modes with their role requirements, extraction capabilities and generation
// shape, its canonical order, seal and check, and the one published catalogue (version 1,
// built in, sealed once at first use and cached).
//   auto catalog = workflow::PublishedVideoSourceModeCatalogV1();
//   if (auto st = workflow::ValidateVideoSourceModeCatalog(received); !st) return st;
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"

namespace workflow {

inline constexpr std::string_view kVideoSourceModeCatalogSchema = "tessiva.video_source_mode_catalog.v1";

struct VideoSourceRoleDefinition {
  std::string role_mode{}, display_name{}, description{};
  VideoStrings compatible_media_types{}, extraction_capabilities{}, control_channels{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceRoleDefinition;
    return json::Fields(json::Field("role_mode", &R::role_mode),
                        json::Field("display_name", &R::display_name),
                        json::Field("description", &R::description),
                        json::Field("compatible_media_types", &R::compatible_media_types),
                        json::Field("extraction_capabilities", &R::extraction_capabilities),
                        json::Field("control_channels", &R::control_channels))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceRoleDefinition);

struct VideoSourceRoleRequirement {
  std::string role_mode{};
  int64_t min_count = 0;
  int64_t max_count = 0;  // 0: no upper bound
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceRoleRequirement;
    return json::Fields(json::Field("role_mode", &R::role_mode), json::Field("min_count", &R::min_count),
                        json::Field("max_count", &R::max_count, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceRoleRequirement);

struct VideoSourceGenerationShape {
  std::string source_anchor_policy{}, temporal_mapping{}, subject_fidelity{}, camera_policy{}, scene_policy{},
      occluded_geometry_policy{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceGenerationShape;
    return json::Fields(json::Field("source_anchor_policy", &R::source_anchor_policy),
                        json::Field("temporal_mapping", &R::temporal_mapping),
                        json::Field("subject_fidelity", &R::subject_fidelity),
                        json::Field("camera_policy", &R::camera_policy),
                        json::Field("scene_policy", &R::scene_policy),
                        json::Field("occluded_geometry_policy", &R::occluded_geometry_policy))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceGenerationShape);

struct VideoSourceModeDefinition {
  std::string mode_code{};
  VideoStrings supported_families{};
  std::string display_name{}, short_label{}, description{}, requirement_hint{};
  VideoList<VideoSourceRoleRequirement> required_roles{};
  std::vector<std::string> optional_roles{};
  std::map<std::string, VideoStrings> mode_capabilities_by_role{};
  VideoSourceGenerationShape generation_shape{};
  VideoStrings validation_assertions{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceModeDefinition;
    return json::Fields(
               json::Field("mode_code", &R::mode_code),
               json::Field("supported_families", &R::supported_families),
               json::Field("display_name", &R::display_name), json::Field("short_label", &R::short_label),
               json::Field("description", &R::description),
               json::Field("requirement_hint", &R::requirement_hint),
               json::Field("required_roles", &R::required_roles),
               json::Field("optional_roles", &R::optional_roles, json::kOmitEmpty),
               json::Field("mode_capabilities_by_role", &R::mode_capabilities_by_role, json::kOmitEmpty),
               json::Field("generation_shape", &R::generation_shape),
               json::Field("validation_assertions", &R::validation_assertions))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceModeDefinition);

struct VideoSourceModeCatalog {
  std::string schema{}, catalog_id{};
  int64_t version = 0;
  std::string status{};
  VideoList<VideoSourceRoleDefinition> roles{};
  VideoList<VideoSourceModeDefinition> modes{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceModeCatalog;
    return json::Fields(json::Field("schema", &R::schema), json::Field("catalog_id", &R::catalog_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("roles", &R::roles), json::Field("modes", &R::modes),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceModeCatalog);

// The sealed published catalogue. Built from the built-in data and sealed once; later
// calls return a copy of the cached record. The only error is a failure to build or seal
// it, with an empty catalogue.
[[nodiscard]] base::Result<VideoSourceModeCatalog> PublishedVideoSourceModeCatalogV1();

// The canonical deep copy with content_hash set; the given catalogue is not changed.
[[nodiscard]] base::Result<VideoSourceModeCatalog> SealVideoSourceModeCatalog(
    const VideoSourceModeCatalog& catalog);
// The first broken rule: header, roles, modes, canonical order, seal.
[[nodiscard]] base::Status ValidateVideoSourceModeCatalog(const VideoSourceModeCatalog& catalog);

// Deep copy in which an empty list becomes absent.
VideoSourceModeCatalog CloneVideoSourceModeCatalog(const VideoSourceModeCatalog& catalog);
// Role and mode lists through UniqueSortedStrings, required roles, roles and modes sorted
// by their codes (stable, so equal codes keep their order).
void CanonicalizeVideoSourceModeCatalog(VideoSourceModeCatalog& catalog);
[[nodiscard]] base::Result<bool> VideoSourceModeCatalogIsCanonical(const VideoSourceModeCatalog& catalog);
// Each of the six codes is a production identifier.
bool ValidVideoSourceGenerationShape(const VideoSourceGenerationShape& shape);

// The catalogue's first mode with exactly this code, or nullptr.
const VideoSourceModeDefinition* FindVideoSourceMode(const VideoSourceModeCatalog& catalog,
                                                     std::string_view mode_code);
// The catalogue's role with exactly this code, or nullptr (the last of equal codes, as an index by
// code holds it).
const VideoSourceRoleDefinition* FindVideoSourceRole(const VideoSourceModeCatalog& catalog,
                                                     std::string_view role_mode);

}  // namespace workflow
