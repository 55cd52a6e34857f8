// The governing document of one video production (what is made, for whom, in which visual
// language, under which delivery constraints), the per-node slices of it, the change
// requests against it and the governance reviews of it at one stage.
//   auto st = workflow::ValidateVideoProductionManifest(manifest);
//   auto slice = workflow::SliceVideoProductionManifest(manifest, {"creative_intent"});
//   auto review = workflow::DecodeAndValidateVideoGovernanceReview(output, manifest, "storyboard");
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"

namespace workflow {

// Each of these identifiers ends in a version and is compared as a whole. A manifest whose schema
// ends in v2, or is empty, fails with video_production_manifest_schema_unsupported. Changing one
// of these strings therefore turns away documents already stored under the old one.
inline constexpr std::string_view kVideoProductionManifestSchema = "tessiva.video_production_manifest.v1";
// A slice carries its own identifier, so a reader can tell a partial copy from a full manifest
// even though both hold the same manifest_id, revision and content_hash.
inline constexpr std::string_view kVideoProductionManifestSliceSchema =
    "tessiva.video_production_manifest_slice.v1";
inline constexpr std::string_view kVideoChangeRequestSchema = "tessiva.video_change_request.v1";
inline constexpr std::string_view kVideoGovernanceReviewSchema = "tessiva.video_governance_review.v1";

// The fourteen manifest sections, in field order.
const std::vector<std::string>& VideoProductionManifestSections();

// Who approved something; complete when approved, with an actor, a confirmation and a time.
struct ProductionApprovalEvidence {
  bool approved = false;
  std::string actor_id{};
  base::Timestamp approved_at{};
  std::string confirmation_ref{};
  // Pairs each JSON key with a member pointer. A member left out of such a list would not reach
  // the encoded bytes, and so would escape a hash taken over them. The keys are part of the stored
  // format: renaming the C++ member is harmless, renaming the key is not.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProductionApprovalEvidence;
    return json::Fields(json::Field("approved", &R::approved), json::Field("actor_id", &R::actor_id),
                        json::Field("approved_at", &R::approved_at),
                        json::Field("confirmation_ref", &R::confirmation_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ProductionApprovalEvidence);
// Takes the optional itself, so the approval_evidence of a manifest and the confirmation_evidence
// of a change request can both be passed without unwrapping them first.
bool CompleteProductionApprovalEvidence(const std::optional<ProductionApprovalEvidence>& evidence);

// One entry of the manifest's approved_artifacts map. Its manifest_revision may not lie beyond the
// manifest that holds it: under revision 4 an artifact of revision 4 passes and one of revision 5
// is refused. An empty approved_by is refused as well.
struct ApprovedProductionArtifact {
  std::string artifact_ref{}, content_hash{}, stage{};
  int64_t manifest_revision = 0;
  std::string approved_by{};
  base::Timestamp approved_at{};
  // Only content_hash is left out when empty; the other keys are written even without a value. An
  // artifact with no hash therefore encodes without that key rather than with an empty string.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ApprovedProductionArtifact;
    return json::Fields(
               json::Field("artifact_ref", &R::artifact_ref),
               json::Field("content_hash", &R::content_hash, json::kOmitEmpty),
               json::Field("stage", &R::stage), json::Field("manifest_revision", &R::manifest_revision),
               json::Field("approved_by", &R::approved_by), json::Field("approved_at", &R::approved_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ApprovedProductionArtifact);

// A question recorded against the manifest. The status is trimmed for the check only: " resolved "
// is accepted, while "later" fails with an error that ends in the decision_id.
struct ProductionDecision {
  std::string decision_id{}, topic{}, status{}, prompt{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ProductionDecision;
    return json::Fields(json::Field("decision_id", &R::decision_id), json::Field("topic", &R::topic),
                        json::Field("status", &R::status),
                        json::Field("prompt", &R::prompt, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ProductionDecision);

// All four members are omitted when empty, so an untouched summary encodes as {}. A new member
// added without kOmitEmpty would change those bytes, and with them the content hash of manifests
// sealed earlier.
struct ManifestChangeSummary {
  std::string reason{};
  std::vector<std::string> changed_paths{}, preserved_paths{};
  std::string change_request_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = ManifestChangeSummary;
    return json::Fields(json::Field("reason", &R::reason, json::kOmitEmpty),
                        json::Field("changed_paths", &R::changed_paths, json::kOmitEmpty),
                        json::Field("preserved_paths", &R::preserved_paths, json::kOmitEmpty),
                        json::Field("change_request_id", &R::change_request_id, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(ManifestChangeSummary);

// A required section: absent (null) and empty ({}) differ.
using ManifestSection = std::optional<base::json::Object>;
using OptionalManifestSection = base::json::Nullable<base::json::Object>;

// Plain data that can be edited freely, but content_hash describes the state at the last seal.
// After a change to an encoded field the manifest must be sealed again, or validation reports a
// hash mismatch. The fields from creative_intent to open_decisions are the sections that can be
// sliced; change_summary is refused as a section name.
struct VideoProductionManifest {
  std::string schema{}, manifest_id{}, enterprise_code{}, owner_user_id{}, application_id{};
  // The revision starts at 1 and the parent must be lower. Revision 1 with parent 0 is valid,
  // revision 2 with parent 0 lacks its required parent, and revision 4 with parent 4, a zero
  // revision or a negative parent is invalid.
  int64_t revision = 0, parent_revision = 0;
  // An approved manifest needs a content_hash, while a draft may leave it empty. A hash that is
  // present is checked even in a draft, and two spaces count as present, so they fail as a
  // mismatch.
  std::string content_hash{}, status{};
  // Part of the required baseline. Being optional lets the type hold null, but neither null nor {}
  // satisfies the baseline check.
  ManifestSection creative_intent{}, audience_and_goal{};
  // Optional sections: absent and empty are told apart, for slices.
  OptionalManifestSection truth_and_evidence{}, brand_constraints{}, character_bible{}, product_bible{},
      scene_bible{};
  ManifestSection visual_language{};
  // These may be missing without failing validation, yet their contents are still searched for
  // forbidden routing keys when they are present.
  OptionalManifestSection story_and_shots{}, voice_and_audio{};
  ManifestSection delivery_constraints{};
  // Entries are compared after trimming, so "logo_change" and " logo_change" are duplicates. The
  // order counts: the same entries swapped give a different content hash.
  base::json::Nullable<std::vector<std::string>> forbidden_drift{};
  // The key names the approval slot, such as "storyboard", and each value repeats its stage. As a
  // std::map it iterates in key order, so the order of insertion can't influence the result.
  base::json::Nullable<std::map<std::string, ApprovedProductionArtifact>> approved_artifacts{};
  base::json::Nullable<std::vector<ProductionDecision>> open_decisions{};
  ManifestChangeSummary change_summary{};
  // Must be complete once the status is "approved"; an actor_id of only spaces is treated as
  // missing. A draft passes without it.
  std::optional<ProductionApprovalEvidence> approval_evidence{};
  base::Timestamp created_at{};
  // The seal hashes the encoding produced from this list, so keys and omit flags are part of the
  // hash contract. content_hash needs its omit flag: cleared, it vanishes from the bytes, and the
  // hash doesn't have to cover itself. The optional sections carry the flag too, which makes null
  // and {} encode alike here and hash the same, although slices show them differently.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionManifest;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("manifest_id", &R::manifest_id),
               json::Field("enterprise_code", &R::enterprise_code),
               json::Field("owner_user_id", &R::owner_user_id),
               json::Field("application_id", &R::application_id), json::Field("revision", &R::revision),
               json::Field("parent_revision", &R::parent_revision, omit),
               json::Field("content_hash", &R::content_hash, omit), json::Field("status", &R::status),
               json::Field("creative_intent", &R::creative_intent),
               json::Field("audience_and_goal", &R::audience_and_goal),
               json::Field("truth_and_evidence", &R::truth_and_evidence, omit),
               json::Field("brand_constraints", &R::brand_constraints, omit),
               json::Field("character_bible", &R::character_bible, omit),
               json::Field("product_bible", &R::product_bible, omit),
               json::Field("scene_bible", &R::scene_bible, omit),
               json::Field("visual_language", &R::visual_language),
               json::Field("story_and_shots", &R::story_and_shots, omit),
               json::Field("voice_and_audio", &R::voice_and_audio, omit),
               json::Field("delivery_constraints", &R::delivery_constraints),
               json::Field("forbidden_drift", &R::forbidden_drift, omit),
               json::Field("approved_artifacts", &R::approved_artifacts, omit),
               json::Field("open_decisions", &R::open_decisions, omit),
               json::Field("change_summary", &R::change_summary),
               json::Field("approval_evidence", &R::approval_evidence, omit),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionManifest);

// A partial copy tied to its source: revision and content_hash are those of the whole manifest,
// not a hash over the chosen sections.
struct VideoProductionManifestSlice {
  std::string schema{}, manifest_id{};
  int64_t revision = 0;
  std::string content_hash{};
  // Keyed by trimmed section name. A requested section that the manifest lacks is still listed,
  // with null as its value, so a reader can tell "asked for but missing" from "not asked for".
  base::json::Object sections{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionManifestSlice;
    return json::Fields(json::Field("schema", &R::schema), json::Field("manifest_id", &R::manifest_id),
                        json::Field("revision", &R::revision), json::Field("content_hash", &R::content_hash),
                        json::Field("sections", &R::sections))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionManifestSlice);

// Records which workflow ran the change and the manifest revisions before and after it. The
// applied revision must be higher than the base: 4 to 5 is accepted, 4 to 4 is not.
struct VideoChangeApplicationEvidence {
  bool applied = false;
  std::string core_instance_code{}, workflow_instance_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, provider_policy_hash{};
  int64_t base_manifest_revision = 0;
  std::string base_manifest_content_hash{};
  int64_t applied_manifest_revision = 0;
  std::string applied_manifest_content_hash{};
  // These ids go through the same node id check as those of the request itself, so "-x" is refused
  // here with the same error code.
  VideoStrings authoritative_anchor_node_ids{}, invalidated_node_ids{};
  base::Timestamp applied_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoChangeApplicationEvidence;
    return json::Fields(json::Field("applied", &R::applied),
                        json::Field("core_instance_code", &R::core_instance_code),
                        json::Field("workflow_instance_id", &R::workflow_instance_id),
                        json::Field("workflow_id", &R::workflow_id),
                        json::Field("workflow_version", &R::workflow_version),
                        json::Field("workflow_content_hash", &R::workflow_content_hash),
                        json::Field("provider_policy_hash", &R::provider_policy_hash),
                        json::Field("base_manifest_revision", &R::base_manifest_revision),
                        json::Field("base_manifest_content_hash", &R::base_manifest_content_hash),
                        json::Field("applied_manifest_revision", &R::applied_manifest_revision),
                        json::Field("applied_manifest_content_hash", &R::applied_manifest_content_hash),
                        json::Field("authoritative_anchor_node_ids", &R::authoritative_anchor_node_ids),
                        json::Field("invalidated_node_ids", &R::invalidated_node_ids),
                        json::Field("applied_at", &R::applied_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoChangeApplicationEvidence);

// The status decides which evidence must be present. A proposed request may not carry application
// evidence, an applied one must, and a confirmed one needs confirmation evidence only if
// requires_confirmation is set.
struct VideoChangeRequest {
  std::string schema{}, change_request_id{}, manifest_id{};
  int64_t base_manifest_revision = 0;
  std::string user_intent{}, status{};
  // At least one path is needed. A path starts with a manifest section name and may go on with
  // dotted parts or end in a wildcard: "visual_language.*" and "story_and_shots.shots.3" are
  // valid, "brand.*", "shots[0]" style indexes and a bare ".*" are not.
  VideoStrings allowed_changes{};
  // These lists may be empty, but a blank entry in target_artifact_refs or a malformed id in
  // candidate_invalidations, such as "node/2", is an error.
  std::vector<std::string> preserve_constraints{}, target_artifact_refs{}, proposed_affected_nodes{},
      candidate_invalidations{};
  // When false, the request can be confirmed without any evidence of who agreed.
  bool requires_confirmation = false;
  std::optional<ProductionApprovalEvidence> confirmation_evidence{};
  std::optional<VideoChangeApplicationEvidence> application_evidence{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoChangeRequest;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("change_request_id", &R::change_request_id),
                        json::Field("manifest_id", &R::manifest_id),
                        json::Field("base_manifest_revision", &R::base_manifest_revision),
                        json::Field("user_intent", &R::user_intent), json::Field("status", &R::status),
                        json::Field("allowed_changes", &R::allowed_changes),
                        json::Field("preserve_constraints", &R::preserve_constraints, omit),
                        json::Field("target_artifact_refs", &R::target_artifact_refs, omit),
                        json::Field("proposed_affected_nodes", &R::proposed_affected_nodes, omit),
                        json::Field("candidate_invalidations", &R::candidate_invalidations, omit),
                        json::Field("requires_confirmation", &R::requires_confirmation),
                        json::Field("confirmation_evidence", &R::confirmation_evidence, omit),
                        json::Field("application_evidence", &R::application_evidence, omit),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoChangeRequest);

// One finding of a review. The severity comes from a fixed set: "warning" is accepted and "minor"
// is refused, with the deviation's code at the end of the error.
struct GovernanceDeviation {
  std::string code{}, severity{}, description{}, constraint{};
  std::vector<std::string> artifact_refs{}, evidence_refs{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = GovernanceDeviation;
    return json::Fields(json::Field("code", &R::code), json::Field("severity", &R::severity),
                        json::Field("description", &R::description),
                        json::Field("constraint", &R::constraint, json::kOmitEmpty),
                        json::Field("artifact_refs", &R::artifact_refs, json::kOmitEmpty),
                        json::Field("evidence_refs", &R::evidence_refs, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(GovernanceDeviation);

// The decision must agree with the findings: a "pass" may not list required changes, and a
// "revise" with neither deviations nor required changes is refused.
struct VideoGovernanceReview {
  std::string schema{}, review_id{}, stage{}, decision{}, summary{}, manifest_id{};
  int64_t manifest_revision = 0;
  std::vector<std::string> evaluated_artifact_refs{}, satisfied_constraints{};
  std::vector<GovernanceDeviation> deviations{};
  std::vector<std::string> required_changes{}, proposed_affected_nodes{}, preserve_constraints{},
      evidence_refs{};
  // At most 1, with 1 itself allowed; 1.01 is rejected.
  double confidence = 0;
  base::Timestamp reviewed_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoGovernanceReview;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("review_id", &R::review_id),
               json::Field("stage", &R::stage), json::Field("decision", &R::decision),
               json::Field("summary", &R::summary, omit), json::Field("manifest_id", &R::manifest_id),
               json::Field("manifest_revision", &R::manifest_revision),
               json::Field("evaluated_artifact_refs", &R::evaluated_artifact_refs, omit),
               json::Field("satisfied_constraints", &R::satisfied_constraints, omit),
               json::Field("deviations", &R::deviations, omit),
               json::Field("required_changes", &R::required_changes, omit),
               json::Field("proposed_affected_nodes", &R::proposed_affected_nodes, omit),
               json::Field("preserve_constraints", &R::preserve_constraints, omit),
               json::Field("evidence_refs", &R::evidence_refs, omit),
               json::Field("confidence", &R::confidence), json::Field("reviewed_at", &R::reviewed_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoGovernanceReview);

// The standard seal; nothing is reordered (drift and decisions are hashed as stored).
[[nodiscard]] base::Result<VideoProductionManifest> SealVideoProductionManifest(
    const VideoProductionManifest& manifest);
// Reports one error code, that of the first rule broken, so the order of the checks is visible to
// callers. Some codes end in a colon and the offending name. Section contents are searched at any
// depth for routing keys, after trimming and lower-casing: " Endpoint " inside an array element is
// reported as "endpoint".
[[nodiscard]] base::Status ValidateVideoProductionManifest(const VideoProductionManifest& manifest);
// The requested sections (trimmed names, each once) as deep copies; an absent section is null.
[[nodiscard]] base::Result<VideoProductionManifestSlice> SliceVideoProductionManifest(
    const VideoProductionManifest& manifest, const std::vector<std::string>& sections);

// Looks at the request alone. No manifest is passed in, so whether manifest_id and
// base_manifest_revision match a real manifest is left to the caller.
[[nodiscard]] base::Status ValidateVideoChangeRequest(const VideoChangeRequest& request);

// Checks only the review's own consistency. Matching it to a manifest and a stage takes the
// decoding function below, which has both at hand.
[[nodiscard]] base::Status ValidateVideoGovernanceReview(const VideoGovernanceReview& review);
// A node's output read strictly as a review of this manifest at the expected stage.
[[nodiscard]] base::Result<VideoGovernanceReview> DecodeAndValidateVideoGovernanceReview(
    const base::json::Object& output, const VideoProductionManifest& manifest,
    std::string_view expected_stage);

}  // namespace workflow
