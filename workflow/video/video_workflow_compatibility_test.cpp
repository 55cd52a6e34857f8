/*
 * Checks profile validation, sealing, matching and receipts by starting from one valid fixture
 * workflow and breaking it one rule at a time. The table tests build fresh objects for each case,
 * apply the edit, then renew the hashes the edit made stale, so that the rule under test fails and
 * not a hash comparison. The receipt table does the opposite and leaves the old hash in place,
 * which shows that field checks come before the hash check. Expected codes are compared as whole
 * texts, including the role, node or gate named after the colon, so they also fix which entry is
 * reported.
 */
#include "workflow/video/video_workflow_compatibility.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/validate.h"
#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_quality_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using qfix::Obj;
using testfix::CodeOf;
using testfix::Hash;
using Strings = std::vector<std::string>;
using Profile = VideoWorkflowCompatibilityProfile;

// Returns a pointer into the definition's own list, so edits through it change the definition. It
// is null for an unknown id, and the cases below dereference it at once, so they may only name
// nodes the fixture has. Don't keep the pointer across a change to the list.
Node* NodeOf(Definition& d, std::string_view id) {
  for (Node& n : *d.nodes)
    if (n.id == id) return &n;
  return nullptr;
}

// The ground the other tests stand on: were the fixture invalid, the table cases would report its
// fault and not their own.
TEST(VideoWorkflowCompatibility, FixtureWorkflowIsValid) {
  const Definition d = qfix::Workflow();
  // Stops here on failure, since a profile check against an invalid definition says nothing new.
  // The encoded report is printed to show which rule broke.
  ASSERT_TRUE(Validate(d).valid) << *j::Encode(Validate(d));
  EXPECT_TRUE(ValidateVideoWorkflowCompatibilityProfile(d, qfix::Profile(d)));
}

// Each case makes one edit and states the code it must lead to; an empty code means the edit is
// accepted. The accepted cases matter as much as the others, because they mark where a rule ends,
// such as ten attempts beside eleven.
TEST(VideoWorkflowCompatibility, FirstFailingRule) {
  struct Case {
    const char* name;
    // Gets both objects, because some rules can only be broken from the definition's side, such as
    // a node's config that no longer carries what the profile claims.
    std::function<void(Definition&, Profile&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"schema", [](auto&, auto& p) { p.schema += "x"; },
       "video_workflow_compatibility_profile_schema_unsupported"},
      {"version", [](auto&, auto& p) { p.version = 0; },
       "video_workflow_compatibility_profile_identity_invalid"},
      {"blank application", [](auto&, auto& p) { p.application_id = " "; },
       "video_workflow_compatibility_profile_identity_invalid"},
      {"padded status", [](auto&, auto& p) { p.status = " validated "; }, ""},
      {"status", [](auto&, auto& p) { p.status = "approved"; },
       "video_workflow_compatibility_profile_status_invalid"},
      {"invalid definition", [](auto& d, auto&) { d.entry_node_id = "nowhere"; },
       "video_workflow_compatibility_definition_invalid"},
      {"draft", [](auto& d, auto&) { d.status = "draft"; },
       "video_workflow_compatibility_definition_not_published"},
      {"other workflow version", [](auto&, auto& p) { p.workflow_version = 3; },
       "video_workflow_compatibility_profile_workflow_mismatch"},
      {"other digest", [](auto&, auto& p) { p.workflow_content_hash = Hash('1'); },
       "video_workflow_compatibility_profile_workflow_mismatch"},
      {"no gates", [](auto&, auto& p) { p.quality_gate_bindings->clear(); },
       "video_workflow_compatibility_profile_baseline_required"},
      {"padded family", [](auto&, auto& p) { p.supported_operation_families = Strings{" text_to_video"}; },
       "video_workflow_compatibility_operation_family_invalid: text_to_video"},
      {"repeated family",
       [](auto&, auto& p) {
         // The family is valid by itself, so the repeat is the only thing left to report.
         p.supported_operation_families = Strings{"text_to_video", "text_to_video"};
       },
       "video_workflow_compatibility_operation_families_duplicate:text_to_video"},
      {"padded mode", [](auto&, auto& p) { p.supported_transformation_modes = Strings{" creative_remake "}; },
       ""},
      {"mode", [](auto&, auto& p) { p.supported_transformation_modes = Strings{"remix"}; },
       "video_workflow_compatibility_transformation_mode_invalid:remix"},
      {"capability role twice",
       [](auto&, auto& p) {
         // Node gen really serves this role, so neither a mismatch nor an undeclared node can come
         // first; the second binding of the role is what fails.
         p.capability_bindings->push_back({.capability_role = "video.generate", .node_ids = Strings{"gen"}});
       },
       "video_workflow_compatibility_capability_duplicate:video.generate"},
      {"node under the wrong role",
       [](auto&, auto& p) {
         (*p.capability_bindings)[1].node_ids = Strings{"gate", "gen"};
       },
       "video_workflow_compatibility_capability_node_mismatch:video.quality.x:gen"},
      {"node listed twice under a role",
       [](auto&, auto& p) {
         (*p.capability_bindings)[0].node_ids = Strings{"gen", "polish", "gen"};
       },
       "video_workflow_compatibility_capability_nodes_duplicate:gen"},
      {"padded capability ref",
       [](auto& d, auto&) { NodeOf(d, "gen")->config.Set("capability_ref", " video.generate "); }, ""},
      {"undeclared capability node",
       [](auto&, auto& p) { (*p.capability_bindings)[0].node_ids = Strings{"gen"}; },
       "video_workflow_compatibility_capability_node_undeclared:polish"},
      {"gate bound twice",
       [](auto&, auto& p) { p.quality_gate_bindings->push_back((*p.quality_gate_bindings)[0]); },
       "video_workflow_compatibility_gate_duplicate:gate.a"},
      {"gate codes as one text",
       [](auto& d, auto&) { NodeOf(d, "gate")->config.Set("quality_gate_codes", "gate.a"); },
       "video_workflow_compatibility_gate_node_mismatch:gate.a:gate"},
      {"checkpoint not on the node",
       [](auto& d, auto&) { NodeOf(d, "check")->config.Set("checkpoint_codes", j::Array{"other"}); },
       "video_workflow_compatibility_checkpoint_node_mismatch:confirm.repair:check"},
      {"stage of any node type",
       [](auto& d, auto& p) {
         // Gives a node that is no generator the stage, to show that only the config value counts
         // and not what kind of node carries it.
         NodeOf(d, "check")->config.Set("method_stage_code", "generate");
         p.method_stage_bindings[0].node_ids = Strings{"check", "gen"};
       },
       ""},
      {"stage on a node without it",
       [](auto&, auto& p) {
         // Node polish has the same capability role as gen but no such stage, which shows that a
         // shared role does not bring the stage along.
         p.method_stage_bindings[0].node_ids = Strings{"gen", "polish"};
       },
       "video_workflow_compatibility_method_stage_node_mismatch:generate:polish"},
      {"feature bound twice", [](auto&, auto& p) { p.feature_bindings.push_back(p.feature_bindings[0]); },
       "video_workflow_compatibility_feature_duplicate:video.generate:aspect.9x16"},
      {"feature on a node of another role",
       [](auto&, auto& p) { p.feature_bindings[0].capability_role = "video.quality.x"; },
       "video_workflow_compatibility_feature_node_mismatch:aspect.9x16:gen"},
      {"ten attempts", [](auto&, auto& p) { p.repair_policy_bindings[0].max_attempts = 10; }, ""},
      {"eleven attempts", [](auto&, auto& p) { p.repair_policy_bindings[0].max_attempts = 11; },
       "video_workflow_compatibility_repair_binding_invalid"},
      {"boundary not a retry boundary",
       [](auto&, auto& p) { p.repair_policy_bindings[0].boundary_node_id = "check"; },
       "video_workflow_compatibility_repair_boundary_mismatch:repair.logo"},
      {"repair action twice",
       [](auto&, auto& p) {
         // The action is supported when given once, so the case isolates the repeat.
         p.repair_policy_bindings[0].supported_change_actions = Strings{"regenerate", "regenerate"};
       },
       "video_workflow_compatibility_repair_actions_duplicate:regenerate"},
      {"repair role unbound",
       [](auto&, auto& p) { p.repair_policy_bindings[0].repair_capability_roles = Strings{"video.upscale"}; },
       "video_workflow_compatibility_repair_capability_unbound:repair.logo:video.upscale"},
      {"no recheck gates", [](auto&, auto& p) { p.repair_policy_bindings[0].recheck_gate_codes = Strings{}; },
       "video_workflow_compatibility_repair_binding_baseline_required"},
      {"no regression gates, no checkpoint",
       [](auto&, auto& p) { p.repair_policy_bindings[0].confirmation_checkpoint_code.clear(); }, ""},
      {"regression gate unbound",
       [](auto&, auto& p) { p.repair_policy_bindings[0].regression_gate_codes = {"gate.z"}; },
       "video_workflow_compatibility_repair_gate_unbound:repair.logo:gate.z"},
      {"checkpoint unbound",
       [](auto&, auto& p) { p.repair_policy_bindings[0].confirmation_checkpoint_code = "confirm.other"; },
       "video_workflow_compatibility_repair_checkpoint_unbound:repair.logo:confirm.other"},
      {"repair policy twice",
       [](auto&, auto& p) { p.repair_policy_bindings.push_back(p.repair_policy_bindings[0]); },
       "video_workflow_compatibility_repair_policy_duplicate:repair.logo"},
      {"issue of an unbound policy",
       [](auto&, auto& p) { p.quality_issue_bindings[0].policy_code = "repair.other"; },
       "video_workflow_compatibility_quality_issue_binding_invalid"},
      {"finding twice", [](auto&, auto& p) { p.quality_issue_bindings[1].finding_code = "logo_blurred"; },
       "video_workflow_compatibility_quality_issue_duplicate:gate.a:logo_blurred"},
      {"candidate outside repair roles",
       [](auto&, auto& p) { p.quality_issue_bindings[0].candidate_node_ids = Strings{"gate"}; },
       "video_workflow_compatibility_quality_issue_node_unauthorized:logo_blurred:gate"},
      {"no creation time", [](auto&, auto& p) { p.created_at = {}; },
       "video_workflow_compatibility_profile_seal_required"},
  };
  for (const Case& c : cases) {
    // Built anew in each round, so that an edit cannot leak into the next case. The profile is
    // made from the unedited definition, which is why its digest has to be renewed below.
    Definition d = qfix::Workflow();
    Profile p = qfix::Profile(d);
    c.mutate(d, p);
    // Editing the definition changes its digest, and without this step such cases would end in
    // workflow_mismatch before reaching their own rule. The value Hash('1') marks the one case
    // that wants a wrong digest, so it is kept. When no digest can be computed the hash becomes
    // empty and the loop goes on.
    p.workflow_content_hash =
        p.workflow_content_hash == Hash('1') ? p.workflow_content_hash : Digest(d).value_or("");
    // Has to follow the digest update, since the seal covers that field. Sealing must succeed on
    // profiles that break other rules, such as version 0, because the result is dereferenced
    // unchecked. A profile without a creation time keeps its old hash and is expected to fail with
    // seal_required.
    if (!p.created_at.IsZero()) p.content_hash = SealVideoWorkflowCompatibilityProfile(p)->content_hash;
    EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityProfile(d, p)), c.code) << c.name;
  }
}

// An implementation node makes the workflow unusable here wherever it stands, even when it names a
// capability. The error gives the node id and then the type.
TEST(VideoWorkflowCompatibility, ImplementationNodeAnywhereIsForbidden) {
  Definition d = qfix::Workflow();
  NodeOf(d, "check")->type = "harness_task";
  NodeOf(d, "check")->config.Set("capability_ref", "video.review");
  // Made after the edits, so that the profile is taken from the definition being tested.
  Profile p = qfix::Profile(d);
  EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityProfile(d, p)),
            "video_workflow_compatibility_implementation_node_forbidden:check:harness_task");
}

// Order in the lists carries no meaning: a shuffled profile seals to the same hash and passes
// validation as it is, without being sorted first.
TEST(VideoWorkflowCompatibility, SealIgnoresListOrder) {
  const Definition d = qfix::Workflow();
  Profile a = qfix::Profile(d);
  // A separate copy, so that a keeps the hash of the original order for comparison.
  Profile b = a;
  std::ranges::reverse(*b.capability_bindings);
  // The outer list was reversed just before, so index 0 is now the binding that used to be last.
  std::ranges::reverse(*(*b.capability_bindings)[0].node_ids);
  std::ranges::reverse(*b.supported_operation_families);
  std::ranges::reverse(b.quality_issue_bindings);
  EXPECT_EQ(SealVideoWorkflowCompatibilityProfile(b)->content_hash, a.content_hash);
  // Here b still holds the hash copied from a. Validation passes because it compares against a
  // fresh seal of the canonical order and not of the order found.
  EXPECT_TRUE(ValidateVideoWorkflowCompatibilityProfile(d, b));
  // A stated hash with blanks around it is a reference but never equals the reseal.
  b.content_hash = " " + a.content_hash;
  EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityProfile(d, b)),
            "video_workflow_compatibility_profile_content_hash_mismatch");
}

// Builds a plan the fixture profile covers, applies the edit and seals last, so an edited plan
// carries a hash that fits it. Without an argument the function object is empty and the edit is
// skipped.
VideoCapabilityRequirementPlan Plan(const std::function<void(VideoCapabilityRequirementPlan&)>& edit = {}) {
  VideoCapabilityRequirementPlan p = qfix::PlanIdentity();
  // One role is required and the other only allowed. That difference decides what the receipt
  // lists as covered, and turning the first into "allowed" leaves nothing covered.
  p.requirements = std::vector<VideoCapabilityRequirement>{
      {"video.generate", "required", {"aspect.9x16"}, Strings{"rule.gen"}},
      {"video.quality.x", "allowed", {}, Strings{"rule.q"}}};
  p.required_method_stages = {"generate"};
  p.quality_gate_requirements = std::vector<VideoQualityGateRequirement>{{"gate.a", Strings{"rule.q"}}};
  p.human_checkpoint_requirements = {{"confirm.repair", Strings{"rule.c"}}};
  p.workflow_feature_requirements = {"aspect.9x16"};
  // Agrees with the profile's repair.logo binding on each point that matching compares: both issue
  // codes, role, action, recheck gate and attempts. The confirmation condition is what makes a
  // confirmation checkpoint necessary.
  p.repair_policy_requirements = {{.policy_code = "repair.logo",
                                   .repairable_issue_codes = Strings{"logo_missing", "logo_blurred"},
                                   .allowed_repair_capability_roles = Strings{"video.generate"},
                                   .allowed_change_actions = Strings{"regenerate"},
                                   .preserve_constraints = {"identity"},
                                   .required_recheck_gates = Strings{"gate.a"},
                                   .max_attempts = 3,
                                   .requires_confirmation_when = {"brand_risk"},
                                   .source_rule_refs = Strings{"rule.r"}}};
  // A role the fixture workflow does not bind. Naming a bound one, such as video.quality.x, makes
  // the match fail.
  p.forbidden_capabilities = {"video.face.swap"};
  // Holds the four rules cited by the requirements above. Cases that add a requirement cite one of
  // these again, so this list can stay as it is.
  p.matched_rule_refs = Strings{"rule.gen", "rule.q", "rule.c", "rule.r"};
  p.rule_evidence_refs = Strings{"ev.1"};
  if (edit) edit(p);
  // The result is dereferenced unchecked, so sealing must accept edited plans too, including one
  // with an unsupported schema; the plan's own validation reports that later, during the match.
  return *SealVideoCapabilityRequirementPlan(p);
}

// Either side can be edited: the plan to ask for more than the workflow offers, or the profile to
// offer less. The cases also show that an optional role is not exempt from its feature
// constraints: video.quality.x is only allowed, yet a missing hdr still refuses the match.
TEST(VideoWorkflowCompatibilityReceipt, MatchFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoCapabilityRequirementPlan&)> plan;
    std::function<void(Profile&)> profile;
    std::string code;
  };
  // A generic lambda, so the same no-op fits both the plan and the profile column.
  auto none = [](auto&) {};
  const std::vector<Case> cases = {
      {"valid", none, none, ""},
      {"invalid plan", [](auto& p) { p.schema += "x"; }, none,
       "video_capability_requirement_plan_schema_unsupported"},
      {"other application", [](auto& p) { p.application_id = "app.other"; }, none,
       "video_workflow_compatibility_application_mismatch"},
      {"padded status", none, [](auto& p) { p.status = " validated "; },
       "video_workflow_compatibility_profile_not_validated"},
      {"proposed", none, [](auto& p) { p.status = "proposed"; },
       "video_workflow_compatibility_profile_not_validated"},
      {"family", [](auto& p) { p.operation_family = "text_to_video"; },
       [](auto& p) { p.supported_operation_families = Strings{"image_to_video"}; },
       "video_workflow_compatibility_operation_family_unsupported:text_to_video"},
      {"padded mode in the profile", none,
       [](auto& p) { p.supported_transformation_modes = Strings{" creative_remake"}; },
       "video_workflow_compatibility_transformation_mode_unsupported:creative_remake"},
      {"required role unbound", [](auto& p) { (*p.requirements)[0].capability_role = "video.upscale"; }, none,
       "video_workflow_compatibility_capability_missing:video.upscale"},
      // Not "capability_missing": the padded word is optional, which leaves nothing covered.
      {"padded required is optional",
       [](auto& p) {
         (*p.requirements)[0].requirement = " required ";
         (*p.requirements)[0].capability_role = "video.upscale";
         (*p.requirements)[0].feature_constraints.clear();
       },
       none, "video_workflow_compatibility_receipt_coverage_required"},
      {"optional role with a feature", [](auto& p) { (*p.requirements)[1].feature_constraints = {"hdr"}; },
       none, "video_workflow_compatibility_capability_feature_missing:video.quality.x:hdr"},
      {"forbidden present", [](auto& p) { p.forbidden_capabilities = {"video.quality.x"}; }, none,
       "video_workflow_compatibility_forbidden_capability_present:video.quality.x"},
      {"checkpoint", [](auto& p) { p.human_checkpoint_requirements[0].checkpoint_code = "legal"; }, none,
       "video_workflow_compatibility_checkpoint_missing:legal"},
      {"feature of any role", none, [](auto&) {}, ""},
      {"gate missing",
       [](auto& p) {
         // Cites rule.q, which the plan already lists as matched, so the plan stays valid and the
         // missing gate is found by the match itself.
         p.quality_gate_requirements->push_back({"gate.noise", Strings{"rule.q"}});
       },
       none, "video_workflow_compatibility_quality_gate_missing:gate.noise"},
      {"stage missing", [](auto& p) { p.required_method_stages = {"storyboard"}; }, none,
       "video_workflow_compatibility_method_stage_missing:storyboard"},
      {"workflow feature missing", [](auto& p) { p.workflow_feature_requirements = {"hdr"}; }, none,
       "video_workflow_compatibility_feature_missing:hdr"},
      {"repair policy missing", [](auto& p) { p.repair_policy_requirements[0].policy_code = "repair.other"; },
       none, "video_workflow_compatibility_repair_policy_missing:repair.other"},
      {"repair role missing",
       [](auto& p) {
         // The workflow does bind this role, but not as a repair role of repair.logo. The lookup
         // is therefore made in the policy's binding and not in the profile's capabilities.
         p.repair_policy_requirements[0].allowed_repair_capability_roles->push_back("video.quality.x");
       },
       none, "video_workflow_compatibility_repair_capability_missing:repair.logo:video.quality.x"},
      {"repair gate the workflow lacks",
       [](auto& p) { p.repair_policy_requirements[0].regression_gate_refs = {"gate.noise"}; }, none,
       "video_workflow_compatibility_repair_gate_missing:repair.logo:gate.noise"},
      {"attempts differ", none, [](auto& p) { p.repair_policy_bindings[0].max_attempts = 5; },
       "video_workflow_compatibility_repair_attempt_limit_mismatch:repair.logo"},
      {"action missing",
       [](auto& p) { p.repair_policy_requirements[0].allowed_change_actions = Strings{"reshoot"}; }, none,
       "video_workflow_compatibility_repair_action_missing:repair.logo:reshoot"},
      {"recheck gate bound only as regression", none,
       [](auto& p) { p.repair_policy_bindings[0].regression_gate_codes = {"gate.a"}; }, ""},
      {"no confirmation checkpoint", none,
       [](auto& p) { p.repair_policy_bindings[0].confirmation_checkpoint_code.clear(); },
       "video_workflow_compatibility_repair_confirmation_missing:repair.logo"},
      {"issue binding outside the plan's policy",
       [](auto& p) { p.repair_policy_requirements[0].repairable_issue_codes = Strings{"logo_missing"}; },
       none, "video_workflow_compatibility_quality_issue_authority_mismatch:gate.a:logo_blurred"},
  };
  // Shared by all cases because none of them edits the definition, so its digest holds throughout.
  const Definition d = qfix::Workflow();
  for (const Case& c : cases) {
    Profile p = qfix::Profile(d);
    c.profile(p);
    // Needed after the edit, as the match validates the profile and would otherwise stop at a
    // content hash mismatch.
    p = *SealVideoWorkflowCompatibilityProfile(p);
    auto got = MatchVideoWorkflowCompatibility(Plan(c.plan), d, p);
    // The error text is read only when the match failed; success counts as the empty code.
    EXPECT_EQ(got ? "" : got.error().text(), c.code) << c.name;
  }
}

// Covers the three promises of a receipt: equal input gives equal bytes, its hashes point back to
// the plan and profile used, and a later change to it is noticed.
TEST(VideoWorkflowCompatibilityReceipt, ReceiptIsStableAndChecked) {
  const Definition d = qfix::Workflow();
  const Profile profile = qfix::Profile(d);
  const VideoCapabilityRequirementPlan plan = Plan();
  auto a = MatchVideoWorkflowCompatibility(plan, d, profile);
  ASSERT_TRUE(a) << a.error().text();
  // Compares encoded bytes and not single fields, so a time stamp or an unstable list order added
  // to the receipt would show up here.
  EXPECT_EQ(*j::Encode(*a), *j::Encode(*MatchVideoWorkflowCompatibility(plan, d, profile)));
  EXPECT_EQ(a->requirement_plan_hash, plan.content_hash);
  EXPECT_EQ(a->compatibility_profile_hash, profile.content_hash);
  // The plan also names video.quality.x and the workflow binds it, but as it is merely allowed it
  // is not listed.
  EXPECT_EQ(a->covered_capabilities, Strings{"video.generate"});
  EXPECT_EQ(a->covered_repair_policies, Strings{"repair.logo"});
  EXPECT_TRUE(ValidateVideoWorkflowCompatibilityReceipt(*a));
  // Reordered plan lists give the same receipt.
  auto b = MatchVideoWorkflowCompatibility(
      Plan([](auto& p) { std::ranges::reverse(*p.repair_policy_requirements[0].repairable_issue_codes); }), d,
      profile);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->covered_quality_gates, a->covered_quality_gates);

  struct Case {
    const char* name;
    std::function<void(VideoWorkflowCompatibilityReceipt&)> mutate;
    std::string code;
  };
  // No case renews the hash, so each edited receipt is also stale. The first three still report
  // their own code, which proves that fields and coverage are checked before the hash; the last
  // two have nothing else wrong and reach the hash comparison.
  const std::vector<Case> cases = {
      {"decision", [](auto& r) { r.decision = "incompatible"; },
       "video_workflow_compatibility_receipt_invalid"},
      {"version", [](auto& r) { r.workflow_version = 0; }, "video_workflow_compatibility_receipt_invalid"},
      {"no capabilities", [](auto& r) { r.covered_capabilities.clear(); },
       "video_workflow_compatibility_receipt_coverage_required"},
      {"tampered", [](auto& r) { r.covered_features = {"other"}; },
       "video_workflow_compatibility_receipt_content_hash_mismatch"},
      {"gate listed twice",
       [](auto& r) {
         // A repeated gate has no error code of its own. It is caught because the stored hash was
         // made from the list without the repeat.
         r.covered_quality_gates = {"gate.a", "gate.a"};
       },
       "video_workflow_compatibility_receipt_content_hash_mismatch"},
  };
  for (const Case& c : cases) {
    // Copied from the valid receipt in each round, so the edits do not add up.
    VideoWorkflowCompatibilityReceipt r = *a;
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateVideoWorkflowCompatibilityReceipt(r)), c.code) << c.name;
  }
  // All optional: the receipt would cover no capability, so no checker would accept it,
  // and the match is refused with the receipt's own error.
  auto optional = MatchVideoWorkflowCompatibility(
      Plan([](auto& p) { (*p.requirements)[0].requirement = "allowed"; }), d, profile);
  // Must stop the test on failure, because the next line reads the error, which exists only when
  // the match was refused.
  ASSERT_FALSE(optional);
  EXPECT_EQ(optional.error().text(), "video_workflow_compatibility_receipt_coverage_required");
}

}  // namespace
}  // namespace workflow
