/*
 * Puts observation packs into canonical order, seals them with a content hash and validates them
 * against their request. Sealing and validation share one hash rule, so both hash the same
 * canonical form. Validation goes from the pack's identity to each observation and its nested
 * evidence, and compares the content hash last. The director check wraps it: it first demands the
 * exact version for the request's family, then runs the full validation, then asks that nothing is
 * left open.
 */
#include "workflow/video/video_source_observation_pack.h"

#include <algorithm>
#include <map>
#include <string>

#include "base/text.h"

namespace workflow {
namespace {

// Used by both sealing and verification. A change to the canonical order changes the hash of packs
// whose lists it arranges differently, so packs sealed earlier may stop verifying.
const ContentHashRule<VideoSourceObservationPack> kPackHash{
    .hash = [](VideoSourceObservationPack& p) -> std::string& { return p.content_hash; },
    .canonicalize = [](VideoSourceObservationPack& p) { CanonicalizeVideoSourceObservationPack(&p); }};

bool IsSubjectKind(std::string_view kind) {
  return InVocabularyTrimmed(kind, {"person", "product", "scene", "mixed", "unknown"});
}

// An absent list stays absent; it is not turned into an empty one.
void SortObservationStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// An absent scope passes. Otherwise the map is walked in key order, so with several bad entries
// the code names the alphabetically first dimension.
base::Status EvidenceScope(const VideoSourceObservation& o) {
  if (!o.evidence_scope) return base::Ok();
  for (const auto& [dimension, evidence] : *o.evidence_scope) {
    // At least one source ref is needed at every level, "not_applicable" included. The dimension
    // must match exactly, while the level may be padded.
    if (!IsVideoBaselineEvidenceDimension(dimension) || !IsVideoEvidenceLevel(evidence.level) ||
        Items(evidence.source_refs).empty())
      return base::Fail("video_source_observation_evidence_invalid:" + dimension);
  }
  return base::Ok();
}

base::Status RichEvidence(const VideoSourceObservation& o, bool version3) {
  // Has to come first, since the checks below dereference all four records.
  if (!o.visual_analysis || !o.geometry_evidence || !o.product_features || !o.protection_policy)
    return base::Fail("video_source_observation_rich_evidence_required");
  if (auto st = ValidateVideoSourceVisualAnalysis(*o.visual_analysis, o.primary_subject_kind); !st) return st;
  const VideoSourceGeometryEvidence& g = *o.geometry_evidence;
  // Geometry is tied to this observation before it serves as the reference for the features and
  // the policy.
  if (g.source_artifact_ref != o.artifact_ref || g.source_content_hash != o.content_hash)
    return base::Fail("video_source_geometry_evidence_source_mismatch");
  if (auto st = ValidateVideoProductFeatureEvidence(*o.product_features, g); !st) return st;
  if (auto st = ValidateVideoSourceProtectionPolicyEnvelope(*o.protection_policy, *o.product_features, g);
      !st)
    return st;
  // Order does not matter, but repeats do: one "confirm_logo" in the policy does not equal two in
  // the observation.
  if (!EqualStringSets(o.blocking_unknowns, o.protection_policy->required_interactions))
    return base::Fail("video_source_observation_blocking_unknowns_mismatch");
  // Version 2 ends here without looking at temporal_evidence.
  if (!version3) return base::Ok();
  const auto& t = o.temporal_evidence;
  // The presence test must stay in front, as the rest dereferences t. A missing set, an invalid
  // one and one from another source share this code; the set's own error is not passed on.
  if (!t || !ValidateVideoSourceTemporalSampleSet(*t) || t->source_artifact_ref != o.artifact_ref ||
      t->source_content_hash != o.content_hash)
    return base::Fail("video_source_observation_temporal_evidence_invalid");
  // Ties the geometry to the surface it was measured on: the contact sheet's ref and hash, and the
  // hash of the whole sample set, must all agree.
  if (g.analysis_surface_artifact_ref != t->contact_sheet_artifact_ref ||
      g.analysis_surface_content_hash != t->contact_sheet_content_hash ||
      g.temporal_sample_set_content_hash != t->content_hash)
    return base::Fail("video_source_observation_temporal_geometry_unbound");
  return base::Ok();
}

}  // namespace

const std::vector<std::string>& VideoBaselineEvidenceDimensions() {
  // Built once on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const std::vector<std::string> kDimensions = {
      "identity",         "core_appearance", "body_topology",  "clothing_features", "performance",
      "expression",       "body_motion",     "camera_motion",  "shot_composition",  "background",
      "lighting",         "color",           "event_truth",    "product_facts",     "text_and_logo",
      "safety_equipment", "source_audio",    "voice_identity", "original_timing"};
  return kDimensions;
}

bool IsVideoBaselineEvidenceDimension(std::string_view value) {
  return std::ranges::find(VideoBaselineEvidenceDimensions(), value) !=
         VideoBaselineEvidenceDimensions().end();
}

bool IsVideoEvidenceLevel(std::string_view value) {
  return InVocabularyTrimmed(
      value, {"direct", "reference", "user_asserted", "observed", "unverified", "not_applicable"});
}

void CanonicalizeVideoSourceObservationPack(VideoSourceObservationPack* pack) {
  // A null pack or an absent observation list is left untouched.
  if (!pack || !pack->observations) return;
  for (VideoSourceObservation& o : *pack->observations) {
    // Sorting keeps duplicates, so a repeated entry still counts in the hash and in the blocking
    // unknowns comparison.
    std::ranges::sort(o.subject_refs);
    std::ranges::sort(o.unknowns);
    std::ranges::sort(o.blocking_unknowns);
    if (o.evidence_scope) {
      for (auto& [dimension, evidence] : *o.evidence_scope) {
        SortObservationStrings(evidence.source_refs);
        std::ranges::sort(evidence.observation_refs);
      }
    }
    if (o.visual_analysis) CanonicalizeVideoSourceVisualAnalysis(&*o.visual_analysis);
    if (o.geometry_evidence) CanonicalizeVideoSourceGeometryEvidence(&*o.geometry_evidence);
    if (o.product_features) CanonicalizeVideoProductFeatureEvidence(&*o.product_features);
    if (o.protection_policy) CanonicalizeVideoSourceProtectionPolicy(&*o.protection_policy);
  }
  // Sorted after the nested lists, so that ties compare canonical bytes.
  SortVideoRecords(pack->observations,
                   [](const VideoSourceObservation& o) -> const std::string& { return o.artifact_ref; });
}

base::Result<VideoSourceObservationPack> SealVideoSourceObservationPack(
    const VideoSourceObservationPack& pack) {
  // No validation rule of this file runs here: a pack that breaks them can still be sealed, so a
  // seal does not show that a pack is valid.
  return SealContentHash(pack, kPackHash);
}

base::Status ValidateVideoSourceObservationPack(const VideoSourceObservationPack& pack,
                                                const VideoProductionRequest& request) {
  if (!InVocabularyTrimmed(pack.schema,
                           {kVideoSourceObservationPackV1Schema, kVideoSourceObservationPackV2Schema,
                            kVideoSourceObservationPackV3Schema}) ||
      !ValidVideoProductionID(pack.pack_id) || pack.request_id != request.request_id ||
      pack.created_at.IsZero() || Items(pack.observations).empty())
    return base::Fail("video_source_observation_pack_identity_invalid");
  const bool focus_none =
      pack.production_focus_contract_id.empty() && pack.production_focus_content_hash.empty();
  // The focus contract is optional, but its id and hash go together: "focus.1" with an empty hash
  // is neither none nor bound, and fails.
  const bool focus_bound = ValidVideoProductionID(pack.production_focus_contract_id) &&
                           ValidSHA256Ref(pack.production_focus_content_hash);
  if (!focus_none && !focus_bound) return base::Fail("video_source_observation_focus_binding_invalid");

  std::map<std::string, const VideoProductionSourceUse*, std::less<>> sources;
  // emplace keeps the first use when a request lists an artifact_ref twice.
  for (const VideoProductionSourceUse& s : Items(request.sources)) sources.emplace(s.artifact_ref, &s);
  // Compared exactly, whereas the vocabulary check above trims. A padded version 2 schema is
  // accepted there but gets the version 1 rules here.
  const bool rich = pack.schema == kVideoSourceObservationPackV2Schema ||
                    pack.schema == kVideoSourceObservationPackV3Schema;
  const bool version3 = pack.schema == kVideoSourceObservationPackV3Schema;
  for (const VideoSourceObservation& o : Items(pack.observations)) {
    auto it = sources.find(o.artifact_ref);
    if (it == sources.end() || it->second->content_hash != o.content_hash ||
        !IsSubjectKind(o.primary_subject_kind))
      return base::Fail("video_source_observation_unbound:" + o.artifact_ref);
    if (auto st = EvidenceScope(o); !st) return st;
    if (!rich) continue;
    if (auto st = RichEvidence(o, version3); !st) return st;
  }
  // Checks the form first, so a malformed hash is reported as required and not as a mismatch.
  if (!ValidSHA256Ref(pack.content_hash))
    return base::Fail("video_source_observation_pack_content_hash_required");
  return VerifyContentHash(pack, kPackHash,
                           {.mismatch = "video_source_observation_pack_content_hash_mismatch"});
}

base::Status RequireDirectorReadyVideoSourceObservationPack(const VideoSourceObservationPack& pack,
                                                            const VideoProductionRequest& request) {
  // The version must be this one exactly: video_to_video takes version 3, every other family
  // version 2, and a version 3 pack for images is refused.
  const std::string_view required = request.operation_family == "video_to_video"
                                        ? kVideoSourceObservationPackV3Schema
                                        : kVideoSourceObservationPackV2Schema;
  if (pack.schema != required) return base::Fail("video_director_rich_source_evidence_required");
  if (auto st = ValidateVideoSourceObservationPack(pack, request); !st) return st;
  for (const VideoSourceObservation& o : Items(pack.observations)) {
    // A valid pack can still stop here: one whose policy asks for "confirm_logo" passes validation
    // but is not ready until the question is settled.
    if (!o.protection_policy || o.protection_policy->status != "compiled" ||
        !o.protection_policy->required_interactions.empty() || !o.blocking_unknowns.empty())
      return base::Fail("video_director_source_evidence_not_ready");
  }
  return base::Ok();
}

}  // namespace workflow
