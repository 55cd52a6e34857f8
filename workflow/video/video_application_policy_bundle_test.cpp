/*
 * Checks the policy hash, the rules of each policy and of the bundle, and the reading of a bundle
 * from a definition. Most tests are tables: each row takes a valid fixture, makes a small change
 * and names the expected error code, with an empty code meaning success. Changed policies are
 * normally sealed again before validation, because otherwise a stale hash could hide the rule
 * under test. Rows that test the hash itself, or values that cannot be hashed, switch the
 * resealing off.
 */
#include "workflow/video/video_application_policy_bundle.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_governance_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::ErrorOf;
using testfix::Hash;

// Mutates a valid policy, reseals it unless the case keeps the stored hash, validates.
template <class Policy>
struct PolicyCase {
  const char* name;
  std::function<void(Policy&)> mutate;
  // Empty when the changed policy should still be valid.
  std::string code;
  // Set to false in two situations: the row expects a hash mismatch, or the change makes the
  // record impossible to encode and therefore to seal.
  bool reseal = true;
};

// The seal and validate functions are passed as plain function pointers, so one loop serves all
// six policies and the bundle.
template <class Policy>
void RunPolicyCases(const Policy& valid, const std::vector<PolicyCase<Policy>>& cases,
                    base::Result<Policy> (*seal)(const Policy&), base::Status (*validate)(const Policy&)) {
  for (const auto& c : cases) {
    // A fresh copy for each row, so no row sees the change made by an earlier one.
    Policy p = valid;
    c.mutate(p);
    // The seal result is dereferenced without a check, so a row whose change cannot be encoded has
    // to turn reseal off.
    if (c.reseal) p = *seal(p);
    EXPECT_EQ(CodeOf(validate(p)), c.code) << c.name;
  }
}

// Pins down the exact bytes behind a policy hash, since published policies already carry hashes
// made this way and any change to the preimage would invalidate them.
TEST(VideoApplicationPolicyHash, TopLevelSortedNestedInDeclarationOrder) {
  const VideoStoryboardPlanningPolicy p = testfix::StoryboardPolicy();
  EXPECT_TRUE(ValidateVideoStoryboardPlanningPolicy(p).has_value());

  // The standard seal (declaration order) is not the policy hash.
  VideoStoryboardPlanningPolicy emptied = p;
  emptied.content_hash.clear();
  // Both hashes cover the same members with content_hash emptied; they differ only in member
  // order. This shows that the sorting matters and that the general record hash cannot stand in
  // for the policy hash.
  EXPECT_NE(*HashRecordJSON(emptied), p.content_hash);
  VideoStoryboardPlanningPolicy declared = p;
  declared.content_hash = *HashRecordJSON(emptied);
  EXPECT_EQ(CodeOf(ValidateVideoStoryboardPlanningPolicy(declared)),
            "video_application_policy_hash_mismatch");

  // The preimage: members sorted by name, content_hash "".
  const std::string sorted =
      R"({"content_hash":"","created_at":"2026-08-01T10:00:00Z","duration_quantum_milliseconds":40,)"
      R"("max_editorial_shot_count":12,"max_editorial_shot_seconds":8,"max_target_duration_seconds":60,)"
      R"("min_editorial_shot_seconds":1.5,"min_target_duration_seconds":5,"policy_id":"policy.storyboard",)"
      R"("schema":"tessiva.video_storyboard_planning_policy.v1","status":"published","version":1})";
  // The text above is compared byte for byte through its hash, so it also fixes the number format
  // (8, not 8.0), the time format and the absence of spaces.
  EXPECT_EQ(p.content_hash, ContentHashOfBytes(sorted));

  // Whatever the stored text, the digest is the same.
  VideoStoryboardPlanningPolicy other = p;
  // Blanking content_hash is what lets a stored policy be checked without first clearing the
  // member by hand.
  other.content_hash = "anything";
  EXPECT_EQ(*DigestPolicyValue(other), p.content_hash);

  // Nested records keep their field order: sorting inside the rules changes the hash.
  const VideoPerformancePolicy perf = testfix::PerformancePolicy();
  auto bytes = *j::Encode(perf);
  auto nested_sorted = *j::Canonicalize(bytes);
  // Canonicalizing the whole document sorts inside the rules as well, which the policy hash must
  // not do. The next check hashes the unsorted bytes, so the pair shows that the nested order
  // alone makes the difference.
  EXPECT_NE(*DigestPolicyBytes(nested_sorted), perf.content_hash);
  EXPECT_EQ(*DigestPolicyBytes(bytes), perf.content_hash);
  // Valid JSON, but an array has no members to sort or blank.
  EXPECT_EQ(ErrorOf(DigestPolicyBytes("[1]")), "video_application_policy_hash_invalid");

  VideoStoryboardPlanningPolicy nan = p;
  // NaN has no JSON form, so the digest fails at the encoding step, before any bytes are hashed.
  nan.max_target_duration_seconds = std::nan("");
  EXPECT_EQ(ErrorOf(DigestPolicyValue(nan)), "video_application_policy_hash_invalid");
}

// Each row breaks one rule where possible, so the code it expects points at that rule. Rows with
// an empty code mark the edge of a rule, where the value is still allowed.
TEST(VideoApplicationPolicies, FirstFailingRule) {
  using S = VideoStoryboardPlanningPolicy;
  // "equal durations" raises the minimum to the fixture's maximum of 60, the highest value still
  // allowed. "tampered" lowers the shot count from 12 to 11, which satisfies every range, so only
  // the hash can catch it. The NaN row expects the range code, which shows that the ranges are
  // checked before the hash.
  RunPolicyCases<S>(
      testfix::StoryboardPolicy(),
      {
          {"valid", [](S&) {}, ""},
          {"equal durations", [](S& p) { p.min_target_duration_seconds = 60; }, ""},
          {"zero minimum", [](S& p) { p.min_target_duration_seconds = 0; },
           "video_storyboard_planning_policy_invalid"},
          {"min above max shot", [](S& p) { p.min_editorial_shot_seconds = 9; },
           "video_storyboard_planning_policy_invalid"},
          {"NaN", [](S& p) { p.max_editorial_shot_seconds = std::nan(""); },
           "video_storyboard_planning_policy_invalid", false},
          {"no quantum", [](S& p) { p.duration_quantum_milliseconds = 0; },
           "video_storyboard_planning_policy_invalid"},
          {"status Published", [](S& p) { p.status = "Published"; },
           "video_storyboard_planning_policy_invalid"},
          {"unset time", [](S& p) { p.created_at = {}; }, "video_storyboard_planning_policy_invalid"},
          {"tampered", [](S& p) { p.max_editorial_shot_count = 11; },
           "video_application_policy_hash_mismatch", false},
      },
      SealVideoStoryboardPlanningPolicy, ValidateVideoStoryboardPlanningPolicy);

  using P = VideoPerformancePolicy;
  // Mappings must be unique across the whole policy, not just within a rule, so "orbit" is tried
  // both in two rules and twice in one. The missing list gets the rule code, while faults in the
  // entries get the mapping code.
  RunPolicyCases<P>(testfix::PerformancePolicy(),
                    {
                        {"no rules", [](P& p) { p.rules->clear(); }, "video_performance_policy_invalid"},
                        {"same rule id", [](P& p) { (*p.rules)[1].rule_id = "rule.camera"; },
                         "video_performance_policy_rule_invalid"},
                        {"blank level", [](P& p) { (*p.rules)[1].minimum.level = " "; },
                         "video_performance_policy_rule_invalid"},
                        {"no mappings", [](P& p) { (*p.rules)[0].temporal_mappings = std::nullopt; },
                         "video_performance_policy_rule_invalid"},
                        {"shared mapping", [](P& p) { (*p.rules)[1].temporal_mappings = {{"orbit"}}; },
                         "video_performance_policy_mapping_invalid"},
                        {"repeated in a rule",
                         [](P& p) {
                           (*p.rules)[0].temporal_mappings = {{"orbit", "orbit"}};
                         },
                         "video_performance_policy_mapping_invalid"},
                        {"bad mapping", [](P& p) { (*p.rules)[1].temporal_mappings = {{"-x"}}; },
                         "video_performance_policy_mapping_invalid"},
                    },
                    SealVideoPerformancePolicy, ValidateVideoPerformancePolicy);

  using B = VideoCandidateBudgetPolicy;
  // Returns a mutation that holds its own copies of both counts, so it stays usable after this
  // call ends. The label "2 of 5" reads as default 2, maximum 5.
  auto counts = [](int64_t d, int64_t m) {
    return [d, m](B& p) { p.default_candidate_count = d, p.maximum_candidate_count = m; };
  };
  // "blank authority" is expected to pass: the policy requires a non-empty list but does not look
  // at the text of the entries.
  RunPolicyCases<B>(
      testfix::BudgetPolicy(),
      {
          {"2 of 5", counts(2, 5), "video_candidate_budget_policy_invalid"},
          {"4 of 4", counts(4, 4), ""},
          {"3 of 2", counts(3, 2), "video_candidate_budget_policy_invalid"},
          {"0 of 1", counts(0, 1), "video_candidate_budget_policy_invalid"},
          {"negative retries", [](B& p) { p.automatic_retry_count = -1; },
           "video_candidate_budget_policy_invalid"},
          {"no authorities", [](B& p) { p.escalation_authorities = std::vector<std::string>{}; },
           "video_candidate_budget_policy_invalid"},
          {"blank authority", [](B& p) { p.escalation_authorities = {{" "}}; }, ""},
          {"harness escalates", [](B& p) { p.allow_harness_budget_escalation = true; },
           "video_candidate_budget_policy_harness_authority_forbidden"},
      },
      SealVideoCandidateBudgetPolicy, ValidateVideoCandidateBudgetPolicy);

  using E = VideoParentExecutionPolicy;
  // "loop free" clears the one flag that may be false; clearing any of the three require_ flags
  // fails.
  RunPolicyCases<E>(
      testfix::ParentPolicy(),
      {
          {"loop free", [](E& p) { p.stop_candidate_loop_after_pass = false; }, ""},
          {"no assembly", [](E& p) { p.require_assembly = false; }, "video_parent_execution_policy_invalid"},
          {"no final review", [](E& p) { p.require_final_review = false; },
           "video_parent_execution_policy_invalid"},
          {"no delivery", [](E& p) { p.require_delivery_artifact = false; },
           "video_parent_execution_policy_invalid"},
          {"no duration", [](E& p) { p.max_run_duration_seconds = 0; },
           "video_parent_execution_policy_invalid"},
      },
      SealVideoParentExecutionPolicy, ValidateVideoParentExecutionPolicy);

  using D = VideoDeliveryProfile;
  // The rows follow the dependencies between kind, audio and loudness, so some have to change
  // several members together to reach the rule they aim at.
  RunPolicyCases<D>(
      testfix::DeliveryProfile(),
      {
          {"music without audio", [](D& p) { p.audio_required = false; },
           "video_delivery_profile_audio_required"},
          {"silent, no audio",
           [](D& p) {
             // The kind, the flag and the mode are changed together: audio may be switched off
             // only for the silent kind, and mode "none" is refused while the profile still calls
             // for audio.
             p.delivery_kind = "silent_delivery";
             p.audio_required = false;
             p.audio_mode = "none";
           },
           ""},
          {"silent kind padded needs audio",
           [](D& p) {
             // The trailing space shows that the kind is compared without trimming: the exemption
             // from audio is lost.
             p.delivery_kind = "silent_delivery ";
             p.audio_required = false;
           },
           "video_delivery_profile_audio_required"},
          {"audio mode none", [](D& p) { p.audio_mode = "none"; },
           "video_delivery_profile_audio_mode_invalid"},
          {"unknown kind", [](D& p) { p.delivery_kind = "podcast"; }, "video_delivery_profile_invalid"},
          {"true peak 0", [](D& p) { p.true_peak_max_dbtp = 0; }, "video_delivery_profile_loudness_invalid"},
          {"no loudness check",
           [](D& p) {
             // The same true peak of 0 that fails in the row above passes once loudness validation
             // is off.
             p.require_loudness_validation = false;
             p.true_peak_max_dbtp = 0;
           },
           ""},
          {"no tolerance", [](D& p) { p.max_duration_delta_ms = 0; },
           "video_delivery_profile_duration_tolerance_invalid"},
      },
      SealVideoDeliveryProfile, ValidateVideoDeliveryProfile);

  using L = VideoApplicationBaselinePolicy;
  // The duplicate check looks at selection id and profile version together. The last row changes
  // the nested profile's hash and then reseals the policy around it, so the policy hash is right
  // and the profile's own error is what comes back.
  RunPolicyCases<L>(
      testfix::BaselinePolicy(),
      {
          {"no profiles", [](L& p) { p.profiles = std::nullopt; },
           "video_application_baseline_policy_invalid"},
          {"bad selection", [](L& p) { (*p.profiles)[0].selection_id = "a b"; },
           "video_application_baseline_profile_selection_invalid"},
          {"same selection and version", [](L& p) { p.profiles->push_back(p.profiles->front()); },
           "video_application_baseline_profile_duplicate"},
          {"same selection, other version",
           [](L& p) {
             auto second = p.profiles->front();
             second.profile.version = 2;
             // The profile has a seal of its own. Without renewing it after the version change,
             // the row would fail on the profile hash instead of showing that a second version is
             // allowed.
             second.profile = *SealVideoInputBaselineProfile(second.profile);
             p.profiles->push_back(second);
           },
           ""},
          {"profile error passes through", [](L& p) { (*p.profiles)[0].profile.content_hash = Hash('9'); },
           "video_input_baseline_profile_content_hash_mismatch"},
      },
      SealVideoApplicationBaselinePolicy, ValidateVideoApplicationBaselinePolicy);
}

// Covers the bundle's own fields, the match between bundle and baseline, and the order in which
// the nested policies are checked.
TEST(VideoApplicationPolicyBundle, FirstFailingRule) {
  using V = VideoApplicationPolicyBundle;
  RunPolicyCases<V>(
      testfix::Bundle(),
      {
          {"valid", [](V&) {}, ""},
          {"Published", [](V& b) { b.status = "Published"; }, "video_application_policy_bundle_invalid"},
          {"published padded", [](V& b) { b.status = "published "; },
           "video_application_policy_bundle_invalid"},
          {"bad family", [](V& b) { b.operation_family = "text_to_video"; },
           "video_application_policy_bundle_invalid"},
          {"padded mode", [](V& b) { b.experience_mode = "one_click "; },
           "video_application_policy_baseline_applicability_mismatch"},
          {"storyboard first of the later policies",
           [](V& b) {
             // Two policies are broken on purpose. Getting the storyboard's code shows that it is
             // checked before the delivery profile.
             b.storyboard.version = 0;
             b.delivery.version = 0;
           },
           "video_storyboard_planning_policy_invalid"},
          {"other family than its profile", [](V& b) { b.operation_family = "video_to_video"; },
           "video_application_policy_baseline_applicability_mismatch"},
          {"stale seal", [](V& b) { b.bundle_id = "bundle.other"; },
           "video_application_policy_bundle_hash_mismatch", false},
      },
      SealVideoApplicationPolicyBundle, ValidateVideoApplicationPolicyBundle);
}

TEST(VideoApplicationPolicyBundle, FromDefinition) {
  const VideoApplicationPolicyBundle bundle = testfix::Bundle();
  // The result has two layers: the outer one says whether reading succeeded, the inner one whether
  // the definition has a bundle at all.
  auto read = VideoApplicationPolicyBundleFromDefinition(testfix::BundleDefinition());
  // ASSERT rather than EXPECT, because the lines below dereference both layers and must not run on
  // an error.
  ASSERT_TRUE(read.has_value()) << read.error().text();
  ASSERT_TRUE(read->has_value());
  // Comparing the encoded forms covers every JSON member of the bundle and its policies in one
  // step.
  EXPECT_EQ(*j::Encode(**read), *j::Encode(bundle));

  // A definition without the bundle member is a success with no value. It differs from a member
  // that is present but null, which the table below expects to be an error.
  auto none = VideoApplicationPolicyBundleFromDefinition(testfix::BundleDefinition(std::nullopt));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  struct Case {
    const char* name;
    std::function<void(Definition&)> mutate;
    std::string code;
  };
  // Builds a mutation that sets one metadata member. It owns copies of the key and the value, so
  // it does not depend on the arguments after the call returns.
  const auto meta = [](std::string_view key, j::Value v) {
    return [key = std::string(key), v](Definition& d) { d.metadata.Set(key, v); };
  };
  // The rows change either a pin or the bundle, so the two no longer agree. Both 3.0 and 3.9 are
  // accepted as version 3 because the fraction is dropped before comparing, whereas the text "3"
  // is not converted.
  const std::vector<Case> cases = {
      {"null bundle", meta(kVideoApplicationPolicyBundleKey, j::Value()),
       "video_application_policy_bundle_invalid"},
      {"text bundle", meta(kVideoApplicationPolicyBundleKey, j::Value("x")),
       "video_application_policy_bundle_invalid"},
      {"version as 3.0", meta(kVideoApplicationPolicyBundleVersionKey, j::Value(3.0)), ""},
      {"version as 3.9", meta(kVideoApplicationPolicyBundleVersionKey, j::Value(3.9)), ""},
      {"version as text", meta(kVideoApplicationPolicyBundleVersionKey, j::Value("3")),
       "video_application_policy_bundle_pin_mismatch"},
      {"version missing", [](Definition& d) { d.metadata.Erase(kVideoApplicationPolicyBundleVersionKey); },
       "video_application_policy_bundle_pin_mismatch"},
      {"hash in upper case",
       [&](Definition& d) {
         std::string h = bundle.content_hash;
         // The cast to unsigned char is needed because std::toupper is undefined for negative
         // values other than EOF, and plain char may be signed.
         for (char& c : h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         d.metadata.Set(std::string(kVideoApplicationPolicyBundleHashKey), j::Value(h));
       },
       "video_application_policy_bundle_pin_mismatch"},
      {"id differs", meta(kVideoApplicationPolicyBundleIDKey, j::Value("bundle.x")),
       "video_application_policy_bundle_pin_mismatch"},
      {"other application", [](Definition& d) { d.application_id = "app.other"; },
       "video_application_policy_application_mismatch"},
      {"unknown member ignored",
       [](Definition& d) {
         // Edits the stored bundle in place. The extra member does not belong to the record, so it
         // is dropped on reading and does not enter the hash, and the pins still hold.
         d.metadata.Find(kVideoApplicationPolicyBundleKey)->AsObject().Set("extra", j::Value(1));
       },
       ""},
      {"invalid bundle hides its reason",
       [](Definition& d) {
         // The status is no longer "published" and the stored hash no longer fits. The caller sees
         // only the general bundle code.
         d.metadata.Find(kVideoApplicationPolicyBundleKey)->AsObject().Set("status", j::Value("draft"));
       },
       "video_application_policy_bundle_invalid"},
  };
  for (const auto& c : cases) {
    // Built anew for every row, since the mutations change the metadata in place.
    Definition def = testfix::BundleDefinition();
    c.mutate(def);
    auto got = VideoApplicationPolicyBundleFromDefinition(def);
    EXPECT_EQ(got ? "" : got.error().text(), c.code) << c.name;
  }
}

}  // namespace
}  // namespace workflow
