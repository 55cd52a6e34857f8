// The default treatment of source material for one kind of production: how strictly
// each evidence dimension is preserved, which transformations are forbidden, allowed,
// required or need confirmation, and which inventions may add content; and the
// versioned rule catalogue those defaults cite. Both sealed.
//   auto profile = workflow::SealVideoInputBaselineProfile(p);
//   auto st = workflow::ValidateVideoInputBaselineRuleCatalog(catalog);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"

namespace workflow {

inline constexpr std::string_view kVideoInputBaselineProfileSchema =
    "tessiva.video_input_baseline_profile.v1";
inline constexpr std::string_view kVideoInputBaselineRuleCatalogSchema =
    "tessiva.video_input_baseline_rule_catalog.v1";

// The 31 transformation actions and the 8 invention dimensions, in their order (exact).
const std::vector<std::string>& VideoBaselineTransformationActions();
const std::vector<std::string>& VideoBaselineInventionDimensions();

struct VideoPreservationRequirement {
  std::string level{};
  VideoStrings basis_refs{};
  std::string rule_ref{}, reason_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoPreservationRequirement;
    return json::Fields(json::Field("level", &R::level), json::Field("basis_refs", &R::basis_refs),
                        json::Field("rule_ref", &R::rule_ref), json::Field("reason_code", &R::reason_code))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoPreservationRequirement);

struct VideoTransformationPermission {
  std::string permission{};
  VideoStrings basis_refs{};
  std::string rule_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoTransformationPermission;
    return json::Fields(json::Field("permission", &R::permission), json::Field("basis_refs", &R::basis_refs),
                        json::Field("rule_ref", &R::rule_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoTransformationPermission);

using VideoPreservationDefaults = std::optional<std::map<std::string, VideoPreservationRequirement>>;
using VideoTransformationDefaults = std::optional<std::map<std::string, VideoTransformationPermission>>;
using VideoInventionDefaults = std::optional<std::map<std::string, std::string>>;

struct VideoInputBaselineProfile {
  std::string schema{}, profile_id{};
  int64_t version = 0;
  std::string status{}, operation_family{}, experience_mode{}, primary_subject_kind{};
  VideoPreservationDefaults preservation_defaults{};
  VideoTransformationDefaults transformation_defaults{};
  VideoInventionDefaults invention_defaults{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoInputBaselineProfile;
    return json::Fields(json::Field("schema", &R::schema), json::Field("profile_id", &R::profile_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("operation_family", &R::operation_family),
                        json::Field("experience_mode", &R::experience_mode),
                        json::Field("primary_subject_kind", &R::primary_subject_kind),
                        json::Field("preservation_defaults", &R::preservation_defaults),
                        json::Field("transformation_defaults", &R::transformation_defaults),
                        json::Field("invention_defaults", &R::invention_defaults),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoInputBaselineProfile);

struct VideoInputBaselineRule {
  std::string rule_id{};
  int64_t version = 0;
  std::string status{};
  VideoStrings applies_to{};
  std::string conflict_code{}, evidence_class{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoInputBaselineRule;
    return json::Fields(json::Field("rule_id", &R::rule_id), json::Field("version", &R::version),
                        json::Field("status", &R::status), json::Field("applies_to", &R::applies_to),
                        json::Field("conflict_code", &R::conflict_code),
                        json::Field("evidence_class", &R::evidence_class))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoInputBaselineRule);

struct VideoInputBaselineRuleCatalog {
  std::string schema{}, catalog_id{};
  int64_t version = 0;
  std::string status{};
  VideoList<VideoInputBaselineRule> rules{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoInputBaselineRuleCatalog;
    return json::Fields(json::Field("schema", &R::schema), json::Field("catalog_id", &R::catalog_id),
                        json::Field("version", &R::version), json::Field("status", &R::status),
                        json::Field("rules", &R::rules), json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoInputBaselineRuleCatalog);

// "<rule_id>@<version>", the id as written.
std::string VideoInputBaselineRuleIdentity(const VideoInputBaselineRule& rule);

// Every listed dimension or action present and well formed (the first in list order
// that is not is named), then no key outside the list.
[[nodiscard]] base::Status ValidateCompletePreservationMap(const VideoPreservationDefaults& defaults);
[[nodiscard]] base::Status ValidateCompleteTransformationMap(const VideoTransformationDefaults& defaults);
[[nodiscard]] base::Status ValidateCompleteInventionMap(const VideoInventionDefaults& defaults);

[[nodiscard]] base::Result<VideoInputBaselineProfile> SealVideoInputBaselineProfile(
    const VideoInputBaselineProfile& profile);
[[nodiscard]] base::Status ValidateVideoInputBaselineProfile(const VideoInputBaselineProfile& profile);
// The copy's rules by id, then version (ties on their own bytes); the caller's list
// keeps its order.
[[nodiscard]] base::Result<VideoInputBaselineRuleCatalog> SealVideoInputBaselineRuleCatalog(
    const VideoInputBaselineRuleCatalog& catalog);
// Refuses rules out of canonical order rather than hashing a sorted copy.
[[nodiscard]] base::Status ValidateVideoInputBaselineRuleCatalog(
    const VideoInputBaselineRuleCatalog& catalog);

}  // namespace workflow
