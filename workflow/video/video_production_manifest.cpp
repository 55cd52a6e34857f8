/*
 * Validates the records that govern a video production: the manifest, requests to change it and
 * reviews of it. It also seals manifests and cuts slices of named sections out of them. Each
 * validator returns the first failure as a code, so the order of its checks is part of its
 * behaviour. One list of section names decides both what can be sliced and which paths a change
 * request may touch. Slicing validates the manifest first, and a decoded review is validated
 * before it is matched to its manifest.
 */
#include "workflow/video/video_production_manifest.h"

#include <algorithm>
#include <set>
#include <string>

#include "base/json/reader.h"
#include "base/text.h"

namespace workflow {
namespace {

namespace j = base::json;

// No canonicalize step is given, so lists such as the open decisions are not put into a fixed
// order before hashing.
const ContentHashRule<VideoProductionManifest> kManifestHash{
    .hash = [](VideoProductionManifest& m) -> std::string& { return m.content_hash; }};

bool Blank(std::string_view s) { return base::IsBlank(s); }

// Gives the caller an object to read in either case. The result refers to the section itself or to
// one shared empty object, so it must not outlive the manifest.
const j::Object& Or(const ManifestSection& section) {
  static const j::Object kEmpty;
  return section ? *section : kEmpty;
}

// A section that is present but {} counts as not filled, so it cannot meet the baseline
// requirement.
bool Filled(const ManifestSection& section) { return section && !section->empty(); }

base::Status Artifacts(const VideoProductionManifest& m) {
  for (const auto& [key, a] : m.approved_artifacts) {
    // An artifact may have been approved under an earlier revision but not a later one: at
    // manifest revision 3, values 1 to 3 pass and 0 or 4 fail. An empty set of artifacts passes.
    const bool ok = !Blank(key) && !Blank(a.artifact_ref) && !Blank(a.stage) && !Blank(a.approved_by) &&
                    !a.approved_at.IsZero() && a.manifest_revision >= 1 && a.manifest_revision <= m.revision;
    if (!ok) return base::Fail("video_production_manifest_approved_artifact_invalid:" + key);
  }
  return base::Ok();
}

base::Status Decisions(const VideoProductionManifest& m) {
  for (const ProductionDecision& d : m.open_decisions) {
    // A resolved or rejected decision may stay in the list; the name of the field does not limit
    // it to open ones.
    const bool ok = ValidVideoProductionID(d.decision_id) && !Blank(d.topic) &&
                    InVocabularyTrimmed(d.status, {"open", "resolved", "rejected"});
    if (!ok) return base::Fail("video_production_manifest_decision_invalid:" + d.decision_id);
  }
  return base::Ok();
}

// A section as generic JSON: its record form read back; null when absent or unwritable.
template <class T>
j::Value Clone(const T& section) {
  // Going through encoded bytes gives the typed sections and the generic ones the same JSON form,
  // and leaves the copy independent of the manifest.
  auto bytes = j::Encode(section);
  if (!bytes) return j::Value();
  auto value = j::Read(*bytes);
  return value ? std::move(*value) : j::Value();
}

// The name must already have passed IsSection, as the last return answers for any name not matched
// above it. A section added to VideoProductionManifestSections needs its own branch here, or a
// slice would return the open decisions under the new name.
j::Value Section(const VideoProductionManifest& m, std::string_view name) {
  // Only an absent section is copied as null; an empty one stays {} or [].
  auto optional = [](const auto& o) { return o.present() ? Clone(o.items()) : j::Value(); };
  // These are the four sections that validation requires to be filled, so null cannot come from
  // here once the manifest has been validated, as SliceVideoProductionManifest does.
  auto required = [](const ManifestSection& o) { return o ? Clone(*o) : j::Value(); };
  if (name == "creative_intent") return required(m.creative_intent);
  if (name == "audience_and_goal") return required(m.audience_and_goal);
  if (name == "truth_and_evidence") return optional(m.truth_and_evidence);
  if (name == "brand_constraints") return optional(m.brand_constraints);
  if (name == "character_bible") return optional(m.character_bible);
  if (name == "product_bible") return optional(m.product_bible);
  if (name == "scene_bible") return optional(m.scene_bible);
  if (name == "visual_language") return required(m.visual_language);
  if (name == "story_and_shots") return optional(m.story_and_shots);
  if (name == "voice_and_audio") return optional(m.voice_and_audio);
  if (name == "delivery_constraints") return required(m.delivery_constraints);
  if (name == "forbidden_drift") return optional(m.forbidden_drift);
  if (name == "approved_artifacts") return optional(m.approved_artifacts);
  return optional(m.open_decisions);
}

// Matches exactly, including case; callers trim the name beforehand.
bool IsSection(std::string_view name) {
  const auto& s = VideoProductionManifestSections();
  return std::ranges::find(s, name) != s.end();
}

base::Status ChangePaths(const std::vector<std::string>& paths) {
  for (const std::string& raw : paths) {
    const std::string path = base::TrimSpace(raw);
    // A view into path, which must stay alive and unchanged while tested and root are in use.
    std::string_view tested = path;
    if (tested.size() >= 2 && tested.ends_with(".*")) tested.remove_suffix(2);
    // The root is the text before the first dot, or the whole path when there is none:
    // "story_and_shots" and "story_and_shots.shots.*" both give "story_and_shots". Only the root
    // is checked against the section names; the rest must merely be free of brackets and slashes,
    // so "story_and_shots.shots[0]" is refused.
    const std::string_view root = tested.substr(0, tested.find('.'));
    if (!IsSection(root) || path.find_first_of("[]/\\") != std::string::npos)
      return base::Fail("video_change_request_path_invalid:" + path);
  }
  return base::Ok();
}

// Takes pointers so that several lists can be checked in one call without copying them. The first
// bad id in argument order is named, and empty lists pass.
base::Status NodeIDs(std::initializer_list<const std::vector<std::string>*> groups) {
  for (const auto* group : groups)
    for (const std::string& id : *group)
      if (!ValidVideoProductionID(id)) return base::Fail("video_change_request_node_invalid:" + id);
  return base::Ok();
}

// Ties the evidence to its request: the base revision must be the one the request was made
// against, and the applied revision must be higher. For a request on revision 3, evidence with
// base 3 and applied 4 passes, while applied 3 fails. The hashes are checked for form only, not
// against the manifests they refer to, and the node ids are left to NodeIDs.
bool ApplicationComplete(const VideoChangeApplicationEvidence& e, const VideoChangeRequest& r) {
  return e.applied && !Blank(e.core_instance_code) && ValidVideoProductionID(e.workflow_instance_id) &&
         !Blank(e.workflow_id) && e.workflow_version >= 1 && ValidSHA256Ref(e.workflow_content_hash) &&
         ValidSHA256Ref(e.provider_policy_hash) && e.base_manifest_revision == r.base_manifest_revision &&
         ValidSHA256Ref(e.base_manifest_content_hash) &&
         e.applied_manifest_revision > e.base_manifest_revision &&
         ValidSHA256Ref(e.applied_manifest_content_hash) && !Items(e.authoritative_anchor_node_ids).empty() &&
         !Items(e.invalidated_node_ids).empty() && !e.applied_at.IsZero();
}

}  // namespace

const std::vector<std::string>& VideoProductionManifestSections() {
  // Slices, through IsSection, and change request paths both depend on these names, so renaming
  // one invalidates stored requests that use the old name.
  static const std::vector<std::string> kSections = {
      "creative_intent",    "audience_and_goal", "truth_and_evidence",   "brand_constraints",
      "character_bible",    "product_bible",     "scene_bible",          "visual_language",
      "story_and_shots",    "voice_and_audio",   "delivery_constraints", "forbidden_drift",
      "approved_artifacts", "open_decisions"};
  return kSections;
}

// Used for both manifest approval and change confirmation. A record with an actor, a reference and
// a time still counts as incomplete if its approved flag is false.
bool CompleteProductionApprovalEvidence(const std::optional<ProductionApprovalEvidence>& e) {
  return e && e->approved && !Blank(e->actor_id) && !Blank(e->confirmation_ref) && !e->approved_at.IsZero();
}

// The input is left as it is and is not validated; the hash is set on the returned copy.
base::Result<VideoProductionManifest> SealVideoProductionManifest(const VideoProductionManifest& m) {
  return SealContentHash(m, kManifestHash);
}

base::Status ValidateVideoProductionManifest(const VideoProductionManifest& m) {
  if (m.schema != kVideoProductionManifestSchema)
    return base::Fail("video_production_manifest_schema_unsupported");
  if (!ValidVideoProductionID(m.manifest_id) || Blank(m.enterprise_code) || Blank(m.owner_user_id) ||
      Blank(m.application_id))
    return base::Fail("video_production_manifest_identity_invalid");
  // Together with the next check this allows parent 0 only for revision 1. Revision 3 may name 1
  // or 2 as its parent, so revisions can be skipped, but 3 or more is refused.
  if (m.revision < 1 || m.parent_revision < 0 || m.parent_revision >= m.revision)
    return base::Fail("video_production_manifest_revision_invalid");
  if (m.revision >= 2 && m.parent_revision == 0)
    return base::Fail("video_production_manifest_parent_revision_required");
  if (!InVocabularyTrimmed(m.status, {"draft", "in_review", "approved", "superseded"}))
    return base::Fail("video_production_manifest_status_invalid");
  if (m.created_at.IsZero()) return base::Fail("video_production_manifest_created_at_required");
  if (!Filled(m.creative_intent) || !Filled(m.audience_and_goal) || !Filled(m.visual_language) ||
      !Filled(m.delivery_constraints))
    return base::Fail("video_production_manifest_baseline_required");
  // Covers the free-form sections in one call. Forbidden drift, approved artifacts and open
  // decisions are not passed, as they have their own checks just below. Or() supplies the objects
  // for the sections held as optional values.
  if (auto st = RejectRoutingAuthority({Or(m.creative_intent), Or(m.audience_and_goal), m.truth_and_evidence,
                                        m.brand_constraints, m.character_bible, m.product_bible,
                                        m.scene_bible, Or(m.visual_language), m.story_and_shots,
                                        m.voice_and_audio, Or(m.delivery_constraints)});
      !st)
    return st;
  if (auto st = UniqueNonEmpty("video_production_manifest_forbidden_drift", m.forbidden_drift); !st)
    return st;
  if (auto st = Artifacts(m); !st) return st;
  if (auto st = Decisions(m); !st) return st;
  // Approval adds two demands: complete evidence and a hash. A draft may have neither.
  if (m.status == "approved") {
    if (!CompleteProductionApprovalEvidence(m.approval_evidence))
      return base::Fail("video_production_manifest_approval_evidence_required");
    if (Blank(m.content_hash)) return base::Fail("video_production_manifest_content_hash_required");
  }
  // A hash that is present is verified whatever the status, so editing a sealed draft without
  // resealing it makes it invalid. An empty hash on an unapproved manifest is accepted.
  if (!m.content_hash.empty())
    return VerifyContentHash(m, kManifestHash,
                             {.mismatch = "video_production_manifest_content_hash_mismatch"});
  return base::Ok();
}

base::Result<VideoProductionManifestSlice> SliceVideoProductionManifest(
    const VideoProductionManifest& m, const std::vector<std::string>& sections) {
  // The whole manifest is checked, so a fault in a section that was not asked for still prevents
  // the slice.
  if (auto st = ValidateVideoProductionManifest(m); !st) return std::unexpected(st.error());
  if (sections.empty()) return base::Fail("video_production_manifest_sections_required");
  VideoProductionManifestSlice slice;
  slice.schema = std::string(kVideoProductionManifestSliceSchema);
  slice.manifest_id = m.manifest_id;
  slice.revision = m.revision;
  // This is the hash of the full manifest, not of the slice, and it is empty when an unsealed
  // draft is sliced. It identifies the source and cannot be recomputed from the sections below.
  slice.content_hash = m.content_hash;
  std::set<std::string, std::less<>> taken;
  for (const std::string& raw : sections) {
    std::string name = base::TrimSpace(raw);
    if (!IsSection(name)) return base::Fail("video_production_manifest_section_unsupported:" + name);
    // Compared after trimming, so "scene_bible" and " scene_bible " are duplicates. The name is
    // refused here before it can reach AppendUnique a second time.
    if (taken.contains(name)) return base::Fail("video_production_manifest_section_duplicate:" + name);
    taken.insert(name);
    // Taken in its own statement because the next line moves name away; as two arguments of one
    // call, the read and the move would have no fixed order.
    j::Value copy = Section(m, name);
    slice.sections.AppendUnique(std::move(name), std::move(copy));
  }
  return slice;
}

base::Status ValidateVideoChangeRequest(const VideoChangeRequest& r) {
  if (r.schema != kVideoChangeRequestSchema) return base::Fail("video_change_request_schema_unsupported");
  if (!ValidVideoProductionID(r.change_request_id) || !ValidVideoProductionID(r.manifest_id) ||
      r.base_manifest_revision < 1)
    return base::Fail("video_change_request_identity_invalid");
  if (Blank(r.user_intent) || Items(r.allowed_changes).empty())
    return base::Fail("video_change_request_scope_required");
  if (!InVocabularyTrimmed(r.status, {"proposed", "confirmed", "applied", "rejected"}))
    return base::Fail("video_change_request_status_invalid");
  // The lists are checked for blanks and repeats before the paths and node ids are parsed, so a
  // repeated entry is reported ahead of a malformed one.
  if (auto st = UniqueNonEmpty("video_change_request_allowed_changes", r.allowed_changes); !st) return st;
  if (auto st = UniqueNonEmpty("video_change_request_preserve_constraints", r.preserve_constraints); !st)
    return st;
  if (auto st = UniqueNonEmpty("video_change_request_target_artifact_refs", r.target_artifact_refs); !st)
    return st;
  if (auto st = UniqueNonEmpty("video_change_request_proposed_affected_nodes", r.proposed_affected_nodes);
      !st)
    return st;
  if (auto st = UniqueNonEmpty("video_change_request_candidate_invalidations", r.candidate_invalidations);
      !st)
    return st;
  if (auto st = ChangePaths(Items(r.allowed_changes)); !st) return st;
  if (auto st = NodeIDs({&r.proposed_affected_nodes, &r.candidate_invalidations}); !st) return st;
  if (r.created_at.IsZero()) return base::Fail("video_change_request_created_at_required");
  // A proposed or rejected request needs no confirmation evidence, and neither does one that does
  // not ask for confirmation. "applied" is included so that a request cannot reach that state
  // without the evidence.
  if (r.requires_confirmation && (r.status == "confirmed" || r.status == "applied") &&
      !CompleteProductionApprovalEvidence(r.confirmation_evidence))
    return base::Fail("video_change_request_confirmation_evidence_required");
  if (r.status == "applied") {
    if (!r.application_evidence || !ApplicationComplete(*r.application_evidence, r))
      return base::Fail("video_change_request_application_evidence_required");
    // ApplicationComplete has only established that both lists have entries; this checks the ids
    // in them, using the same error code as the request's own nodes. An applied request ends here.
    return NodeIDs({&Items(r.application_evidence->authoritative_anchor_node_ids),
                    &Items(r.application_evidence->invalidated_node_ids)});
  }
  // Only requests in other states get this far, so evidence of application goes with the applied
  // state alone.
  if (r.application_evidence) return base::Fail("video_change_request_application_evidence_not_allowed");
  return base::Ok();
}

base::Status ValidateVideoGovernanceReview(const VideoGovernanceReview& r) {
  if (r.schema != kVideoGovernanceReviewSchema)
    return base::Fail("video_governance_review_schema_unsupported");
  if (!ValidVideoProductionID(r.review_id) || !ValidVideoProductionID(r.manifest_id) || Blank(r.stage) ||
      r.manifest_revision < 1)
    return base::Fail("video_governance_review_identity_invalid");
  if (!InVocabularyTrimmed(r.decision, {"pass", "revise", "replan", "block"}))
    return base::Fail("video_governance_review_decision_invalid");
  // Written as a negated range because NaN fails both comparisons and is therefore refused;
  // testing for < 0 or > 1 would let it through. The limits 0 and 1 are accepted.
  if (!(r.confidence >= 0 && r.confidence <= 1))
    return base::Fail("video_governance_review_confidence_invalid");
  if (r.reviewed_at.IsZero()) return base::Fail("video_governance_review_reviewed_at_required");
  // Each pair joins an error code to a pointer, so the lists are not copied. The lists may be
  // empty at this point; the decision rules below say which of them must have entries.
  for (const auto& [code, list] :
       {std::pair{"video_governance_review_evaluated_artifact_refs", &r.evaluated_artifact_refs},
        std::pair{"video_governance_review_satisfied_constraints", &r.satisfied_constraints},
        std::pair{"video_governance_review_required_changes", &r.required_changes},
        std::pair{"video_governance_review_proposed_affected_nodes", &r.proposed_affected_nodes},
        std::pair{"video_governance_review_preserve_constraints", &r.preserve_constraints},
        std::pair{"video_governance_review_evidence_refs", &r.evidence_refs}}) {
    if (auto st = UniqueNonEmpty(code, *list); !st) return st;
  }
  // A pass may still carry deviations, such as a note of severity "info", but no changes or
  // affected nodes.
  if (r.decision == "pass" && (!r.required_changes.empty() || !r.proposed_affected_nodes.empty()))
    return base::Fail("video_governance_review_pass_has_changes");
  // Any other decision has to say why, through a deviation or a required change. Affected nodes
  // alone are not enough.
  if (r.decision != "pass" && r.deviations.empty() && r.required_changes.empty())
    return base::Fail("video_governance_review_findings_required");
  for (const GovernanceDeviation& d : r.deviations) {
    if (Blank(d.code) || Blank(d.description) ||
        !InVocabularyTrimmed(d.severity, {"info", "warning", "error", "critical"}))
      return base::Fail("video_governance_review_deviation_invalid:" + d.code);
  }
  return base::Ok();
}

base::Result<VideoGovernanceReview> DecodeAndValidateVideoGovernanceReview(const j::Object& output,
                                                                           const VideoProductionManifest& m,
                                                                           std::string_view expected_stage) {
  // The object is turned back into bytes so that it goes through the same typed decoder as a
  // stored contract, with its own code for a decoding failure.
  auto bytes = j::Encode(j::Value(output));
  if (!bytes) return std::unexpected(bytes.error());
  auto review = DecodeVideoContract<VideoGovernanceReview>(*bytes, "video_governance_review_decode_failed");
  if (!review) return review;
  if (auto st = ValidateVideoGovernanceReview(*review); !st) return std::unexpected(st.error());
  // Binds the review to one exact revision: a review of revision 2 is refused once the manifest
  // given is at revision 3. The manifest itself is not validated here, so that is left to the
  // caller.
  if (review->manifest_id != m.manifest_id || review->manifest_revision != m.revision)
    return base::Fail("video_governance_review_manifest_mismatch");
  // Padding around either stage name is ignored, but case is not. The review is returned with its
  // stage as it was written.
  if (base::TrimSpace(review->stage) != base::TrimSpace(expected_stage))
    return base::Fail("video_governance_review_stage_mismatch");
  return review;
}

}  // namespace workflow
