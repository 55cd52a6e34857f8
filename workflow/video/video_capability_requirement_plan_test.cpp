/*
 * Checks which failure code validation returns for a plan with one thing changed, and what the
 * content hash covers. Both tests start from the same valid plan, built fresh by a helper. The
 * table test seals after each change, so the hash fits and the rule under test is what fails. The
 * other test sets content_hash by hand to show which ways of computing it are accepted.
 */
#include "workflow/video/video_capability_requirement_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_quality_test_fixture.h"
#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::Hash;
using Strings = std::vector<std::string>;

// Returns a plan that passes validation once sealed. Several lists are deliberately out of
// canonical order, which the sealing test relies on.
VideoCapabilityRequirementPlan UnsealedPlan() {
  VideoCapabilityRequirementPlan p = qfix::PlanIdentity();
  // Not in role order: "video.camera..." sorts before "video.image...", so sealing swaps the two.
  // Cases that use index 0 or 1 change the plan before sealing and so see this order.
  p.requirements = std::vector<VideoCapabilityRequirement>{
      {"video.image_to_video.generate", "required", {"duration.10s"}, Strings{"rule.i2v"}},
      {"video.camera.motion.generate_3d", "allowed", {}, Strings{"rule.camera"}}};
  p.required_method_stages = {"storyboard", "direction"};
  p.quality_gate_requirements =
      std::vector<VideoQualityGateRequirement>{{"identity", Strings{"rule.identity"}}};
  p.human_checkpoint_requirements = {{"brand_review", Strings{"rule.brand"}}};
  // The preserve constraint contains blanks, so the valid case also shows that this list is exempt
  // from the identifier check.
  p.repair_policy_requirements = {
      {.policy_code = "repair.identity",
       .repairable_issue_codes = Strings{"identity_drift"},
       .allowed_repair_capability_roles = Strings{"video.subject.identity.preserve"},
       .allowed_change_actions = Strings{"regenerate_shot"},
       .preserve_constraints = {"keep logo as is"},
       .required_recheck_gates = Strings{"identity"},
       .max_attempts = 2,
       .source_rule_refs = Strings{"rule.repair"}}};
  p.forbidden_capabilities = {"video.face.swap"};
  p.matched_rule_refs = Strings{"rule.i2v", "rule.camera"};
  p.rule_evidence_refs = Strings{"ev.1"};
  return p;
}

// Each row changes one valid plan and names the code expected first. An empty code means the plan
// must still pass.
TEST(VideoCapabilityRequirementPlan, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoCapabilityRequirementPlan&)> mutate;
    std::string code;
  };
  const std::string c = "video_capability_requirement_plan_";
  // Returns a reference, so that the cases change the plan itself and not a copy of the policy.
  auto repair = [](VideoCapabilityRequirementPlan & p) -> auto& { return p.repair_policy_requirements[0]; };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"schema", [](auto& p) { p.schema += "x"; }, c + "schema_unsupported"},
      {"resolver", [](auto& p) { p.resolver_version = "v2"; }, c + "identity_invalid"},
      {"padded family", [](auto& p) { p.operation_family = " video_to_video "; },
       c + "operation_family_invalid"},
      {"padded mode", [](auto& p) { p.transformation_mode = " creative_remake "; }, ""},
      {"mode", [](auto& p) { p.transformation_mode = "remix"; }, c + "transformation_mode_invalid"},
      {"rule catalogue hash", [](auto& p) { p.rule_catalog_hash = ""; }, c + "hash_required"},
      {"no matched rules", [](auto& p) { p.matched_rule_refs = Strings{}; }, c + "baseline_required"},
      {"empty optional lists",
       [](auto& p) {
         // Together with the workflow features, which the helper does not fill, these are lists a
         // plan may lack without failing.
         p.human_checkpoint_requirements.clear();
         p.repair_policy_requirements.clear();
         p.required_method_stages.clear();
         p.workflow_feature_requirements.clear();
       },
       ""},
      {"requirement vocabulary", [](auto& p) { (*p.requirements)[0].requirement = "needed"; },
       c + "capability_invalid"},
      {"role twice", [](auto& p) { (*p.requirements)[1].capability_role = "video.image_to_video.generate"; },
       c + "capability_duplicate:video.image_to_video.generate"},
      {"feature with a blank inside",
       [](auto& p) { (*p.requirements)[0].feature_constraints = {"two words"}; },
       c + "capability_features_invalid:two words"},
      {"required and forbidden",
       [](auto& p) { p.forbidden_capabilities = {"video.image_to_video.generate"}; },
       c + "required_forbidden_conflict:video.image_to_video.generate"},
      {"padded required and forbidden",
       [](auto& p) {
         (*p.requirements)[0].requirement = " required ";
         // Conflicts are collected from requirements that are exactly "required". The padded word
         // passes the vocabulary check but is not collected, so no conflict is reported.
         p.forbidden_capabilities = {"video.image_to_video.generate"};
       },
       ""},
      {"allowed and forbidden",
       [](auto& p) { p.forbidden_capabilities = {"video.camera.motion.generate_3d"}; }, ""},
      {"forbidden twice",
       [](auto& p) {
         // The entries differ only in padding, and duplicates are judged on trimmed text. Sorting
         // puts " a.b" first, so "a.b" is the one reported.
         p.forbidden_capabilities = {"a.b", " a.b"};
       },
       c + "forbidden_duplicate:a.b"},
      {"gate twice",
       [](auto& p) { p.quality_gate_requirements->push_back((*p.quality_gate_requirements)[0]); },
       c + "gate_duplicate:identity"},
      {"checkpoint without rules",
       [](auto& p) { p.human_checkpoint_requirements[0].source_rule_refs.reset(); },
       c + "checkpoint_invalid"},
      {"no attempts", [&](auto& p) { repair(p).max_attempts = 0; }, c + "repair_policy_invalid"},
      {"no recheck gates", [&](auto& p) { repair(p).required_recheck_gates = Strings{}; },
       c + "repair_policy_baseline_required"},
      {"blank issue code", [&](auto& p) { repair(p).repairable_issue_codes = Strings{" "}; },
       c + "repair_issue_codes_empty"},
      {"change action with a blank inside",
       [&](auto& p) { repair(p).allowed_change_actions = Strings{"re do"}; },
       c + "repair_change_actions_invalid:re do"},
      {"no preserve constraints", [&](auto& p) { repair(p).preserve_constraints.clear(); }, ""},
      {"stage twice", [](auto& p) { p.required_method_stages.push_back("storyboard"); },
       c + "method_stages_duplicate:storyboard"},
      {"feature code", [](auto& p) { p.workflow_feature_requirements = {"-x"}; },
       c + "workflow_features_invalid:-x"},
  };
  for (const auto& cs : cases) {
    // A fresh plan for each row keeps one change from reaching the next.
    VideoCapabilityRequirementPlan p = UnsealedPlan();
    cs.mutate(p);
    // Sealing comes after the change, otherwise a plan expected to pass would fail with
    // content_hash_mismatch. Reading the result directly works because sealing accepts plans that
    // validation rejects.
    p = *SealVideoCapabilityRequirementPlan(p);
    EXPECT_EQ(CodeOf(ValidateVideoCapabilityRequirementPlan(p)), cs.code) << cs.name;
  }
}

// Covers three hashes: one over the canonical order, which holds, and two computed differently,
// which must not.
TEST(VideoCapabilityRequirementPlan, SealIsOverTheCanonicalOrder) {
  const VideoCapabilityRequirementPlan unsealed = UnsealedPlan();
  auto sealed = SealVideoCapabilityRequirementPlan(unsealed);
  // The helper lists this role second, so finding it first shows that the records were sorted. The
  // stages below show the same for a plain text list.
  EXPECT_EQ((*sealed->requirements)[0].capability_role, "video.camera.motion.generate_3d");
  EXPECT_EQ(sealed->required_method_stages, (Strings{"direction", "storyboard"}));
  // Stored out of order, but hashed over the canonical order: valid.
  VideoCapabilityRequirementPlan stored = unsealed;
  // The lists keep the helper's order and only the hash is taken from the sealed plan, so passing
  // depends on validation putting the lists in order before it hashes.
  stored.content_hash = sealed->content_hash;
  EXPECT_EQ(CodeOf(ValidateVideoCapabilityRequirementPlan(stored)), "");
  // A hash over the stored order, or with the hash member left out, does not hold.
  VideoCapabilityRequirementPlan as_stored = unsealed;
  // Well formed but computed without sorting, so it gets past the hash_required check and fails
  // only at the final comparison.
  as_stored.content_hash = *HashRecordJSON(unsealed);
  EXPECT_EQ(CodeOf(ValidateVideoCapabilityRequirementPlan(as_stored)),
            "video_capability_requirement_plan_content_hash_mismatch");
  // Starts from the sealed plan, so the order is canonical and the missing member is the only
  // difference.
  std::string without = *base::json::Encode(*sealed);
  const std::string member = "\"content_hash\":\"" + sealed->content_hash + "\"";
  // The comma before the member goes too, hence the extra 1 in the length. This needs content_hash
  // to follow another member, which holds as it is the last field.
  without.erase(without.find("," + member), member.size() + 1);
  VideoCapabilityRequirementPlan left_out = *sealed;
  // Hashes the shortened text directly. The mismatch shows that the content_hash member itself is
  // part of the hashed JSON.
  left_out.content_hash = ContentHashOfBytes(without);
  EXPECT_EQ(CodeOf(ValidateVideoCapabilityRequirementPlan(left_out)),
            "video_capability_requirement_plan_content_hash_mismatch");
}

}  // namespace
}  // namespace workflow
