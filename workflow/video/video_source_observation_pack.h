// Everything known about each source of one production request, one observation per
// source: subject kind, evidence scope per dimension and, from version 2, the rich
// evidence records and protection policy (version 3 adds the temporal sample set). A
// pack is director-ready when it has the version the request's family needs, is valid,
// and nothing is left to ask the user.
//   auto sealed = workflow::SealVideoSourceObservationPack(pack);
//   auto st = workflow::RequireDirectorReadyVideoSourceObservationPack(*sealed, request);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_request.h"
#include "workflow/video/video_source_geometry_evidence.h"
#include "workflow/video/video_source_protection_policy.h"
#include "workflow/video/video_source_temporal_evidence.h"
#include "workflow/video/video_source_visual_analysis.h"

namespace workflow {

inline constexpr std::string_view kVideoSourceObservationPackV1Schema =
    "tessiva.video_source_observation_pack.v1";
inline constexpr std::string_view kVideoSourceObservationPackV2Schema =
    "tessiva.video_source_observation_pack.v2";
inline constexpr std::string_view kVideoSourceObservationPackV3Schema =
    "tessiva.video_source_observation_pack.v3";

// The nineteen evidence dimensions, in their order (exact text).
const std::vector<std::string>& VideoBaselineEvidenceDimensions();
bool IsVideoBaselineEvidenceDimension(std::string_view value);
// direct, reference, user_asserted, observed, unverified, not_applicable (trimmed).
bool IsVideoEvidenceLevel(std::string_view value);

struct VideoEvidence {
  std::string level{};
  VideoStrings source_refs{};
  std::vector<std::string> observation_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoEvidence;
    return json::Fields(json::Field("level", &R::level), json::Field("source_refs", &R::source_refs),
                        json::Field("observation_refs", &R::observation_refs, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoEvidence);

using VideoEvidenceScope = std::optional<std::map<std::string, VideoEvidence>>;

struct VideoSourceObservation {
  std::string artifact_ref{}, content_hash{}, primary_subject_kind{};
  std::vector<std::string> subject_refs{};
  VideoEvidenceScope evidence_scope{};
  std::optional<VideoSourceVisualAnalysis> visual_analysis{};
  std::optional<VideoSourceGeometryEvidence> geometry_evidence{};
  std::optional<VideoProductFeatureEvidence> product_features{};
  std::optional<VideoSourceProtectionPolicy> protection_policy{};
  std::optional<VideoSourceTemporalSampleSet> temporal_evidence{};
  std::vector<std::string> unknowns{}, blocking_unknowns{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceObservation;
    return json::Fields(json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("primary_subject_kind", &R::primary_subject_kind),
                        json::Field("subject_refs", &R::subject_refs, json::kOmitEmpty),
                        json::Field("evidence_scope", &R::evidence_scope),
                        json::Field("visual_analysis", &R::visual_analysis, json::kOmitEmpty),
                        json::Field("geometry_evidence", &R::geometry_evidence, json::kOmitEmpty),
                        json::Field("product_features", &R::product_features, json::kOmitEmpty),
                        json::Field("protection_policy", &R::protection_policy, json::kOmitEmpty),
                        json::Field("temporal_evidence", &R::temporal_evidence, json::kOmitEmpty),
                        json::Field("unknowns", &R::unknowns, json::kOmitEmpty),
                        json::Field("blocking_unknowns", &R::blocking_unknowns, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceObservation);

struct VideoSourceObservationPack {
  std::string schema{}, pack_id{}, request_id{}, production_focus_contract_id{},
      production_focus_content_hash{};
  VideoList<VideoSourceObservation> observations{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceObservationPack;
    return json::Fields(json::Field("schema", &R::schema), json::Field("pack_id", &R::pack_id),
                        json::Field("request_id", &R::request_id),
                        json::Field("production_focus_contract_id", &R::production_focus_contract_id,
                                    json::kOmitEmpty),
                        json::Field("production_focus_content_hash", &R::production_focus_content_hash,
                                    json::kOmitEmpty),
                        json::Field("observations", &R::observations),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceObservationPack);

// Observations by artifact (ties on their own bytes), their lists and nested evidence
// records in canonical order; the temporal sample set is left as it is. Nothing for null.
void CanonicalizeVideoSourceObservationPack(VideoSourceObservationPack* pack);
[[nodiscard]] base::Result<VideoSourceObservationPack> SealVideoSourceObservationPack(
    const VideoSourceObservationPack& pack);
[[nodiscard]] base::Status ValidateVideoSourceObservationPack(const VideoSourceObservationPack& pack,
                                                              const VideoProductionRequest& request);
[[nodiscard]] base::Status RequireDirectorReadyVideoSourceObservationPack(
    const VideoSourceObservationPack& pack, const VideoProductionRequest& request);

}  // namespace workflow
