/*
 * Seals the records that authorise a shot's generation and checks them before use. A check goes
 * from field shape to agreement between records, then seals a copy again and compares hashes, so
 * the first failing rule decides the error code. The generation check drives the nested ones: the
 * candidate set against the embedded manifest, the set's copy in the story section, the manifest
 * itself and, for a v2 manifest, the promise set. The receipt check stands apart and takes its set
 * and manifest as given, so the authorisation holding them has to be checked first.
 */
#include "workflow/video/video_shot_authorization.h"

#include <algorithm>
#include <set>

#include "base/crypto.h"
#include "base/text.h"

namespace workflow {
namespace {

// The accessor tells SealContentHash which field holds the hash. The hash covers the record with
// that field empty, since a value cannot contain its own digest.
const ContentHashRule<VideoShotCandidateSetAuthorization> kSetHash{
    .hash = [](VideoShotCandidateSetAuthorization& s) -> std::string& { return s.content_hash; }};
const ContentHashRule<VideoShotGenerationAuthorization> kAuthorizationHash{
    .hash = [](VideoShotGenerationAuthorization& a) -> std::string& { return a.content_hash; }};
// The same values hash differently as canonical JSON and as the plain record form, so the schema
// picks one rule and a hash made with the other is refused.
const ContentHashRule<VideoShotGenerationAuthorization> kAuthorizationCanonicalHash{
    .hash = [](VideoShotGenerationAuthorization& a) -> std::string& { return a.content_hash; },
    .form = HashForm::kCanonicalJSON};
const ContentHashRule<VideoShotCandidateSelectionReceipt> kReceiptHash{
    .hash = [](VideoShotCandidateSelectionReceipt& r) -> std::string& { return r.content_hash; }};

// A member of a brief section, read as a record by way of its JSON.
template <class T>
base::Status ReadMember(const base::json::Object& section, std::string_view key, T& out) {
  // Absence and a failed conversion both come back as an error; the callers replace it with a code
  // that names their own section.
  const base::json::Value* raw = section.Find(key);
  if (!raw) return base::Fail("member_absent");
  return base::json::FromValue(*raw, out, base::json::Members::kLenient);
}

}  // namespace

std::string VideoShotCandidateID(std::string_view candidate_set_content_hash, int64_t candidate_index) {
  // The index is hashed as decimal text, so index 3 hashes the set's hash followed by ":3". Any
  // change to the set changes its hash and with it the identifiers of its candidates.
  const std::string digest =
      base::Sha256(std::string(candidate_set_content_hash) + ":" + std::to_string(candidate_index));
  // The cut is made on raw digest bytes before encoding: 12 bytes give 24 hex digits.
  return "video.shot.candidate." + base::HexEncode(std::string_view(digest).substr(0, 12));
}

base::Result<VideoShotCandidateSetAuthorization> SealVideoShotCandidateSetAuthorization(
    const VideoShotCandidateSetAuthorization& set) {
  return SealContentHash(set, kSetHash);
}

base::Result<VideoShotGenerationAuthorization> SealVideoShotGenerationAuthorization(
    const VideoShotGenerationAuthorization& a) {
  return SealContentHash(a, a.schema == kVideoShotGenerationAuthorizationSchemaV3
                                ? kAuthorizationCanonicalHash
                                : kAuthorizationHash);
}

base::Result<VideoShotCandidateSelectionReceipt> SealVideoShotCandidateSelectionReceipt(
    const VideoShotCandidateSelectionReceipt& receipt) {
  return SealContentHash(receipt, kReceiptHash);
}

base::Status ValidateVideoShotCandidateSetAuthorization(const VideoShotCandidateSetAuthorization& s,
                                                        const VideoShotExecutionManifest& manifest) {
  // The selection flag has to agree with the count: 1 needs false, while 2, 3 and 4 need true. The
  // policy code is not tied to the count. Of the manifest only the stored hash is read here.
  if (!InVocabularyTrimmed(s.schema, {kVideoShotCandidateSetAuthorizationSchemaV1,
                                      kVideoShotCandidateSetAuthorizationSchemaV2}) ||
      !ValidVideoProductionID(s.candidate_set_id) || s.shot_manifest_content_hash != manifest.content_hash ||
      !InVocabularyTrimmed(s.policy_code,
                           {"candidate.single_review.v1", "candidate.compare_then_accept.v1"}) ||
      s.authorized_count < 1 || s.authorized_count > 4 || s.selection_required != (s.authorized_count > 1) ||
      !ValidSHA256Ref(s.content_hash))
    return base::Fail("video_shot_candidate_set_authorization_invalid");
  // A v2 set must pin the budget policy by identifier, positive version and hash. A v1 set may
  // leave these empty; if they are filled in, they still count towards its hash.
  if (s.schema == kVideoShotCandidateSetAuthorizationSchemaV2 &&
      (!ValidVideoProductionID(s.budget_policy_id) || s.budget_policy_version <= 0 ||
       !ValidSHA256Ref(s.budget_policy_content_hash)))
    return base::Fail("video_shot_candidate_budget_policy_pin_invalid");
  // The input stays as it is, because the seal is made on a copy. This last step catches an edit
  // that is still well formed, such as another valid candidate_set_id.
  auto sealed = SealVideoShotCandidateSetAuthorization(s);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != s.content_hash)
    return base::Fail("video_shot_candidate_set_authorization_hash_mismatch");
  return base::Ok();
}

base::Status ValidateVideoShotGenerationAuthorization(VideoShotGenerationAuthorization& a) {
  // All six sections need content. The forbidden_drift list is not among them and may be empty.
  const bool sections = !a.creative_intent.empty() && !a.audience_and_goal.empty() &&
                        !a.truth_and_evidence.empty() && !a.visual_language.empty() &&
                        !a.story_and_shots.empty() && !a.delivery_constraints.empty();
  if (!InVocabularyTrimmed(
          a.schema, {kVideoShotGenerationAuthorizationSchemaV2, kVideoShotGenerationAuthorizationSchemaV3}) ||
      !ValidVideoProductionID(a.authorization_id) || !ValidSHA256Ref(a.production_context_content_hash) ||
      !ValidSHA256Ref(a.production_plan_content_hash) || !ValidSHA256Ref(a.storyboard_plan_content_hash) ||
      !ValidSHA256Ref(a.director_decision_content_hash) || !ValidSHA256Ref(a.content_hash) || !sections)
    return base::Fail("video_shot_generation_authorization_invalid");
  // This runs before the manifest's own check, so a set made for another manifest is reported
  // ahead of a fault inside the manifest.
  if (auto st = ValidateVideoShotCandidateSetAuthorization(a.candidate_set, a.shot_manifest); !st) return st;
  // The set is stored twice, as a typed field and inside the story section. An absent, unreadable
  // or outdated copy gives the same code.
  VideoShotCandidateSetAuthorization projected;
  if (auto st = ReadMember(a.story_and_shots, "candidate_set", projected);
      !st || projected.content_hash != a.candidate_set.content_hash)
    return base::Fail("video_shot_generation_candidate_set_projection_invalid");
  // This must come before the seal below, because it may reorder the manifest's lists and the seal
  // hashes them in the order they have.
  if (auto st = ValidateVideoShotExecutionManifest(a.shot_manifest); !st) return st;
  if (a.shot_manifest.storyboard_plan_content_hash != a.storyboard_plan_content_hash ||
      a.shot_manifest.director_decision_content_hash != a.director_decision_content_hash)
    return base::Fail("video_shot_generation_authorization_manifest_mismatch");
  // Only a v2 manifest brings these two demands; v1 and v3 manifests skip the block.
  if (a.shot_manifest.schema == kVideoShotExecutionManifestSchemaV2) {
    VideoCreativePromiseSet promises;
    // The promise set must be readable, valid by itself and the very one the manifest names by
    // hash, tested in that order.
    if (auto st = ReadMember(a.story_and_shots, "creative_promise_set", promises);
        !st || !ValidateSealedVideoCreativePromiseSet(promises) ||
        promises.content_hash != a.shot_manifest.creative_promise_set_content_hash)
      return base::Fail("video_shot_generation_authorization_promise_set_invalid");
    // A key that holds null counts as missing, while an empty object is enough to pass.
    const base::json::Value* choreography = a.story_and_shots.Find("performance_choreography");
    if (!choreography || choreography->IsNull())
      return base::Fail("video_shot_generation_authorization_choreography_missing");
  }
  auto sealed = SealVideoShotGenerationAuthorization(a);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != a.content_hash)
    return base::Fail("video_shot_generation_authorization_content_hash_mismatch");
  return base::Ok();
}

base::Status ValidateVideoShotCandidateSelectionReceipt(const VideoShotCandidateSelectionReceipt& r,
                                                        const VideoShotCandidateSetAuthorization& set,
                                                        const VideoShotExecutionManifest& manifest) {
  // An index outside the authorised candidates names none of them, whatever its identifier says.
  const bool index_in_range =
      r.selected_candidate_index >= 1 && r.selected_candidate_index <= set.authorized_count;
  // The identifier is derived again from the set's hash and the index, so moving the index from 1
  // to 2 while keeping the identifier of 1 fails. The tail frame fields are not tested here, so a
  // receipt without them passes, but the hash covers them.
  if (r.schema != kVideoShotCandidateSelectionReceiptSchema || r.candidate_set_id != set.candidate_set_id ||
      r.candidate_set_content_hash != set.content_hash ||
      r.shot_manifest_content_hash != manifest.content_hash ||
      r.policy_code != kVideoShotCandidateSelectionPolicy || !index_in_range ||
      r.selected_candidate_id != VideoShotCandidateID(set.content_hash, r.selected_candidate_index) ||
      base::IsBlank(r.video_artifact_ref) || !ValidSHA256Ref(r.video_content_hash) ||
      !ValidSHA256Ref(r.content_hash) ||
      Items(r.comparisons).size() != static_cast<size_t>(set.authorized_count))
    return base::Fail("video_shot_candidate_selection_receipt_invalid");
  auto sealed = SealVideoShotCandidateSelectionReceipt(r);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != r.content_hash)
    return base::Fail("video_shot_candidate_selection_receipt_hash_mismatch");
  return base::Ok();
}

base::Status ValidateSealedVideoCreativePromiseSet(const VideoCreativePromiseSet& s) {
  const std::vector<std::string>& domains = VideoCreativePromiseDomains();
  std::set<std::string, std::less<>> seen;
  // Equal length, known names and no repeats together mean that each domain appears exactly once.
  // With twelve domains, eleven entries fail on length, and twelve with one repeated fail on the
  // insert.
  bool one_per_domain = Items(s.domain_applicability).size() == domains.size();
  for (const auto& a : Items(s.domain_applicability)) {
    one_per_domain = one_per_domain && std::ranges::find(domains, a.domain) != domains.end() &&
                     seen.insert(a.domain).second;
  }
  // The negated comparison refuses zero and negative durations and would also refuse a NaN, which
  // "<= 0" would let through.
  if (s.schema != kVideoCreativePromiseSetSchema || !ValidVideoProductionID(s.promise_set_id) ||
      !ValidVideoProductionID(s.director_decision_id) || !ValidSHA256Ref(s.director_decision_content_hash) ||
      !ValidSHA256Ref(s.production_focus_content_hash) ||
      !ValidSHA256Ref(s.source_mode_selection_content_hash) || !(s.target_duration_seconds > 0) ||
      !one_per_domain || Items(s.promises).empty() || s.status != "committed" || s.created_at.IsZero() ||
      !ValidSHA256Ref(s.content_hash))
    return base::Fail("video_creative_promise_set_invalid");
  auto sealed = SealVideoCreativePromiseSet(s);
  if (!sealed) return std::unexpected(sealed.error());
  if (sealed->content_hash != s.content_hash) return base::Fail("video_creative_promise_set_hash_mismatch");
  return base::Ok();
}

}  // namespace workflow
