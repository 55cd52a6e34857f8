// The production focus catalogue: the closed list of what a finished video is about (a
// person, a product, an activity, a scene, a brand, a story), with display texts, the
// target kinds that may be primary and the default protection areas; the published
// catalogue (version 1, built in, sealed once at first use and cached) and the focus
// preference a production request may carry.
//   auto catalog = workflow::PublishedVideoProductionFocusCatalogV1();
//   auto st = workflow::ValidateVideoProductionFocusPreference(pref, *catalog);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"

namespace workflow {

inline constexpr std::string_view kVideoProductionFocusCatalogSchema =
    "tessiva.video_production_focus_catalog.v1";
inline constexpr std::string_view kVideoProductionFocusPreferenceSchema =
    "tessiva.video_production_focus_preference.v1";

// person_portrait, product_promotion, activity_story, scene_atmosphere, brand_story,
// narrative_story (exact text).
bool IsVideoProductionFocusType(std::string_view value);
// person, product, activity, scene, brand, equipment, text, mixed, other (exact text).
bool IsVideoProductionFocusTargetKind(std::string_view value);

struct VideoProductionFocusDefinition {
  std::string focus_type{}, display_name{}, short_label{}, description{};
  VideoStrings eligible_primary_kinds{}, default_protection_areas{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusDefinition;
    return json::Fields(
               json::Field("focus_type", &R::focus_type), json::Field("display_name", &R::display_name),
               json::Field("short_label", &R::short_label), json::Field("description", &R::description),
               json::Field("eligible_primary_kinds", &R::eligible_primary_kinds),
               json::Field("default_protection_areas", &R::default_protection_areas))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusDefinition);

struct VideoProductionFocusCatalog {
  std::string schema{}, catalog_id{};
  int64_t version = 0;
  std::string status{};
  VideoList<VideoProductionFocusDefinition> definitions{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusCatalog;
    return json::Fields(json::Field("schema", &R::schema), json::Field("catalog_id", &R::catalog_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("definitions", &R::definitions),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusCatalog);

struct VideoProductionFocusPreference {
  std::string schema{}, catalog_id{};
  int64_t catalog_version = 0;
  std::string catalog_content_hash{}, focus_type{}, preference_source{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionFocusPreference;
    return json::Fields(json::Field("schema", &R::schema), json::Field("catalog_id", &R::catalog_id),
                        json::Field("catalog_version", &R::catalog_version),
                        json::Field("catalog_content_hash", &R::catalog_content_hash),
                        json::Field("focus_type", &R::focus_type),
                        json::Field("preference_source", &R::preference_source))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionFocusPreference);

// The sealed published catalogue; built and sealed once, later calls return a copy.
[[nodiscard]] base::Result<VideoProductionFocusCatalog> PublishedVideoProductionFocusCatalogV1();
// The sealed canonical copy; the given catalogue is not changed.
[[nodiscard]] base::Result<VideoProductionFocusCatalog> SealVideoProductionFocusCatalog(
    const VideoProductionFocusCatalog& catalog);
[[nodiscard]] base::Status ValidateVideoProductionFocusCatalog(const VideoProductionFocusCatalog& catalog);
[[nodiscard]] base::Status ValidateVideoProductionFocusPreference(
    const VideoProductionFocusPreference& preference, const VideoProductionFocusCatalog& catalog);
// Both lists of every definition through UniqueSortedStrings, definitions by focus type
// (stable: equal focus types keep their order).
void CanonicalizeVideoProductionFocusCatalog(VideoProductionFocusCatalog& catalog);
[[nodiscard]] base::Result<bool> VideoProductionFocusCatalogIsCanonical(
    const VideoProductionFocusCatalog& catalog);

// The definition with exactly this focus type, or nullptr.
const VideoProductionFocusDefinition* FindVideoProductionFocusDefinition(
    const VideoProductionFocusCatalog& catalog, std::string_view focus_type);

}  // namespace workflow
