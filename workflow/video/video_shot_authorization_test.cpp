/*
 * Tests the sealing and checking of shot authorisations and receipts by starting from a valid
 * record, breaking one thing and comparing the error code. The helpers build records from the
 * inside out, manifest, then candidate set, then authorisation, because each outer record stores
 * the hash of the inner one. Edited records are normally sealed again before the check, so that a
 * rule and not a stale hash decides the outcome. The tampering cases skip that step on purpose to
 * reach the hash comparison.
 */
#include "workflow/video/video_shot_authorization.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "workflow/video/video_shot_test_fixture.h"
#include "workflow/video/video_storyboard_test_fixture.h"

namespace workflow {
namespace {

using shotfix::Hash;
using Strings = std::vector<std::string>;
using Set = VideoShotCandidateSetAuthorization;
using Auth = VideoShotGenerationAuthorization;
using Receipt = VideoShotCandidateSelectionReceipt;
// These are versions of the manifest schema, chosen separately from the version of the
// authorisation that embeds it.
constexpr std::string_view kV1 = kVideoShotExecutionManifestSchemaV1;
constexpr std::string_view kV2 = kVideoShotExecutionManifestSchemaV2;
constexpr std::string_view kV3 = kVideoShotExecutionManifestSchemaV3;

// Success becomes an empty string, so a table row expects "" where the record should pass.
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// One member is enough, since the sections are only required to be non-empty.
base::json::Object Section(std::string key, base::json::Value value) {
  base::json::Object o;
  o.Set(std::move(key), std::move(value));
  return o;
}

// The manifest must already be sealed, because its content_hash is copied here. The default count
// of 2 gives a set that requires selection; a count of 1 turns the flag off.
Set CandidateSet(const VideoShotExecutionManifest& m, int64_t count = 2) {
  Set s{.schema = std::string(kVideoShotCandidateSetAuthorizationSchemaV2),
        .candidate_set_id = "candidates.1",
        .shot_manifest_content_hash = m.content_hash,
        .policy_code = "candidate.compare_then_accept.v1",
        .budget_policy_id = "budget.default",
        .budget_policy_version = 1,
        .budget_policy_content_hash = Hash('e'),
        .authorized_count = count,
        .selection_required = count > 1};
  return *SealVideoShotCandidateSetAuthorization(s);
}

// Unsealed: callers edit, then seal with the schema's own form.
Auth UnsealedAuth(std::string_view manifest_schema,
                  std::string_view schema = kVideoShotGenerationAuthorizationSchemaV3) {
  Auth a;
  a.schema = std::string(schema);
  a.authorization_id = "auth.shot.1";
  a.production_context_content_hash = Hash('1');
  a.production_plan_content_hash = Hash('2');
  // Left unsealed for now, because a v2 manifest still has to receive the promise set's hash
  // below.
  a.shot_manifest = shotfix::UnsealedManifest(manifest_schema);
  a.story_and_shots.Set("shot_order", 1);
  // Supplies what the check demands for a v2 manifest alone: a sealed promise set, its hash in the
  // manifest, and a choreography that is not null.
  if (manifest_schema == kV2) {
    const VideoCreativePromiseSet promises = testfix::PlanningContext().creative_promise_set;
    a.shot_manifest.creative_promise_set_content_hash = promises.content_hash;
    a.story_and_shots.Set("creative_promise_set", *base::json::ToValue(promises));
    a.story_and_shots.Set("performance_choreography", base::json::Object{{"plan_id", "choreo.1"}});
  }
  // From here the manifest's hash is fixed. The candidate set below reads it, so the order of
  // these steps matters.
  a.shot_manifest = shotfix::Sealed(a.shot_manifest);
  // Copied from the manifest, so the agreement rule holds until a test changes one side.
  a.storyboard_plan_content_hash = a.shot_manifest.storyboard_plan_content_hash;
  a.director_decision_content_hash = a.shot_manifest.director_decision_content_hash;
  a.creative_intent = Section("thesis", "morning kettle");
  a.audience_and_goal = Section("audience", "home cooks");
  a.truth_and_evidence = Section("claims", base::json::Array{"stainless steel"});
  a.visual_language = Section("palette", "warm");
  a.delivery_constraints = Section("aspect_ratio", "9:16");
  a.forbidden_drift = Strings{"color_shift"};
  a.candidate_set = CandidateSet(a.shot_manifest);
  // The check wants this second copy to carry the same hash as the typed field, so a test that
  // replaces the set has to replace the copy too.
  a.story_and_shots.Set("candidate_set", *base::json::ToValue(a.candidate_set));
  return a;
}

Auth Sealed(const Auth& a) { return *SealVideoShotGenerationAuthorization(a); }

TEST(VideoShotAuthorization, CandidateID) {
  // Derives the identifier independently, from the hash text, a colon and the index in decimal.
  const std::string digest = base::Sha256(Hash('a') + ":3");
  EXPECT_EQ(VideoShotCandidateID(Hash('a'), 3),
            "video.shot.candidate." + base::HexEncode(std::string_view(digest).substr(0, 12)));
  // Twelve bytes of digest make 24 hex digits.
  EXPECT_EQ(VideoShotCandidateID(Hash('a'), 3).size(), std::string("video.shot.candidate.").size() + 24);
  EXPECT_NE(VideoShotCandidateID(Hash('a'), 3), VideoShotCandidateID(Hash('a'), 2));
}

// Each row edits a fresh valid set of two candidates and names the code it should produce.
TEST(VideoShotAuthorization, CandidateSetRules) {
  const VideoShotExecutionManifest m = shotfix::Manifest(kV3);
  struct Case {
    const char* name;
    std::function<void(Set&)> edit;
    const char* code;
  };
  // The row with 5 keeps the selection flag true, so only the upper bound can fail. The row with
  // count 0 clears the flag for the same reason. The leading blank in the single review policy
  // shows that policy codes are compared after trimming.
  const std::vector<Case> cases = {
      {"count 0", [](Set& s) { s.authorized_count = 0, s.selection_required = false; },
       "video_shot_candidate_set_authorization_invalid"},
      {"count 5", [](Set& s) { s.authorized_count = 5; }, "video_shot_candidate_set_authorization_invalid"},
      {"1 with selection", [](Set& s) { s.authorized_count = 1, s.selection_required = true; },
       "video_shot_candidate_set_authorization_invalid"},
      {"3 without selection", [](Set& s) { s.authorized_count = 3, s.selection_required = false; },
       "video_shot_candidate_set_authorization_invalid"},
      {"1 without selection", [](Set& s) { s.authorized_count = 1, s.selection_required = false; }, ""},
      {"4 with selection", [](Set& s) { s.authorized_count = 4; }, ""},
      {"single review with four", [](Set& s) { s.policy_code = " candidate.single_review.v1"; }, ""},
      {"other manifest", [](Set& s) { s.shot_manifest_content_hash = Hash('0'); },
       "video_shot_candidate_set_authorization_invalid"},
      {"v2 budget version 0", [](Set& s) { s.budget_policy_version = 0; },
       "video_shot_candidate_budget_policy_pin_invalid"},
      {"v1 with budget", [](Set& s) { s.schema = std::string(kVideoShotCandidateSetAuthorizationSchemaV1); },
       ""},
      {"v1 without budget",
       [](Set& s) {
         s.schema = std::string(kVideoShotCandidateSetAuthorizationSchemaV1);
         // With all three budget fields empty the pin is gone entirely, which v1 accepts and v2
         // would not.
         s.budget_policy_id.clear(), s.budget_policy_version = 0, s.budget_policy_content_hash.clear();
       },
       ""},
  };
  for (const Case& c : cases) {
    Set s = CandidateSet(m);
    c.edit(s);
    // Without this, the rows that expect "" would end in a hash mismatch, since their edits leave
    // the old hash behind.
    s = *SealVideoShotCandidateSetAuthorization(s);
    EXPECT_EQ(CodeOf(ValidateVideoShotCandidateSetAuthorization(s, m)), c.code) << c.name;
  }
  Set tampered = CandidateSet(m);
  // Still a valid identifier, so the field rules pass and only the hash comparison can notice the
  // change.
  tampered.candidate_set_id = "candidates.2";
  EXPECT_EQ(CodeOf(ValidateVideoShotCandidateSetAuthorization(tampered, m)),
            "video_shot_candidate_set_authorization_hash_mismatch");
}

TEST(VideoShotAuthorization, GenerationFirstFailingRule) {
  struct Case {
    const char* name;
    std::string_view manifest;
    std::function<void(Auth&)> edit;
    const char* code;
  };
  // The rows roughly follow the order of the rules in the check, and each edit leaves the earlier
  // rules satisfied so that the named one is the first to fail.
  const std::vector<Case> cases = {
      {"v3 manifest", kV3, [](Auth&) {}, ""},
      {"v1 manifest", kV1, [](Auth&) {}, ""},
      {"v2 manifest", kV2, [](Auth&) {}, ""},
      {"v2 schema", kV3, [](Auth& a) { a.schema = std::string(kVideoShotGenerationAuthorizationSchemaV2); },
       ""},
      {"schema", kV3, [](Auth& a) { a.schema = "tessiva.video_shot_generation_authorization.v1"; },
       "video_shot_generation_authorization_invalid"},
      {"empty section", kV3, [](Auth& a) { a.truth_and_evidence.clear(); },
       "video_shot_generation_authorization_invalid"},
      {"context hash", kV3, [](Auth& a) { a.production_context_content_hash = "x"; },
       "video_shot_generation_authorization_invalid"},
      {"candidate set", kV3, [](Auth& a) { a.candidate_set.authorized_count = 9; },
       "video_shot_candidate_set_authorization_invalid"},
      {"no projection", kV3, [](Auth& a) { a.story_and_shots.Erase("candidate_set"); },
       "video_shot_generation_candidate_set_projection_invalid"},
      {"stale projection", kV3,
       [](Auth& a) { a.story_and_shots.Find("candidate_set")->AsObject().Set("content_hash", Hash('0')); },
       "video_shot_generation_candidate_set_projection_invalid"},
      {"invalid manifest", kV3,
       [](Auth& a) {
         // Order 0 breaks the manifest itself. Its hash changes when it is sealed again, so the
         // candidate set and its copy must be rebuilt; otherwise the set's check, which runs
         // earlier, would report the wrong manifest first.
         a.shot_manifest.order = 0;
         a.shot_manifest = shotfix::Sealed(a.shot_manifest);
         a.candidate_set = CandidateSet(a.shot_manifest);
         a.story_and_shots.Set("candidate_set", *base::json::ToValue(a.candidate_set));
       },
       "video_shot_execution_manifest_identity_invalid"},
      {"storyboard differs", kV3, [](Auth& a) { a.storyboard_plan_content_hash = Hash('9'); },
       "video_shot_generation_authorization_manifest_mismatch"},
      {"v2 promise set missing", kV2, [](Auth& a) { a.story_and_shots.Erase("creative_promise_set"); },
       "video_shot_generation_authorization_promise_set_invalid"},
      {"v2 promise set of 11 domains", kV2,
       [](Auth& a) {
         VideoCreativePromiseSet s = testfix::PlanningContext().creative_promise_set;
         // Drops one of the twelve domains, so the list no longer covers them all.
         s.domain_applicability->pop_back();
         // Sealed again so that the promise set's own hash is right and the missing domain is what
         // its check finds.
         s = *SealVideoCreativePromiseSet(s);
         a.story_and_shots.Set("creative_promise_set", *base::json::ToValue(s));
       },
       "video_shot_generation_authorization_promise_set_invalid"},
      {"v2 choreography null", kV2,
       [](Auth& a) { a.story_and_shots.Set("performance_choreography", nullptr); },
       "video_shot_generation_authorization_choreography_missing"},
      {"v3 needs neither", kV3, [](Auth& a) { a.story_and_shots.Set("performance_choreography", nullptr); },
       ""},
  };
  for (const Case& c : cases) {
    Auth a = UnsealedAuth(c.manifest);
    c.edit(a);
    // Uses the form that fits the edited schema, so a row that switches to v2 gets the record
    // hash. Sealing happens before the check orders the manifest's lists, so passing rows rely on
    // the fixture having them in canonical order already.
    a = Sealed(a);
    EXPECT_EQ(CodeOf(ValidateVideoShotGenerationAuthorization(a)), c.code) << c.name;
  }
}

// Covers both schema versions with the same content, so the form of the JSON is what separates the
// expected hashes.
TEST(VideoShotAuthorization, GenerationSealFollowsTheSchema) {
  for (auto schema : {kVideoShotGenerationAuthorizationSchemaV2, kVideoShotGenerationAuthorizationSchemaV3}) {
    Auth a = Sealed(UnsealedAuth(kV3, schema));
    Auth copy = a;
    // The stored hash is taken with this field empty, so it has to be cleared before the bytes are
    // encoded by hand.
    copy.content_hash.clear();
    const std::string record = ContentHashOfBytes(*base::json::Encode(copy));
    const std::string canonical = ContentHashOfBytes(*base::json::EncodeCanonical(copy));
    // If both forms gave the same bytes, the comparisons below could not tell which one was used.
    ASSERT_NE(record, canonical);
    const bool v3 = schema == kVideoShotGenerationAuthorizationSchemaV3;
    EXPECT_EQ(a.content_hash, v3 ? canonical : record) << schema;
    // A hash over the other form is refused.
    a.content_hash = v3 ? record : canonical;
    EXPECT_EQ(CodeOf(ValidateVideoShotGenerationAuthorization(a)),
              "video_shot_generation_authorization_content_hash_mismatch")
        << schema;
  }
}

// Builds a sealed receipt for any index, with the identifier derived to match. A caller that then
// changes a field has to seal again or expect a hash mismatch.
Receipt MakeReceipt(const Set& s, const VideoShotExecutionManifest& m, int64_t index) {
  Receipt r{.schema = std::string(kVideoShotCandidateSelectionReceiptSchema),
            .candidate_set_id = s.candidate_set_id,
            .candidate_set_content_hash = s.content_hash,
            .shot_manifest_content_hash = m.content_hash,
            .policy_code = std::string(kVideoShotCandidateSelectionPolicy),
            .selected_candidate_id = VideoShotCandidateID(s.content_hash, index),
            .selected_candidate_index = index,
            .video_artifact_ref = "video.candidate." + std::to_string(index),
            .video_content_hash = Hash('7')};
  // The list starts out absent and must be created before records can be added.
  r.comparisons.emplace();
  // Makes one record for each authorised candidate, counting from 1. Candidate 2 is marked
  // ineligible and given a reason, so the list also holds a candidate that was ruled out.
  for (int64_t i = 1; i <= s.authorized_count; ++i)
    r.comparisons->push_back({.candidate_id = VideoShotCandidateID(s.content_hash, i),
                              .candidate_index = i,
                              .eligible = i != 2,
                              .hard_gate_reason = i == 2 ? "identity_drift" : "",
                              .identity_similarity = 0.9});
  return *SealVideoShotCandidateSelectionReceipt(r);
}

TEST(VideoShotAuthorization, SelectionReceipt) {
  const VideoShotExecutionManifest m = shotfix::Manifest(kV3);
  const Set s = CandidateSet(m, 3);
  // Takes the receipt by value, so sealing does not touch the caller's copy. Passing false keeps
  // the old hash and lets a tampered receipt reach the final comparison.
  auto check = [&](Receipt r, bool reseal = true) {
    if (reseal) r = *SealVideoShotCandidateSelectionReceipt(r);
    return CodeOf(ValidateVideoShotCandidateSelectionReceipt(r, s, m));
  };
  EXPECT_EQ(check(MakeReceipt(s, m, 3)), "");
  // The helper leaves the tail frame fields empty, and the receipt is still accepted.
  Receipt no_tail = MakeReceipt(s, m, 1);
  EXPECT_TRUE(no_tail.tail_frame_artifact_ref.empty());
  EXPECT_EQ(check(no_tail), "");

  Receipt moved = MakeReceipt(s, m, 1);
  // The identifier still belongs to index 1. Index 2 is in range for a set of three, so only the
  // derived identifier reveals the mismatch.
  moved.selected_candidate_index = 2;
  EXPECT_EQ(check(moved), "video_shot_candidate_selection_receipt_invalid");
  // Indexes outside 1..authorized_count name no candidate even with a matching identifier.
  for (int64_t index : {int64_t{0}, int64_t{4}, int64_t{-1}, int64_t{1} << 40}) {
    // For a set of three, 0 and 4 lie just outside either end, -1 is negative and 2 to the power
    // 40 does not fit in 32 bits. The identifier is made to match each time, leaving the range
    // rule as the only one that can fail.
    Receipt outside = MakeReceipt(s, m, 1);
    outside.selected_candidate_index = index;
    outside.selected_candidate_id = VideoShotCandidateID(s.content_hash, index);
    EXPECT_EQ(check(outside), "video_shot_candidate_selection_receipt_invalid") << index;
  }
  Receipt short_list = MakeReceipt(s, m, 1);
  // Leaves two records where the set authorises three.
  short_list.comparisons->pop_back();
  EXPECT_EQ(check(short_list), "video_shot_candidate_selection_receipt_invalid");
  Receipt policy = MakeReceipt(s, m, 1);
  policy.policy_code = "deterministic_evidence_lexicographic.v2";
  EXPECT_EQ(check(policy), "video_shot_candidate_selection_receipt_invalid");
  Receipt tampered = MakeReceipt(s, m, 1);
  // No field rule looks at the tail frame, so only the stale hash gives this change away.
  tampered.tail_frame_artifact_ref = "frame.x";
  EXPECT_EQ(check(tampered, false), "video_shot_candidate_selection_receipt_hash_mismatch");
}

}  // namespace
}  // namespace workflow
