/*
 * Checks matching and receipt validation by editing one known-good plan and profile pair and
 * comparing the resulting error text, where an empty string stands for success. The plan is built
 * here, while the workflow definition and profile come from the shared fixture. Edits are made on
 * unsealed values and sealed afterwards, so the hashes agree with the edited content and a case
 * reaches the rule it is about. The validation test starts from a matched receipt instead, and
 * reseals after each edit for the same reason.
 */
#include "workflow/video_workflow_compatibility_receipt.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video_compatibility_test_fixture.h"

namespace workflow {
namespace {

using Strings = std::vector<std::string>;
using Plan = VideoCapabilityRequirementPlan;
using P = VideoWorkflowCompatibilityProfile;

// Gives the prefix and 64-character length of a SHA-256 hex digest. Passing a different digit for
// each plan field keeps the hashes distinct from one another.
std::string Hash(char c) { return "sha256:" + std::string(64, c); }
// Turns a status into its error text, or "" on success, so a single EXPECT_EQ covers both outcomes
// and prints the actual code when it differs.
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// A plan the fixture workflow's profile satisfies.
Plan UnsealedPlan() {
  // The content hash is left unset here; callers edit the plan first and then pass it through
  // Sealed.
  Plan p;
  p.schema = std::string(kVideoCapabilityRequirementPlanSchema);
  p.enterprise_code = "ent";
  p.owner_user_id = "u1";
  p.application_id = "app.video";
  p.request_id = "req.1";
  p.request_hash = Hash('1');
  p.operation_family = "image_to_video";
  p.treatment_id = "treatment.1";
  p.treatment_hash = Hash('2');
  p.transformation_mode = "creative_remake";
  p.manifest_id = "manifest.1";
  p.manifest_revision = 4;
  p.manifest_hash = Hash('3');
  p.parameter_catalog_id = "params";
  p.parameter_catalog_version = 1;
  p.parameter_catalog_hash = Hash('4');
  p.rule_catalog_id = "rules";
  p.rule_catalog_version = 2;
  p.rule_catalog_hash = Hash('5');
  p.resolver_version = std::string(kVideoRequirementResolverVersion);
  // The cases below reach these entries by position: index 1 is video.grade and index 2 is
  // video.upscale. The fixture profile has no binding for video.upscale, which is harmless while
  // it is merely "allowed" but fails as soon as a case makes it "required".
  p.requirements = std::vector<VideoCapabilityRequirement>{
      {"video.generate", "required", {"camera_motion"}, Strings{"rule.gen"}},
      {"video.grade", "required", {}, Strings{"rule.grade"}},
      {"video.upscale", "allowed", {}, Strings{"rule.upscale"}}};
  p.required_method_stages = {"generation"};
  p.quality_gate_requirements =
      std::vector<VideoQualityGateRequirement>{{"gate.sharpness", Strings{"rule.q"}}};
  p.human_checkpoint_requirements = {{"final_review", Strings{"rule.review"}}};
  p.workflow_feature_requirements = {"camera_motion"};
  // This is the sole repair policy, and the repair cases edit it through index 0. Its limit of 3
  // attempts agrees with the fixture binding, so raising the binding to 5 is enough to cause a
  // mismatch.
  p.repair_policy_requirements = {{.policy_code = "repair.sharpen",
                                   .repairable_issue_codes = Strings{"blur"},
                                   .allowed_repair_capability_roles = Strings{"video.generate"},
                                   .allowed_change_actions = Strings{"regenerate_shot"},
                                   .required_recheck_gates = Strings{"gate.sharpness"},
                                   .regression_gate_refs = {"gate.color"},
                                   .max_attempts = 3,
                                   .requires_confirmation_when = {"identity_risk"},
                                   .source_rule_refs = Strings{"rule.repair"}}};
  p.forbidden_capabilities = {"video.face.swap"};
  p.matched_rule_refs = Strings{"rule.gen"};
  p.rule_evidence_refs = Strings{"ev.1"};
  return p;
}

// Dereferences the result unchecked, so the plan must be one that can be sealed. Sealing does not
// vouch for validity: a plan with an altered schema still seals, and it is the match that rejects
// it.
Plan Sealed(const Plan& p) { return *SealVideoCapabilityRequirementPlan(p); }

struct Case {
  const char* name;
  // Receives both values before sealing and may change either or both.
  std::function<void(Plan&, P&)> edit;
  // The full expected error text, including any suffix such as ":video.upscale"; "" means the
  // match must succeed.
  const char* code;
};

// Builds a fresh plan and profile for each case, so no edit carries over into the next. The
// profile is derived from the same definition that is matched.
std::string Match(const Case& c) {
  const Definition d = compatfix::Workflow();
  Plan plan = UnsealedPlan();
  P profile = compatfix::UnsealedProfile(d);
  c.edit(plan, profile);
  auto receipt =
      MatchVideoWorkflowCompatibility(Sealed(plan), d, *SealVideoWorkflowCompatibilityProfile(profile));
  return receipt ? "" : receipt.error().text();
}

TEST(VideoWorkflowCompatibilityReceipt, MatchIssuesAStableReceipt) {
  const Definition d = compatfix::Workflow();
  const Plan plan = Sealed(UnsealedPlan());
  const P profile = compatfix::Profile(d);
  auto a = MatchVideoWorkflowCompatibility(plan, d, profile);
  // Asserts rather than expects, because the lines below dereference the result.
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityReceipt(*a)), "");
  // video.upscale is absent because the plan only allows it; coverage lists the required roles.
  EXPECT_EQ(Items(a->covered_capabilities), (Strings{"video.generate", "video.grade"}));
  EXPECT_EQ(a->covered_repair_policies, (Strings{"repair.sharpen"}));
  EXPECT_EQ(a->requirement_plan_hash, plan.content_hash);
  EXPECT_EQ(a->compatibility_profile_hash, profile.content_hash);
  EXPECT_EQ(a->workflow_content_hash, *Digest(d));

  // Reordered plan and profile lists: the same receipt, byte for byte.
  Plan reordered = UnsealedPlan();
  // The receipt carries the plan and profile hashes, so byte equality below also proves that
  // sealing gives both the same hash whatever order their lists arrive in.
  std::ranges::reverse(*reordered.requirements);
  P shuffled = compatfix::UnsealedProfile(d);
  std::ranges::reverse(*shuffled.capability_bindings);
  auto b =
      MatchVideoWorkflowCompatibility(Sealed(reordered), d, *SealVideoWorkflowCompatibilityProfile(shuffled));
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(*base::json::Encode(*a), *base::json::Encode(*b));
}

TEST(VideoWorkflowCompatibilityReceipt, MatchFirstFailingRule) {
  // The explicit reference return types matter here and in the next helper: plain deduction would
  // return a copy, and a clear() or push_back on it would leave the original unchanged.
  auto binding = [](P& p) -> VideoWorkflowRepairPolicyBinding& { return p.repair_policy_bindings[0]; };
  auto repair = [](Plan& p) -> VideoRepairPolicyRequirement& { return p.repair_policy_requirements[0]; };
  // Values are compared exactly, without trimming: " validated" gets past profile validation but
  // does not count as validated, and " required " counts as optional. An optional role still has
  // to meet its feature constraints, so "hdr" on the unbound video.upscale fails.
  const std::vector<Case> cases = {
      {"invalid plan", [](Plan& p, P&) { p.schema += "x"; },
       "video_capability_requirement_plan_schema_unsupported"},
      {"invalid profile", [](Plan&, P& p) { p.status = "draft"; },
       "video_workflow_compatibility_profile_status_invalid"},
      {"padded validated", [](Plan&, P& p) { p.status = " validated"; },
       "video_workflow_compatibility_profile_not_validated"},
      {"proposed", [](Plan&, P& p) { p.status = "proposed"; },
       "video_workflow_compatibility_profile_not_validated"},
      {"other application", [](Plan& p, P&) { p.application_id = "app.other"; },
       "video_workflow_compatibility_application_mismatch"},
      {"family", [](Plan& p, P&) { p.operation_family = "text_to_video"; },
       "video_workflow_compatibility_operation_family_unsupported:text_to_video"},
      {"padded profile mode",
       [](Plan&, P& p) { p.supported_transformation_modes = Strings{" creative_remake"}; },
       "video_workflow_compatibility_transformation_mode_unsupported:creative_remake"},
      {"required role missing", [](Plan& p, P&) { p.requirements->at(2).requirement = "required"; },
       "video_workflow_compatibility_capability_missing:video.upscale"},
      {"padded required is optional", [](Plan& p, P&) { p.requirements->at(2).requirement = " required "; },
       ""},
      {"optional unbound role with a feature",
       [](Plan& p, P&) { p.requirements->at(2).feature_constraints = {"hdr"}; },
       "video_workflow_compatibility_capability_feature_missing:video.upscale:hdr"},
      {"feature of another role",
       [](Plan& p, P&) { p.requirements->at(1).feature_constraints = {"camera_motion"}; },
       "video_workflow_compatibility_capability_feature_missing:video.grade:camera_motion"},
      {"forbidden present",
       [](Plan& p, P&) {
         // Demoting the role to "allowed" shows that a forbidden role fails merely by being
         // present in the profile, with no requirement on it.
         p.requirements->at(1).requirement = "allowed";
         p.forbidden_capabilities = {"video.grade"};
       },
       "video_workflow_compatibility_forbidden_capability_present:video.grade"},
      {"gate missing",
       [](Plan& p, P&) {
         p.quality_gate_requirements->push_back({"gate.noise", Strings{"r"}});
       },
       "video_workflow_compatibility_quality_gate_missing:gate.noise"},
      {"checkpoint missing",
       [](Plan& p, P&) { p.human_checkpoint_requirements[0].checkpoint_code = "legal"; },
       "video_workflow_compatibility_checkpoint_missing:legal"},
      {"stage missing", [](Plan& p, P&) { p.required_method_stages = {"storyboard"}; },
       "video_workflow_compatibility_method_stage_missing:storyboard"},
      {"workflow feature missing", [](Plan& p, P&) { p.workflow_feature_requirements = {"hdr"}; },
       "video_workflow_compatibility_feature_missing:hdr"},
      {"repair policy missing",
       [&](Plan& p, P& pr) {
         // Clearing the issue bindings leaves no issue that needs authority from the plan, so the
         // result depends on the policy lookup alone.
         repair(p).policy_code = "repair.other";
         pr.quality_issue_bindings.clear();
       },
       "video_workflow_compatibility_repair_policy_missing:repair.other"},
      {"binding allows 5, plan 3", [&](Plan&, P& p) { binding(p).max_attempts = 5; },
       "video_workflow_compatibility_repair_attempt_limit_mismatch:repair.sharpen"},
      {"repair role missing",
       [&](Plan& p, P&) { repair(p).allowed_repair_capability_roles->push_back("video.grade"); },
       "video_workflow_compatibility_repair_capability_missing:repair.sharpen:video.grade"},
      {"repair action missing", [&](Plan& p, P&) { repair(p).allowed_change_actions->push_back("relight"); },
       "video_workflow_compatibility_repair_action_missing:repair.sharpen:relight"},
      {"recheck gate bound only as regression",
       [&](Plan& p, P&) {
         // The binding holds gate.color only among its regression gates, yet the match succeeds: a
         // recheck gate may be met from either of the binding's lists.
         repair(p).required_recheck_gates = Strings{"gate.sharpness", "gate.color"};
       },
       ""},
      {"repair gate the workflow lacks",
       [&](Plan& p, P&) { repair(p).regression_gate_refs = {"gate.noise"}; },
       "video_workflow_compatibility_repair_gate_missing:repair.sharpen:gate.noise"},
      {"repair gate the binding lacks",
       [&](Plan& p, P& pr) {
         // The workflow still has gate.color, but with the regression list cleared the binding no
         // longer names it, so the code is "unbound". A gate the workflow itself lacks, such as
         // gate.noise above, gives "missing".
         repair(p).required_recheck_gates = Strings{"gate.color"};
         binding(pr).regression_gate_codes.clear();
         pr.quality_issue_bindings.clear();
       },
       "video_workflow_compatibility_repair_gate_unbound:repair.sharpen:gate.color"},
      {"confirmation without checkpoint",
       [&](Plan&, P& p) { binding(p).confirmation_checkpoint_code.clear(); },
       "video_workflow_compatibility_repair_confirmation_missing:repair.sharpen"},
      {"no confirmation asked",
       [&](Plan& p, P& pr) {
         // An empty checkpoint is acceptable only because the plan's confirmation list is emptied
         // too; the earlier case keeps "identity_risk" in the plan and fails.
         repair(p).requires_confirmation_when.clear();
         binding(pr).confirmation_checkpoint_code.clear();
       },
       ""},
      {"issue binding without plan authority",
       [&](Plan& p, P&) { repair(p).repairable_issue_codes = Strings{"noise"}; },
       "video_workflow_compatibility_quality_issue_authority_mismatch:gate.sharpness:blur"},
      // The receipt would cover no capability: no match rather than a receipt no checker accepts.
      {"nothing required",
       [](Plan& p, P&) {
         // The quality gate is still covered, so the empty capability list alone triggers the
         // coverage error.
         for (auto& r : *p.requirements) r.requirement = "allowed";
       },
       "video_workflow_compatibility_receipt_coverage_required"},
  };
  // Expects rather than asserts, so one failing case does not hide the rest; the name identifies
  // it in the output.
  for (const Case& c : cases) EXPECT_EQ(Match(c), c.code) << c.name;
}

TEST(VideoWorkflowCompatibilityReceipt, ValidateFirstFailingRule) {
  const Definition d = compatfix::Workflow();
  const VideoWorkflowCompatibilityReceipt valid =
      *MatchVideoWorkflowCompatibility(Sealed(UnsealedPlan()), d, compatfix::Profile(d));
  struct RCase {
    const char* name;
    std::function<void(VideoWorkflowCompatibilityReceipt&)> edit;
    const char* code;
  };
  // A list that is present but empty and one that is absent are separate states, and both must
  // give the coverage error.
  const std::vector<RCase> cases = {
      {"decision", [](auto& r) { r.decision = "incompatible"; },
       "video_workflow_compatibility_receipt_invalid"},
      {"version", [](auto& r) { r.workflow_version = 0; }, "video_workflow_compatibility_receipt_invalid"},
      {"blank application", [](auto& r) { r.application_id = " "; },
       "video_workflow_compatibility_receipt_invalid"},
      {"no gates", [](auto& r) { r.covered_quality_gates = Strings{}; },
       "video_workflow_compatibility_receipt_coverage_required"},
      {"absent capabilities", [](auto& r) { r.covered_capabilities.reset(); },
       "video_workflow_compatibility_receipt_coverage_required"},
  };
  for (const RCase& c : cases) {
    VideoWorkflowCompatibilityReceipt r = valid;
    c.edit(r);
    // Without resealing, the stored hash would no longer fit the edited fields and could be
    // reported in place of the intended rule. Sealing accepts these invalid receipts.
    r = *SealVideoWorkflowCompatibilityReceipt(r);
    EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityReceipt(r)), c.code) << c.name;
  }
  VideoWorkflowCompatibilityReceipt shuffled = valid;
  // Not resealed on purpose: the hash is taken over sorted lists, so video.grade before
  // video.generate still validates against the stored value.
  std::ranges::reverse(*shuffled.covered_capabilities);
  EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityReceipt(shuffled)), "");
  // The new id is not blank, so the field rules pass and the stale hash is what fails.
  shuffled.workflow_id = "wf.other";
  EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityReceipt(shuffled)),
            "video_workflow_compatibility_receipt_content_hash_mismatch");
}

}  // namespace
}  // namespace workflow
