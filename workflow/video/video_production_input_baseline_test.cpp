/*
 * Table tests for the baseline profile and rule catalogue validators, plus one for how sealing
 * orders rules. Each table row breaks one or two things in an otherwise valid record and names the
 * exact code expected, so the tests pin the order of the checks as well as their outcome. Records
 * are sealed after the change, so that the hash does not hide the failure under test. An empty
 * code means the record is accepted.
 */
#include "workflow/video/video_production_input_baseline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_governance_test_fixture.h"
#include "workflow/video/video_source_observation_pack.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;

// Fills the remaining fields with values that pass the per-rule check, so a failure comes from the
// id, the version, the position in the list or a later edit by the test.
VideoInputBaselineRule Rule(const char* id, int64_t version) {
  return {.rule_id = id,
          .version = version,
          .status = "published",
          .applies_to = {{"identity"}},
          .conflict_code = "conflict",
          .evidence_class = "source"};
}

// Leaves content_hash empty; a test has to seal the result, or copy a hash into it, before
// validation can succeed.
VideoInputBaselineRuleCatalog Catalog(std::vector<VideoInputBaselineRule> rules) {
  VideoInputBaselineRuleCatalog c;
  c.schema = std::string(kVideoInputBaselineRuleCatalogSchema);
  c.catalog_id = "baseline.rules";
  c.version = 2;
  c.status = "published";
  c.rules = std::move(rules);
  c.created_at = testfix::Time();
  return c;
}

// Expected codes carry the offending key after the colon, so a change in the order of the key
// lists can break rows here as well as a change in the checks.
TEST(VideoInputBaselineProfile, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoInputBaselineProfile&)> mutate;
    std::string code;
  };
  const std::string identity = "video_input_baseline_profile_identity_invalid";
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"unknown subject", [](auto& p) { p.primary_subject_kind = "unknown"; }, identity},
      {"version", [](auto& p) { p.version = 0; }, identity},
      {"family", [](auto& p) { p.operation_family = "text_to_video"; }, identity},
      {"no time", [](auto& p) { p.created_at = {}; }, identity},
      {"lighting and camera motion missing",
       [](auto& p) {
         // Two dimensions are removed, "lighting" first, yet "camera_motion" is the one named: the
         // report follows the dimension list, not the order of removal.
         p.preservation_defaults->erase("lighting");
         p.preservation_defaults->erase("camera_motion");
       },
       "video_input_baseline_preservation_required:camera_motion"},
      {"free without reason",
       [](auto& p) {
         (*p.preservation_defaults)["color"] = {"free", {{"s"}}, "r", ""};
       },
       "video_input_baseline_preservation_required:color"},
      {"no basis", [](auto& p) { (*p.preservation_defaults)["identity"].basis_refs = std::nullopt; },
       "video_input_baseline_preservation_required:identity"},
      {"region role as dimension",
       [](auto& p) {
         (*p.preservation_defaults)["face"] = {"required", {{"s"}}, "r", "x"};
       },
       "video_input_baseline_preservation_unknown:face"},
      {"no preservation map", [](auto& p) { p.preservation_defaults.reset(); },
       "video_input_baseline_preservation_required:identity"},
      {"extra action",
       [](auto& p) {
         (*p.transformation_defaults)["teleport"] = {"allowed", {{"s"}}, "r"};
       },
       "video_input_baseline_transformation_unknown:teleport"},
      {"permission", [](auto& p) { (*p.transformation_defaults)["reframe"].permission = "maybe"; },
       "video_input_baseline_transformation_required:reframe"},
      {"padded action key",
       [](auto& p) {
         // Leaves a map of the right size whose key has a trailing space. The missing "trim" is
         // reported before the unknown "trim ", because listed keys are checked first.
         p.transformation_defaults->erase("trim");
         (*p.transformation_defaults)["trim "] = {"allowed", {{"s"}}, "r"};
       },
       "video_input_baseline_transformation_required:trim"},
      {"padded invention value", [](auto& p) { (*p.invention_defaults)["new_claims"] = " allowed "; }, ""},
      {"invention value", [](auto& p) { (*p.invention_defaults)["new_people"] = "sometimes"; },
       "video_input_baseline_invention_required:new_people"},
      {"unsealed", [](auto& p) { p.content_hash = "x"; },
       "video_input_baseline_profile_content_hash_required"},
  };
  for (const auto& c : cases) {
    VideoInputBaselineProfile p = testfix::BaselineProfile();
    c.mutate(p);
    // Resealing makes the hash agree with the changed record, so only the mutation can fail. The
    // row that sets the hash to "x" is left alone, since sealing would replace the very value it
    // tests.
    if (p.content_hash != "x") p = *SealVideoInputBaselineProfile(p);
    EXPECT_EQ(CodeOf(ValidateVideoInputBaselineProfile(p)), c.code) << c.name;
  }
  // Changed without resealing. "allowed" is a valid invention value, so the map check passes and
  // only the hash comparison can object.
  VideoInputBaselineProfile tampered = testfix::BaselineProfile();
  (*tampered.invention_defaults)["new_events"] = "allowed";
  EXPECT_EQ(CodeOf(ValidateVideoInputBaselineProfile(tampered)),
            "video_input_baseline_profile_content_hash_mismatch");
}

TEST(VideoInputBaselineRuleCatalog, FirstFailingRule) {
  struct Case {
    const char* name;
    std::vector<VideoInputBaselineRule> rules;
    std::string code;
  };
  // Valid except for its empty applies_to list. Placed after "c.rule" it is also out of order,
  // which shows that the per-rule check is reported before the order check.
  auto empty_applies = Rule("b.rule", 1);
  empty_applies.applies_to = std::vector<std::string>{};
  const std::string order = "video_input_baseline_rule_catalog_not_canonical";
  const std::vector<Case> cases = {
      {"valid", {Rule("a.rule", 1), Rule("a.rule", 2), Rule("b.rule", 1)}, ""},
      {"ids out of order", {Rule("b.rule", 1), Rule("a.rule", 1)}, order},
      {"versions out of order", {Rule("a.rule", 2), Rule("a.rule", 1)}, order},
      {"same identity twice",
       {Rule("a.rule", 1), Rule("a.rule", 1)},
       "video_input_baseline_rule_duplicate:a.rule@1"},
      {"invalid before order",
       {Rule("c.rule", 1), empty_applies},
       "video_input_baseline_rule_invalid:b.rule"},
      {"bad id", {Rule(" -x", 1)}, "video_input_baseline_rule_invalid: -x"},
      {"no rules", {}, "video_input_baseline_rule_catalog_identity_invalid"},
  };
  for (const auto& c : cases) {
    VideoInputBaselineRuleCatalog cat = Catalog(c.rules);
    auto sealed = SealVideoInputBaselineRuleCatalog(cat);
    // Sealing is expected to succeed even for the invalid rows, including the one with no rules,
    // because it does not validate.
    ASSERT_TRUE(sealed.has_value());
    cat.content_hash = sealed->content_hash;  // keeps the order under test
    EXPECT_EQ(CodeOf(ValidateVideoInputBaselineRuleCatalog(cat)), c.code) << c.name;
  }
}

TEST(VideoInputBaselineRuleCatalog, SealSortsACopy) {
  // Needs both sort keys: the ids put "b.rule" last, and the versions put "a.rule" 1 ahead of 2.
  const auto given = Catalog({Rule("b.rule", 1), Rule("a.rule", 2), Rule("a.rule", 1)});
  auto sealed = SealVideoInputBaselineRuleCatalog(given);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ((*given.rules)[0].rule_id, "b.rule");
  std::vector<std::string> ids;
  for (const auto& r : *sealed->rules) ids.push_back(VideoInputBaselineRuleIdentity(r));
  EXPECT_EQ(ids, (std::vector<std::string>{"a.rule@1", "a.rule@2", "b.rule@1"}));
  EXPECT_EQ(CodeOf(ValidateVideoInputBaselineRuleCatalog(*sealed)), "");
  // Sealing an already sealed catalogue gives the same hash, so the stored hash does not feed into
  // the new one.
  EXPECT_EQ(sealed->content_hash, SealVideoInputBaselineRuleCatalog(*sealed)->content_hash);
  // Element 2 is "b.rule" after sorting. The new evidence_class is not blank and the order is
  // unchanged, so the rule and order checks pass and the hash check is the one that fails.
  VideoInputBaselineRuleCatalog tampered = *sealed;
  (*tampered.rules)[2].evidence_class = "other";
  EXPECT_EQ(CodeOf(ValidateVideoInputBaselineRuleCatalog(tampered)),
            "video_input_baseline_rule_catalog_content_hash_mismatch");
}

}  // namespace
}  // namespace workflow
