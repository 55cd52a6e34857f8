// What generation must protect of one source, compiled from a protection rule catalogue
// over the source's geometry and product feature evidence. Sealed. A policy that still
// needs the user says so in its status and lists what must be decided.
//   auto sealed = workflow::SealVideoSourceProtectionPolicy(policy);
//   auto st = workflow::ValidateVideoSourceProtectionPolicyEnvelope(*sealed, features, geometry);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_source_geometry_evidence.h"

namespace workflow {

inline constexpr std::string_view kVideoSourceProtectionPolicySchema =
    "tessiva.video_source_protection_policy.v1";

struct VideoSourceProtectionConstraint {
  std::string constraint_code{}, target{}, mode{};
  std::vector<std::string> region_refs{};
  base::json::Object parameters{};
  VideoStrings source_refs{};
  std::string rule_ref{}, reason_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceProtectionConstraint;
    return json::Fields(json::Field("constraint_code", &R::constraint_code),
                        json::Field("target", &R::target), json::Field("mode", &R::mode),
                        json::Field("region_refs", &R::region_refs, json::kOmitEmpty),
                        json::Field("parameters", &R::parameters, json::kOmitEmpty),
                        json::Field("source_refs", &R::source_refs), json::Field("rule_ref", &R::rule_ref),
                        json::Field("reason_code", &R::reason_code))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceProtectionConstraint);

struct VideoSourceProtectionPolicy {
  std::string schema{}, policy_id{}, semantic_category{}, source_artifact_ref{}, source_content_hash{},
      geometry_evidence_hash{}, product_feature_evidence_hash{}, catalog_id{};
  int64_t catalog_version = 0;
  std::string catalog_content_hash{}, status{};
  VideoList<VideoSourceProtectionConstraint> constraints{};
  std::vector<std::string> required_interactions{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoSourceProtectionPolicy;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("policy_id", &R::policy_id),
               json::Field("semantic_category", &R::semantic_category),
               json::Field("source_artifact_ref", &R::source_artifact_ref),
               json::Field("source_content_hash", &R::source_content_hash),
               json::Field("geometry_evidence_hash", &R::geometry_evidence_hash),
               json::Field("product_feature_evidence_hash", &R::product_feature_evidence_hash),
               json::Field("catalog_id", &R::catalog_id), json::Field("catalog_version", &R::catalog_version),
               json::Field("catalog_content_hash", &R::catalog_content_hash),
               json::Field("status", &R::status), json::Field("constraints", &R::constraints),
               json::Field("required_interactions", &R::required_interactions, json::kOmitEmpty),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoSourceProtectionPolicy);

// Constraint refs ascending, constraints by code (ties on their own bytes), required
// interactions ascending; in place, nothing for null.
void CanonicalizeVideoSourceProtectionPolicy(VideoSourceProtectionPolicy* policy);
[[nodiscard]] base::Result<VideoSourceProtectionPolicy> SealVideoSourceProtectionPolicy(
    const VideoSourceProtectionPolicy& policy);
// The policy belongs to these two evidence records, its state is consistent, its seal holds.
[[nodiscard]] base::Status ValidateVideoSourceProtectionPolicyEnvelope(
    const VideoSourceProtectionPolicy& policy, const VideoProductFeatureEvidence& features,
    const VideoSourceGeometryEvidence& geometry);

}  // namespace workflow
