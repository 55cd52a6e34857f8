/*
 * Starts from one request that compiles, changes a field or two at a time, and compares the error
 * text that comes back. The table cases run through one helper that edits a fresh request, seals
 * its nested issue and profile again, compiles it and validates the plan if there is one. A second
 * table edits a compiled plan instead, to reach the rules of the validator by itself. The
 * downstream walk is tried apart from both, on a small graph with a cycle and a dangling edge.
 */
#include "workflow/video_repair_plan.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video_compatibility_test_fixture.h"
#include "workflow/video_quality_test_fixture.h"

namespace workflow {
namespace {

using qualityfix::Hash;
using Strings = std::vector<std::string>;
using Request = VideoRepairPlanCompileRequest;

// Maps success to the empty string, so a table row can expect "" for a pass and a mismatch prints
// the real code.
std::string CodeOf(const base::Status& st) { return st ? "" : st.error().text(); }

// generate (video.generate) -> grade -> boundary -> approve -> end; the issue asks to
// regenerate from "generate".
Request Valid() {
  Request r;
  r.plan_id = "repair.1";
  r.definition = compatfix::Workflow();
  // Both this hash and the compatibility profile below are computed from r.definition, so the
  // definition has to be set first. A test that changes the definition later must compute both
  // again.
  r.workflow_content_hash = *Digest(r.definition);
  r.base_artifact_hash = Hash('b');
  r.issue = qualityfix::Issue(Hash('c'));
  r.policy = qualityfix::Policy();
  // The binding keeps recheck and regression gates apart: gate.color is accepted here as a
  // regression gate, but the table below shows it refused as a recheck gate, and gate.sharpness
  // the other way round.
  r.policy.regression_gate_refs = {"gate.color"};
  r.compatibility_profile = compatfix::Profile(r.definition);
  r.selected_repair_capabilities = {"video.generate"};
  r.selected_change_actions = {"regenerate_shot"};
  r.preserved_artifact_hashes = {{"start", Hash('d')}};
  r.attempt = 1;
  // The +02:00 offset is deliberate input for the UTC check: noon here must come out of the plan
  // as 10:00:00Z.
  r.created_at = *base::ParseRFC3339("2026-08-01T12:00:00+02:00");
  return r;
}

// Brings the hashes of the two nested records back in line with their edited content, so a case
// fails on its own rule and not on a stale seal. Both results are dereferenced unchecked, so an
// edit may make a record invalid but must leave it possible to seal.
void Reseal(Request& r) {
  r.issue = *SealVideoQualityIssue(r.issue);
  r.compatibility_profile = *SealVideoWorkflowCompatibilityProfile(r.compatibility_profile);
}

// Returns the first error text, or "" when the request compiles. A compiled plan must also pass
// the validator, so a row that expects "" tests both functions.
std::string Compile(const std::function<void(Request&)>& edit) {
  Request r = Valid();
  edit(r);
  Reseal(r);
  auto plan = CompileVideoRepairPlan(r);
  if (!plan) return plan.error().text();
  EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(*plan)), "");
  return "";
}

// Returns a reference into the request, so table edits write straight through to the profile. It
// needs at least one binding and stays good only while that vector is not resized.
VideoWorkflowRepairPolicyBinding& Binding(Request& r) {
  return r.compatibility_profile.repair_policy_bindings[0];
}

TEST(VideoRepairPlan, CompilesTheIntersection) {
  // The request goes in without Reseal, so the fixture's issue and profile must already be sealed
  // as built.
  auto plan = CompileVideoRepairPlan(Valid());
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(*plan)), "");
  // The anchor is where the repair starts; the affected list adds what lies downstream of it. That
  // makes five nodes, which is why the table below refuses a node budget of 4 and accepts 5. The
  // node "start" is upstream and not in the list, so its artifact may be preserved.
  EXPECT_EQ(Items(plan->anchor_node_ids), (Strings{"generate"}));
  // Byte order after the seal, not definition order.
  EXPECT_EQ(Items(plan->affected_node_ids), (Strings{"approve", "boundary", "end", "generate", "grade"}));
  EXPECT_EQ(plan->boundary_node_id, "boundary");
  EXPECT_EQ(plan->attempt_limit, 2);  // issue 2, policy 3, binding 3
  EXPECT_EQ(Items(plan->required_recheck_gates), (Strings{"gate.sharpness"}));
  EXPECT_EQ(plan->regression_gate_refs, (Strings{"gate.color"}));
  EXPECT_FALSE(plan->required_confirmation);
  EXPECT_EQ(plan->created_at.FormatRFC3339(), "2026-08-01T10:00:00Z");
  const std::string json = *base::json::Encode(*plan);
  // No confirmation: the binding's checkpoint is not copied, and the member is left out.
  EXPECT_EQ(json.find("confirmation_checkpoint_code"), std::string::npos);
  EXPECT_NE(json.find(R"("preserved_artifact_hashes":{"start":")"), std::string::npos);

  // With nothing to preserve and no regression gates, the two members behave differently in JSON:
  // the map is still written as {}, while the list is left out.
  Request none = Valid();
  none.preserved_artifact_hashes.clear();
  none.policy.regression_gate_refs.clear();
  auto bare = CompileVideoRepairPlan(none);
  ASSERT_TRUE(bare);
  const std::string bare_json = *base::json::Encode(*bare);
  EXPECT_NE(bare_json.find(R"("preserved_artifact_hashes":{})"), std::string::npos);
  EXPECT_EQ(bare_json.find("regression_gate_refs"), std::string::npos);
}

TEST(VideoRepairPlan, CompileFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(Request&)> edit;
    const char* code;
  };
  // Neighbouring rows often differ by one step. Changing only the policy's code makes it disagree
  // with the issue and fails authorisation; changing both codes together passes that check and
  // fails later, when no binding is found for the new code.
  const std::vector<Case> cases = {
      {"invalid issue", [](Request& r) { r.issue.time_ranges.clear(), r.issue.region_refs.clear(); },
       "video_quality_issue_localization_required"},
      {"treatment expansion", [](Request& r) { r.issue.requires_treatment_expansion = true; },
       "video_repair_treatment_expansion_requires_human"},
      {"attempt 0", [](Request& r) { r.attempt = 0; }, "video_repair_plan_compile_identity_invalid"},
      {"base hash", [](Request& r) { r.base_artifact_hash = "x"; },
       "video_repair_plan_compile_identity_invalid"},
      {"other workflow hash", [](Request& r) { r.workflow_content_hash = Hash('e'); },
       "video_repair_plan_workflow_hash_mismatch"},
      {"profile invalid", [](Request& r) { r.compatibility_profile.status = "draft"; },
       "video_workflow_compatibility_profile_status_invalid"},
      {"policy of another code", [](Request& r) { r.policy.policy_code = "repair.other"; },
       "video_repair_plan_issue_not_authorized"},
      {"issue code not repairable", [](Request& r) { r.policy.repairable_issue_codes = Strings{"noise"}; },
       "video_repair_plan_issue_not_authorized"},
      {"no binding for the policy",
       [](Request& r) { r.policy.policy_code = r.issue.policy_code = "repair.other"; },
       "video_repair_plan_policy_binding_missing"},
      {"limits 5, 0, 2: attempt 2",
       [](Request& r) {
         // A policy limit of 0 sets no bound of its own, so the limit is the lesser of 5 and 2.
         // Attempt 2 compiles and attempt 3 in the next row does not. If 0 took part in the
         // minimum, attempt 2 would be refused as well.
         r.issue.repair_budget.max_attempts = 5;
         r.policy.max_attempts = 0;
         Binding(r).max_attempts = 2;
         r.attempt = 2;
       },
       ""},
      {"limits 5, 0, 2: attempt 3",
       [](Request& r) {
         r.issue.repair_budget.max_attempts = 5;
         r.policy.max_attempts = 0;
         Binding(r).max_attempts = 2;
         r.attempt = 3;
       },
       "video_repair_attempt_limit_exceeded"},
      {"over the issue's attempts", [](Request& r) { r.attempt = 3; }, "video_repair_attempt_limit_exceeded"},
      {"capability not in the binding",
       [](Request& r) {
         // The policy's role list is widened first because a refusal there could give the same
         // code. With it widened, the row shows that the policy's consent alone does not authorise
         // a capability.
         r.policy.allowed_repair_capability_roles->push_back("video.grade");
         r.selected_repair_capabilities = {"video.grade"};
       },
       "video_repair_plan_capability_not_authorized"},
      {"no capability selected", [](Request& r) { r.selected_repair_capabilities.clear(); },
       "video_repair_plan_capability_not_authorized"},
      {"capability twice",
       [](Request& r) {
         // A repeated selection is an error that names the value; it is not quietly reduced to
         // one.
         r.selected_repair_capabilities = {"video.generate", "video.generate"};
       },
       "video_repair_plan_selected_capability_duplicate:video.generate"},
      {"action the issue does not allow", [](Request& r) { r.selected_change_actions = {"adjust_prompt"}; },
       "video_repair_plan_action_not_authorized"},
      {"action the workflow does not support",
       [](Request& r) {
         // The action is added to the issue and to the policy so that it gets past authorisation
         // and fails on workflow support. In the row before, "adjust_prompt" is stopped at
         // authorisation.
         r.issue.allowed_change_actions->push_back("relight");
         r.policy.allowed_change_actions->push_back("relight");
         r.selected_change_actions = {"relight"};
       },
       "video_repair_plan_action_not_workflow_supported"},
      {"candidate outside the selected roles",
       [](Request& r) {
         // "grade" is a real node and even part of the closure of "generate", but only
         // video.generate is selected. A node may be affected by a repair without being allowed as
         // its starting point.
         r.issue.candidate_affected_node_ids = Strings{"generate", "grade"};
       },
       "video_repair_plan_candidate_not_authorized:grade"},
      {"candidate outside the workflow",
       [](Request& r) {
         // "generate" passes, so the suffix names the candidate that failed. An unknown node gets
         // the same code as one outside the selected roles.
         r.issue.candidate_affected_node_ids = Strings{"generate", "ghost"};
       },
       "video_repair_plan_candidate_not_authorized:ghost"},
      {"closure over the node budget", [](Request& r) { r.issue.repair_budget.max_affected_nodes = 4; },
       "video_repair_plan_affected_node_budget_exceeded"},
      {"closure at the node budget", [](Request& r) { r.issue.repair_budget.max_affected_nodes = 5; }, ""},
      {"preserved affected node", [](Request& r) { r.preserved_artifact_hashes["grade"] = Hash('d'); },
       "video_repair_plan_affected_artifact_cannot_be_preserved:grade"},
      {"preserved bad hash", [](Request& r) { r.preserved_artifact_hashes["start"] = "sha256:x"; },
       "video_repair_plan_preserved_artifact_invalid"},
      {"policy without recheck gates", [](Request& r) { r.policy.required_recheck_gates = Strings{}; },
       "video_repair_plan_recheck_gate_unbound"},
      {"recheck gate the binding lacks",
       [](Request& r) { r.policy.required_recheck_gates = Strings{"gate.color"}; },
       "video_repair_plan_recheck_gate_unbound"},
      {"regression gate the binding lacks",
       [](Request& r) { r.policy.regression_gate_refs = {"gate.sharpness"}; },
       "video_repair_plan_regression_gate_unbound"},
      {"confirmation without checkpoint",
       [](Request& r) {
         // The reason must be in both lists before confirmation is required, and only then does
         // the empty checkpoint matter.
         r.issue.confirmation_reason_codes = {"identity_risk"};
         r.policy.requires_confirmation_when = {"identity_risk"};
         Binding(r).confirmation_checkpoint_code.clear();
       },
       "video_repair_plan_confirmation_checkpoint_missing"},
  };
  // EXPECT_EQ lets the remaining rows run after a failure, and the name tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(Compile(c.edit), c.code) << c.name;
}

TEST(VideoRepairPlan, ConfirmationTakesTheBindingsCheckpoint) {
  Request r = Valid();
  // "other" is not in the policy's list, so one matching reason out of two is enough to require
  // confirmation.
  r.issue.confirmation_reason_codes = {"identity_risk", "other"};
  r.policy.requires_confirmation_when = {"identity_risk"};
  Reseal(r);
  auto plan = CompileVideoRepairPlan(r);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_TRUE(plan->required_confirmation);
  EXPECT_EQ(plan->confirmation_checkpoint_code, "final_review");
}

// A set of issues, each tried at successive attempts: every issue compiles exactly up to
// the least of its own, the policy's and the binding's attempt limits.
TEST(VideoRepairPlan, IssueSetsAgainstTheAttemptBound) {
  // The last field is the number of attempts expected to compile, not a limit: issue.c allows 10,
  // but the policy and the binding stop it at 3.
  struct IssueCase {
    const char* id;
    int64_t issue_limit;
    int64_t compiled;
  };
  const IssueCase issues[] = {{"issue.a", 1, 1}, {"issue.b", 2, 2}, {"issue.c", 10, 3}};
  for (const IssueCase& c : issues) {
    int64_t compiled = 0;
    // Six attempts run past the highest bound of 3, so each issue meets refusals too. For issue.b,
    // attempts 1 and 2 compile and 3 to 6 must fail with the limit code.
    for (int64_t attempt = 1; attempt <= 6; ++attempt) {
      Request r = Valid();
      r.issue.issue_id = c.id;
      r.issue.repair_budget.max_attempts = c.issue_limit;
      r.attempt = attempt;
      Reseal(r);
      auto plan = CompileVideoRepairPlan(r);
      if (plan) {
        ++compiled;
        EXPECT_EQ(plan->attempt_limit, std::min<int64_t>(c.issue_limit, 3));
      } else {
        EXPECT_EQ(plan.error().text(), "video_repair_attempt_limit_exceeded") << c.id << " " << attempt;
      }
    }
    EXPECT_EQ(compiled, c.compiled) << c.id;
  }
  // The smallest case of a zero policy limit: the other two limits are 1, and attempt 1 must still
  // compile.
  Request none = Valid();
  none.issue.repair_budget.max_attempts = 1;
  none.policy.max_attempts = 0;
  Binding(none).max_attempts = 1;
  Reseal(none);
  EXPECT_TRUE(CompileVideoRepairPlan(none));
}

TEST(VideoRepairPlan, DownstreamClosure) {
  // The graph is a -> b -> c with an edge back from c to b, and x is reached only from "ghost",
  // which is not a node. Nodes are listed as c, a, b, x, so a result in walk order would differ
  // from one in definition order.
  Definition d;
  d.nodes =
      std::vector<Node>{compatfix::MakeNode("c", "end", "{}"), compatfix::MakeNode("a", "start", "{}"),
                        compatfix::MakeNode("b", "transform", "{}"), compatfix::MakeNode("x", "end", "{}")};
  d.edges = std::vector<Edge>{{.id = "1", .source = "a", .target = "b"},
                              {.id = "2", .source = "b", .target = "c"},
                              {.id = "3", .source = "c", .target = "b"},
                              {.id = "4", .source = "ghost", .target = "x"}};
  EXPECT_EQ(*DeterministicDownstreamClosure(d, {"b"}),
            (Strings{"c", "b"}));  // definition order, cycle walked once
  // A repeated start node counts once, and x stays out because nothing reachable from "a" leads to
  // it.
  EXPECT_EQ(*DeterministicDownstreamClosure(d, {"a", "a"}), (Strings{"c", "a", "b"}));
  // No start nodes is a success with an empty list, not an error.
  EXPECT_TRUE(DeterministicDownstreamClosure(d, {})->empty());
  // One unknown start node fails the whole call, even though "b" alone would give a result.
  EXPECT_EQ(DeterministicDownstreamClosure(d, {"b", "ghost"}).error().text(),
            "video_repair_plan_node_missing:ghost");
}

TEST(VideoRepairPlan, ValidateFirstFailingRule) {
  const VideoRepairPlan valid = *CompileVideoRepairPlan(Valid());
  struct Case {
    const char* name;
    std::function<void(VideoRepairPlan&)> edit;
    const char* code;
  };
  // Two rows depend on exact values. The plan is at attempt 1, so a limit of 0 falls below it. The
  // added " end" is trimmed before it is compared, so it collides with "end" and is reported
  // without the space.
  const std::vector<Case> cases = {
      {"schema", [](auto& p) { p.schema = "tessiva.video_repair_plan.v2"; },
       "video_repair_plan_identity_invalid"},
      {"zero time", [](auto& p) { p.created_at = {}; }, "video_repair_plan_identity_invalid"},
      {"limit under attempt", [](auto& p) { p.attempt_limit = 0; },
       "video_repair_plan_execution_contract_invalid"},
      {"no recheck", [](auto& p) { p.required_recheck_gates = Strings{}; },
       "video_repair_plan_execution_contract_invalid"},
      {"confirmation without checkpoint", [](auto& p) { p.required_confirmation = true; },
       "video_repair_plan_confirmation_checkpoint_missing"},
      {"repeated affected", [](auto& p) { p.affected_node_ids->push_back(" end"); },
       "video_repair_plan_affected_duplicate:end"},
      {"blank regression", [](auto& p) { p.regression_gate_refs.push_back(""); },
       "video_repair_plan_regression_empty"},
      {"preserved affected", [](auto& p) { p.preserved_artifact_hashes["grade"] = Hash('d'); },
       "video_repair_plan_preserved_artifact_invalid"},
  };
  for (const Case& c : cases) {
    // Work on a copy: the same valid plan serves each row and the shuffle check after the loop.
    VideoRepairPlan p = valid;
    c.edit(p);
    // Without a new seal the edited plan would carry the old content hash, and a row could fail on
    // that instead of on its own rule.
    p = *SealVideoRepairPlan(p);
    EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(p)), c.code) << c.name;
  }
  VideoRepairPlan shuffled = valid;
  // The list is reversed and not sealed again, yet the plan passes, so the stored hash does not
  // depend on the order of this list.
  std::ranges::reverse(*shuffled.affected_node_ids);
  EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(shuffled)), "");
  // Attempt 2 is still within the limit of 2, so this edit breaks no other rule and the stale hash
  // is what gets refused.
  shuffled.attempt = 2;
  EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(shuffled)), "video_repair_plan_content_hash_mismatch");
}

}  // namespace
}  // namespace workflow
