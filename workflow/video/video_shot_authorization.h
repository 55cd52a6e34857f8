// Per-shot authorisations from the cloud and the receipt of candidate selection: the
// candidate-set authorisation (how many alternatives, one to four, and the selection
// policy), the generation authorisation that embeds the shot's execution manifest and the
// creative brief sections of the shot, and the receipt naming the chosen candidate.
//   auto st = workflow::ValidateVideoShotGenerationAuthorization(auth);   // sorts its manifest
//   auto ok = workflow::ValidateVideoShotCandidateSelectionReceipt(receipt, auth.candidate_set,
//                                                                  auth.shot_manifest);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "workflow/video/video_creative_promise.h"
#include "workflow/video/video_shot_execution_manifest.h"

namespace workflow {

// The two versions differ in the budget policy pin, which v2 requires and v1 leaves optional.
inline constexpr std::string_view kVideoShotCandidateSetAuthorizationSchemaV1 =
    "tessiva.video_shot_candidate_set_authorization.v1";
inline constexpr std::string_view kVideoShotCandidateSetAuthorizationSchemaV2 =
    "tessiva.video_shot_candidate_set_authorization.v2";
// This version decides the hash form, record JSON for v2 and canonical JSON for v3. It is
// independent of the manifest's version: a v3 authorisation may embed a v1, v2 or v3 manifest.
inline constexpr std::string_view kVideoShotGenerationAuthorizationSchemaV2 =
    "tessiva.video_shot_generation_authorization.v2";
inline constexpr std::string_view kVideoShotGenerationAuthorizationSchemaV3 =
    "tessiva.video_shot_generation_authorization.v3";
// The receipt check compares this text exactly, without trimming.
inline constexpr std::string_view kVideoShotCandidateSelectionReceiptSchema =
    "tessiva.video_shot_candidate_selection_receipt.v1";
// Also compared exactly, so a receipt whose policy ends in ".v2" is refused.
inline constexpr std::string_view kVideoShotCandidateSelectionPolicy =
    "deterministic_evidence_lexicographic.v1";

// States how many candidates may be made for one manifest, which it names by content hash. Seal
// the manifest first, since a later change to it gives a new hash and leaves this set pointing at
// the old one.
struct VideoShotCandidateSetAuthorization {
  std::string schema{}, candidate_set_id{}, shot_manifest_content_hash{}, policy_code{}, budget_policy_id{};
  // Zero means that no version is pinned; a v2 set needs a positive one.
  int64_t budget_policy_version = 0;
  std::string budget_policy_content_hash{};
  // From 1 to 4. It also fixes the valid candidate indexes, 1 up to this number, and the length of
  // the receipt's comparison list.
  int64_t authorized_count = 0;
  // Follows from authorized_count and must be true exactly when that is above 1.
  bool selection_required = false;
  // Covers the other fields and also feeds VideoShotCandidateID, so resealing after an edit gives
  // the candidates new identifiers.
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotCandidateSetAuthorization;
    // Leaves the budget members out of the JSON when they are empty, so a v1 set without a budget
    // hashes as though the members did not exist.
    constexpr auto omit = json::kOmitEmpty;
    // The content hash is taken over this JSON. Renaming a member, or changing when it is omitted,
    // changes the hash and makes records sealed earlier fail their check.
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("candidate_set_id", &R::candidate_set_id),
                        json::Field("shot_manifest_content_hash", &R::shot_manifest_content_hash),
                        json::Field("policy_code", &R::policy_code),
                        json::Field("budget_policy_id", &R::budget_policy_id, omit),
                        json::Field("budget_policy_version", &R::budget_policy_version, omit),
                        json::Field("budget_policy_content_hash", &R::budget_policy_content_hash, omit),
                        json::Field("authorized_count", &R::authorized_count),
                        json::Field("selection_required", &R::selection_required),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
// Pairs with a BASE_JSON_RECORD_CODEC_DEFINE line in video_shot_authorization_json.cpp; a new
// record needs both.
BASE_JSON_RECORD_CODEC(VideoShotCandidateSetAuthorization);

// Built from the inside out: seal the manifest, make and seal the candidate set for it, copy that
// set into story_and_shots, then seal the whole. Changing an inner part means repeating each later
// step.
struct VideoShotGenerationAuthorization {
  // The storyboard and director hashes are also held by the manifest, and the two places must
  // agree. The other two hashes are checked for form only.
  std::string schema{}, authorization_id{}, production_context_content_hash{}, production_plan_content_hash{},
      storyboard_plan_content_hash{}, director_decision_content_hash{};
  // Held by value and put in canonical order by the check, which is why that check takes the
  // authorisation by mutable reference.
  VideoShotExecutionManifest shot_manifest{};
  // The manifest's sections as copied: absent (null) and empty ({}) stay apart.
  base::json::Nullable<base::json::Object> creative_intent{}, audience_and_goal{}, truth_and_evidence{},
      visual_language{}, story_and_shots{}, delivery_constraints{};
  // No rule tests these entries, but the seal covers them.
  VideoStrings forbidden_drift{};
  // Must carry the same content_hash as the "candidate_set" member of story_and_shots.
  VideoShotCandidateSetAuthorization candidate_set{};
  // Covers the nested manifest, sections and candidate set too, so it has to be computed last.
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotGenerationAuthorization;
    // No member here is omitted when empty, so an absent section and an empty one give different
    // JSON and therefore different hashes.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("authorization_id", &R::authorization_id),
               json::Field("production_context_content_hash", &R::production_context_content_hash),
               json::Field("production_plan_content_hash", &R::production_plan_content_hash),
               json::Field("storyboard_plan_content_hash", &R::storyboard_plan_content_hash),
               json::Field("director_decision_content_hash", &R::director_decision_content_hash),
               json::Field("shot_manifest", &R::shot_manifest),
               json::Field("creative_intent", &R::creative_intent),
               json::Field("audience_and_goal", &R::audience_and_goal),
               json::Field("truth_and_evidence", &R::truth_and_evidence),
               json::Field("visual_language", &R::visual_language),
               json::Field("story_and_shots", &R::story_and_shots),
               json::Field("delivery_constraints", &R::delivery_constraints),
               json::Field("forbidden_drift", &R::forbidden_drift),
               json::Field("candidate_set", &R::candidate_set), json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotGenerationAuthorization);

// The evidence the selection rule ranks one candidate on.
struct VideoShotCandidateComparisonRecord {
  // Expected to come from VideoShotCandidateID with the set's hash and the index below; the
  // receipt check does this derivation for the selected candidate.
  std::string candidate_id{};
  // Counts from 1, as in the receipt, so the default 0 names no candidate.
  int64_t candidate_index = 0;
  bool eligible = false;
  // Left out of the JSON when empty, as for an eligible candidate that has no reason to give.
  std::string hard_gate_reason{};
  int64_t evidence_findings = 0;
  // Plain doubles with no range enforced here. Their JSON text is part of the receipt's hash, so
  // rounding a value after sealing breaks the receipt.
  double identity_similarity = 0, bad_frame_ratio = 0, freeze_ratio = 0, motion_jerk_ratio = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotCandidateComparisonRecord;
    return json::Fields(json::Field("candidate_id", &R::candidate_id),
                        json::Field("candidate_index", &R::candidate_index),
                        json::Field("eligible", &R::eligible),
                        json::Field("hard_gate_reason", &R::hard_gate_reason, json::kOmitEmpty),
                        json::Field("evidence_findings", &R::evidence_findings),
                        json::Field("identity_similarity", &R::identity_similarity),
                        json::Field("bad_frame_ratio", &R::bad_frame_ratio),
                        json::Field("freeze_ratio", &R::freeze_ratio),
                        json::Field("motion_jerk_ratio", &R::motion_jerk_ratio))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotCandidateComparisonRecord);

// Ties the chosen video to one candidate of one set and one manifest, each named by hash. It holds
// no copy of either, so checking it needs both at hand.
struct VideoShotCandidateSelectionReceipt {
  std::string schema{}, candidate_set_id{}, candidate_set_content_hash{}, shot_manifest_content_hash{},
      policy_code{}, selected_candidate_id{};
  // Must lie between 1 and the set's authorized_count. The default 0 is outside, so a receipt that
  // never had a choice filled in is refused.
  int64_t selected_candidate_index = 0;
  // The video needs a non-blank reference and a well-formed hash. The tail frame pair may stay
  // empty.
  std::string video_artifact_ref{}, video_content_hash{}, tail_frame_artifact_ref{},
      tail_frame_content_hash{};
  // Its length must equal the set's authorized_count, ineligible candidates included: a set of 3
  // needs 3 records even if one was ruled out.
  VideoList<VideoShotCandidateComparisonRecord> comparisons{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotCandidateSelectionReceipt;
    // The tail frame members are written even when empty, unlike in VideoShotCandidateReview, so
    // the hash covers them as empty strings.
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("candidate_set_id", &R::candidate_set_id),
               json::Field("candidate_set_content_hash", &R::candidate_set_content_hash),
               json::Field("shot_manifest_content_hash", &R::shot_manifest_content_hash),
               json::Field("policy_code", &R::policy_code),
               json::Field("selected_candidate_id", &R::selected_candidate_id),
               json::Field("selected_candidate_index", &R::selected_candidate_index),
               json::Field("video_artifact_ref", &R::video_artifact_ref),
               json::Field("video_content_hash", &R::video_content_hash),
               json::Field("tail_frame_artifact_ref", &R::tail_frame_artifact_ref),
               json::Field("tail_frame_content_hash", &R::tail_frame_content_hash),
               json::Field("comparisons", &R::comparisons), json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotCandidateSelectionReceipt);

// One generated candidate's review, as the generation workflow returns it and the
// selection workflow receives it; carried, not checked here.
struct VideoShotCandidateReview {
  // The record has no schema and no content_hash, so the sealing used for the other records does
  // not apply to it.
  std::string status{}, shot_manifest_id{}, candidate_set_id{}, candidate_set_content_hash{}, candidate_id{};
  int64_t candidate_index = 0, candidate_count = 0;
  std::string video_artifact_ref{}, video_content_hash{}, tail_frame_artifact_ref{},
      tail_frame_content_hash{};
  // Free-form JSON, one object for each kind of review. Unlike the sections of the authorisation
  // these are not nullable, and an empty one is left out of the JSON, so empty and absent look the
  // same to a reader.
  base::json::Object contract_trace_review{}, media_review{}, performance_change_review{}, visual_review{},
      motion_review{}, identity_review{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoShotCandidateReview;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("status", &R::status),
                        json::Field("shot_manifest_id", &R::shot_manifest_id),
                        json::Field("candidate_set_id", &R::candidate_set_id),
                        json::Field("candidate_set_content_hash", &R::candidate_set_content_hash),
                        json::Field("candidate_id", &R::candidate_id),
                        json::Field("candidate_index", &R::candidate_index),
                        json::Field("candidate_count", &R::candidate_count),
                        json::Field("video_artifact_ref", &R::video_artifact_ref),
                        json::Field("video_content_hash", &R::video_content_hash),
                        json::Field("tail_frame_artifact_ref", &R::tail_frame_artifact_ref, omit),
                        json::Field("tail_frame_content_hash", &R::tail_frame_content_hash, omit),
                        json::Field("contract_trace_review", &R::contract_trace_review, omit),
                        json::Field("media_review", &R::media_review, omit),
                        json::Field("performance_change_review", &R::performance_change_review, omit),
                        json::Field("visual_review", &R::visual_review, omit),
                        json::Field("motion_review", &R::motion_review, omit),
                        json::Field("identity_review", &R::identity_review, omit))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoShotCandidateReview);

// "video.shot.candidate." and the hex of the first 12 bytes of SHA-256("<hash>:<index>").
std::string VideoShotCandidateID(std::string_view candidate_set_content_hash, int64_t candidate_index);

// Returns a sealed copy and leaves the argument alone. Sealing applies none of the field rules, so
// a set with count 0 can be sealed and is refused only by the validator.
[[nodiscard]] base::Result<VideoShotCandidateSetAuthorization> SealVideoShotCandidateSetAuthorization(
    const VideoShotCandidateSetAuthorization& set);
// Canonical JSON for the v3 schema, the record form otherwise; the embedded manifest is
// hashed in the order it has (the manifest check puts it in canonical order first).
[[nodiscard]] base::Result<VideoShotGenerationAuthorization> SealVideoShotGenerationAuthorization(
    const VideoShotGenerationAuthorization& authorization);
// Call it once the comparisons and tail frame fields are filled in, since a later change to them
// no longer matches the hash.
[[nodiscard]] base::Result<VideoShotCandidateSelectionReceipt> SealVideoShotCandidateSelectionReceipt(
    const VideoShotCandidateSelectionReceipt& receipt);

// Compares against the manifest's stored content_hash and does not check the manifest itself.
[[nodiscard]] base::Status ValidateVideoShotCandidateSetAuthorization(
    const VideoShotCandidateSetAuthorization& set, const VideoShotExecutionManifest& manifest);
// Checks the embedded manifest, which leaves its lists in canonical order.
[[nodiscard]] base::Status ValidateVideoShotGenerationAuthorization(
    VideoShotGenerationAuthorization& authorization);
// The selected index must name one of the authorised candidates.
[[nodiscard]] base::Status ValidateVideoShotCandidateSelectionReceipt(
    const VideoShotCandidateSelectionReceipt& receipt, const VideoShotCandidateSetAuthorization& set,
    const VideoShotExecutionManifest& manifest);
// A committed, sealed creative promise set, checked on its own.
[[nodiscard]] base::Status ValidateSealedVideoCreativePromiseSet(const VideoCreativePromiseSet& set);

}  // namespace workflow
