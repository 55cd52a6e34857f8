/*
 * Puts a protection policy into one fixed order, seals it with a content hash, and checks a policy
 * against the feature and geometry records it names. Sealing and the last validation step share
 * one hash rule, so the order set by canonicalization is part of what the hash stands for.
 * Validation reaches the hash only when the field and cross-record rules hold.
 */
#include "workflow/video/video_source_protection_policy.h"

#include <algorithm>
#include <string>

namespace workflow {
namespace {

// The rule hands over a reference and the canonicalizer takes a pointer, hence the lambda.
const ContentHashRule<VideoSourceProtectionPolicy> kPolicyHash{
    .hash = [](VideoSourceProtectionPolicy& p) -> std::string& { return p.content_hash; },
    .canonicalize = [](VideoSourceProtectionPolicy& p) { CanonicalizeVideoSourceProtectionPolicy(&p); }};

}  // namespace

void CanonicalizeVideoSourceProtectionPolicy(VideoSourceProtectionPolicy* p) {
  if (!p) return;
  // Inner lists are sorted before the constraints, because equal constraint codes are ordered by
  // the record's own bytes, which include these refs.
  if (p->constraints) {
    for (auto& c : *p->constraints) {
      std::ranges::sort(c.region_refs);
      if (c.source_refs) std::ranges::sort(*c.source_refs);
    }
  }
  SortVideoRecords(p->constraints, [](const VideoSourceProtectionConstraint& c) -> const std::string& {
    return c.constraint_code;
  });
  std::ranges::sort(p->required_interactions);
}

base::Result<VideoSourceProtectionPolicy> SealVideoSourceProtectionPolicy(
    const VideoSourceProtectionPolicy& p) {
  return SealContentHash(p, kPolicyHash);
}

base::Status ValidateVideoSourceProtectionPolicyEnvelope(const VideoSourceProtectionPolicy& p,
                                                         const VideoProductFeatureEvidence& features,
                                                         const VideoSourceGeometryEvidence& geometry) {
  const bool envelope =
      p.schema == kVideoSourceProtectionPolicySchema && ValidVideoProductionID(p.policy_id) &&
      p.semantic_category == features.semantic_category &&
      p.source_artifact_ref == features.source_artifact_ref &&
      p.source_content_hash == features.source_content_hash &&
      p.geometry_evidence_hash == geometry.content_hash &&
      p.product_feature_evidence_hash == features.content_hash && ValidVideoProductionID(p.catalog_id) &&
      p.catalog_version > 0 && ValidSHA256Ref(p.catalog_content_hash) &&
      InVocabularyTrimmed(p.status, {"compiled", "requires_interaction"}) && !p.created_at.IsZero() &&
      ValidSHA256Ref(p.content_hash);
  if (!envelope) return base::Fail("video_source_protection_policy_envelope_invalid");
  // Both sides must agree: requires_interaction with an empty list fails, and so does compiled
  // with one entry, since false != true.
  if ((p.status == "requires_interaction") != !p.required_interactions.empty())
    return base::Fail("video_source_protection_policy_interaction_state_invalid");
  return VerifyContentHash(p, kPolicyHash,
                           {.mismatch = "video_source_protection_policy_content_hash_mismatch"});
}

}  // namespace workflow
