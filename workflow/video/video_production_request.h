// The video production request: the first record of every video production (what the
// user asks for, the sources with their rights, the optional source-mode and focus
// preferences and material recipe, the rights of the whole production), sealed by the
// cloud and validated here against the published catalogues or a given authority.
//   auto req = workflow::DecodeVideoProductionRequest(body);
//   if (auto st = workflow::ValidateVideoProductionRequest(*req); !st) return st;
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/personal_material_recipe.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_focus_catalog.h"
#include "workflow/video/video_production_source.h"
#include "workflow/video/video_source_mode_catalog.h"
#include "workflow/video/video_source_mode_preference.h"

namespace workflow {

inline constexpr std::string_view kVideoProductionRequestSchema = "tessiva.video_production_request.v1";
// Strict decoding of a request failed (syntax, unknown member, kind, depth, trailing text).
inline constexpr std::string_view kVideoProductionRequestDecodeFailed =
    "video_production_request_decode_failed";

struct VideoRequestedDelivery {
  double target_duration_seconds = 0;
  std::string aspect_ratio{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoRequestedDelivery;
    return json::Fields(json::Field("target_duration_seconds", &R::target_duration_seconds),
                        json::Field("aspect_ratio", &R::aspect_ratio))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoRequestedDelivery);

struct VideoRightsAndSensitivity {
  bool derivative_work_allowed = false, commercial_use_allowed = false, identity_generation_allowed = false,
       voice_generation_allowed = false;
  std::string subject_consent_status{}, sensitivity{}, storage_scope{}, cloud_model_policy{},
      retention_policy{};
  bool disclosure_required = false;
  VideoStrings authorization_record_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoRightsAndSensitivity;
    return json::Fields(json::Field("derivative_work_allowed", &R::derivative_work_allowed),
                        json::Field("commercial_use_allowed", &R::commercial_use_allowed),
                        json::Field("identity_generation_allowed", &R::identity_generation_allowed),
                        json::Field("voice_generation_allowed", &R::voice_generation_allowed),
                        json::Field("subject_consent_status", &R::subject_consent_status),
                        json::Field("sensitivity", &R::sensitivity),
                        json::Field("storage_scope", &R::storage_scope),
                        json::Field("cloud_model_policy", &R::cloud_model_policy),
                        json::Field("retention_policy", &R::retention_policy),
                        json::Field("disclosure_required", &R::disclosure_required),
                        json::Field("authorization_record_refs", &R::authorization_record_refs))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoRightsAndSensitivity);

struct VideoProductionRequest {
  std::string schema{}, request_id{}, enterprise_code{}, owner_user_id{}, application_id{},
      operation_family{}, user_instruction{};
  VideoStrings requested_outputs{};
  std::string experience_mode{}, locale{}, quality_priority{};
  std::optional<VideoRequestedDelivery> requested_delivery{};
  VideoProductionSources sources{};
  std::optional<VideoSourceModePreference> source_mode_preference{};
  std::optional<VideoProductionFocusPreference> production_focus_preference{};
  std::optional<PersonalMaterialUseRecipe> material_use_recipe{};
  VideoRightsAndSensitivity rights_and_sensitivity{};
  std::string status{}, content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionRequest;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("request_id", &R::request_id),
               json::Field("enterprise_code", &R::enterprise_code),
               json::Field("owner_user_id", &R::owner_user_id),
               json::Field("application_id", &R::application_id),
               json::Field("operation_family", &R::operation_family),
               json::Field("user_instruction", &R::user_instruction),
               json::Field("requested_outputs", &R::requested_outputs),
               json::Field("experience_mode", &R::experience_mode), json::Field("locale", &R::locale),
               json::Field("quality_priority", &R::quality_priority),
               json::Field("requested_delivery", &R::requested_delivery, json::kOmitEmpty),
               json::Field("sources", &R::sources),
               json::Field("source_mode_preference", &R::source_mode_preference, json::kOmitEmpty),
               json::Field("production_focus_preference", &R::production_focus_preference, json::kOmitEmpty),
               json::Field("material_use_recipe", &R::material_use_recipe, json::kOmitEmpty),
               json::Field("rights_and_sensitivity", &R::rights_and_sensitivity),
               json::Field("status", &R::status), json::Field("content_hash", &R::content_hash),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionRequest);

// The catalogues a request's preferences are checked against; the caller owns them.
struct VideoProductionRequestCatalogAuthority {
  const VideoSourceModeCatalog* source_mode_catalog = nullptr;
  const VideoProductionFocusCatalog* production_focus_catalog = nullptr;
};

// Strict contract decoding; every failure is kVideoProductionRequestDecodeFailed.
// One of the nine operation families, exactly as written.
bool IsVideoOperationFamily(std::string_view value);

[[nodiscard]] base::Result<VideoProductionRequest> DecodeVideoProductionRequest(std::string_view raw);

// The sealed copy: nothing is sorted, trimmed or de-duplicated first.
[[nodiscard]] base::Result<VideoProductionRequest> SealVideoProductionRequest(
    const VideoProductionRequest& request);
// Against the published catalogues (only those its preferences need).
[[nodiscard]] base::Status ValidateVideoProductionRequest(const VideoProductionRequest& request);
[[nodiscard]] base::Status ValidateVideoProductionRequestWithCatalogAuthority(
    const VideoProductionRequest& request, const VideoProductionRequestCatalogAuthority& authority);

// Internal steps of the request check, exposed for the records that reuse them.
[[nodiscard]] base::Status ValidateVideoProductionSourceUses(const VideoProductionSources& sources);
[[nodiscard]] base::Status ValidateVideoRightsAndSensitivity(const VideoRightsAndSensitivity& rights);
[[nodiscard]] base::Status ValidateExactVideoSourceModeCatalogAuthorityLexemes(
    const VideoSourceModeCatalog& catalog);
[[nodiscard]] base::Status ValidateExactVideoProductionFocusCatalogAuthorityLexemes(
    const VideoProductionFocusCatalog& catalog);

}  // namespace workflow
