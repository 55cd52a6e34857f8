/*
 * Builds one valid compile request from the shared quality fixture and then changes single parts
 * of it to pin down which error code each change brings. The first test walks the compiler's
 * refusals, the second compiles whole sets of issues one by one, and the last two look at the
 * finished plan, its JSON and its standalone check. Issues and compatibility profiles carry their
 * own content hashes, so a change to one is normally followed by sealing it again; otherwise the
 * stale hash could be reported instead of the rule under test.
 */
#include "workflow/video/video_repair_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "workflow/video/video_quality_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using testfix::CodeOf;
using testfix::Hash;
using Strings = std::vector<std::string>;

// A failed gate's first issue (candidate "polish"), under the fixture's policy and profile.
VideoRepairPlanCompileRequest Request() {
  const auto compile = qfix::CompileRequest("gate.a", "fail");
  auto out = CompileVideoDeterministicQualityGateOutput(compile);
  std::vector<VideoQualityIssue> issues;
  // The decode status is dropped on purpose: if the gate or the decoding yields nothing, the list
  // stays empty and a default issue is used below, so the tests fail on an error code and not on
  // front() of an empty vector.
  if (out) (void)j::FromValue(*out->Find("quality_issues"), issues);
  VideoRepairPlanCompileRequest r;
  r.plan_id = "repair.plan.1";
  // Taken from the very definition placed in the request, because the compiler compares the two
  // and refuses a different digest.
  r.workflow_content_hash = *Digest(compile.definition);
  r.base_artifact_hash = Hash('9');
  r.issue = issues.empty() ? VideoQualityIssue{} : issues.front();
  r.policy = qfix::RepairPolicy("gate.a");
  r.definition = compile.definition;
  r.compatibility_profile = qfix::Profile(compile.definition);
  r.selected_repair_capabilities = {"video.generate"};
  r.selected_change_actions = {"regenerate"};
  // "gen" lies outside what a repair of "polish" re-runs (check, e, gate, polish, retry), so its
  // artifact may be kept. A key from that set would be refused.
  r.preserved_artifact_hashes = {{"gen", Hash('8')}};
  r.attempt = 1;
  r.created_at = testfix::Time();
  return r;
}

// Replaces the issue by its sealed copy, so that its content hash matches the members just
// changed.
void Reseal(VideoQualityIssue& i) { i = *SealVideoQualityIssue(i); }
void ResealProfile(VideoWorkflowCompatibilityProfile& p) { p = *SealVideoWorkflowCompatibilityProfile(p); }

TEST(VideoRepairPlan, CompileFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoRepairPlanCompileRequest&)> mutate;
    std::string code;
  };
  // Builds a mutation that sets the three attempt budgets and the attempt number. With budgets 5,
  // 0 and 2 the 0 is passed over and the limit is 2, so attempt 2 compiles and attempt 3 is over
  // the limit.
  auto limits = [](int64_t issue, int64_t policy, int64_t binding, int64_t attempt) {
    return [=](VideoRepairPlanCompileRequest& r) {
      r.issue.repair_budget.max_attempts = issue;
      r.policy.max_attempts = policy;
      r.compatibility_profile.repair_policy_bindings[0].max_attempts = binding;
      // The binding lives inside the sealed profile, so the profile needs a new hash after its
      // budget changes. The policy is a plain request member and needs none.
      ResealProfile(r.compatibility_profile);
      r.attempt = attempt;
      // An issue budget outside 1..10 would fail the issue itself; 0 stands for "none".
      if (issue > 0) Reseal(r.issue);
    };
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"issue invalid", [](auto& r) { r.issue.artifact_ref.clear(); },
       "video_quality_issue_evidence_identity_invalid"},
      {"treatment expansion",
       [](auto& r) {
         // Sealed again, so the issue itself stays valid and the refusal comes from the expansion
         // flag.
         r.issue.requires_treatment_expansion = true;
         Reseal(r.issue);
       },
       "video_repair_treatment_expansion_requires_human"},
      {"attempt 0", [](auto& r) { r.attempt = 0; }, "video_repair_plan_compile_identity_invalid"},
      {"other digest", [](auto& r) { r.workflow_content_hash = Hash('0'); },
       "video_repair_plan_workflow_hash_mismatch"},
      {"policy of another issue", [](auto& r) { r.policy.policy_code = "repair.other"; },
       "video_repair_plan_issue_not_authorized"},
      {"binding missing",
       [](auto& r) {
         // Renaming the binding alone would set the profile against the workflow, so the node's
         // config takes the same new code and the issue bindings are dropped. What remains is a
         // consistent profile that has no binding for the request's policy.
         r.compatibility_profile.repair_policy_bindings[0].policy_code = "repair.other";
         r.definition.nodes->at(4).config.Set("repair_policy_codes", j::Array{"repair.other"});
         r.compatibility_profile.quality_issue_bindings.clear();
         // The order matters from here: the digest is taken after the config change, stored in
         // both profile and request, and only then is the profile sealed over it.
         r.compatibility_profile.workflow_content_hash = *Digest(r.definition);
         r.workflow_content_hash = r.compatibility_profile.workflow_content_hash;
         ResealProfile(r.compatibility_profile);
       },
       "video_repair_plan_policy_binding_missing"},
      {"limits 5, 0, 2: attempt 2", limits(5, 0, 2, 2), ""},
      {"limits 5, 0, 2: attempt 3", limits(5, 0, 2, 3), "video_repair_attempt_limit_exceeded"},
      {"policy capability missing from the binding",
       [](auto& r) {
         // The policy now allows both roles, but the profile's binding is left as it was. The
         // refusal shows that a permission from the policy alone is not enough.
         r.policy.allowed_repair_capability_roles = Strings{"video.generate", "video.quality.x"};
         r.selected_repair_capabilities = {"video.quality.x"};
       },
       "video_repair_plan_capability_not_authorized"},
      {"no capability", [](auto& r) { r.selected_repair_capabilities.clear(); },
       "video_repair_plan_capability_not_authorized"},
      {"action twice",
       [](auto& r) {
         r.selected_change_actions = {"regenerate", "regenerate"};
       },
       "video_repair_plan_selected_action_duplicate:regenerate"},
      {"action the issue does not allow",
       [](auto& r) {
         // Only the policy is widened here; the issue does not list "inpaint", so the issue is
         // what refuses the action.
         r.policy.allowed_change_actions = Strings{"regenerate", "inpaint"};
         r.selected_change_actions = {"inpaint"};
       },
       "video_repair_plan_action_not_authorized"},
      {"action the workflow does not support",
       [](auto& r) {
         // Policy and issue both allow "inpaint" now, which leaves the workflow's profile as the
         // one source that does not and brings a different code from the case above.
         r.policy.allowed_change_actions = Strings{"regenerate", "inpaint"};
         r.issue.allowed_change_actions = Strings{"regenerate", "inpaint"};
         Reseal(r.issue);
         r.selected_change_actions = {"inpaint"};
       },
       "video_repair_plan_action_not_workflow_supported"},
      {"candidate outside the selected roles",
       [](auto& r) {
         // "gate" is a real node of the workflow, yet it is not one that the selected
         // "video.generate" capability may repair. The code names the node.
         r.issue.candidate_affected_node_ids = Strings{"gate"};
         Reseal(r.issue);
       },
       "video_repair_plan_candidate_not_authorized:gate"},
      {"budget below the closure",
       [](auto& r) {
         // Repairing "polish" re-runs five nodes, the candidate included, so a budget of 4 is one
         // short.
         r.issue.repair_budget.max_affected_nodes = 4;
         Reseal(r.issue);
       },
       "video_repair_plan_affected_node_budget_exceeded"},
      {"affected artifact preserved", [](auto& r) { r.preserved_artifact_hashes["retry"] = Hash('7'); },
       "video_repair_plan_affected_artifact_cannot_be_preserved:retry"},
      {"preserved hash malformed", [](auto& r) { r.preserved_artifact_hashes["gen"] = "x"; },
       "video_repair_plan_preserved_artifact_invalid"},
      {"policy without recheck gates", [](auto& r) { r.policy.required_recheck_gates = Strings{}; },
       "video_repair_plan_recheck_gate_unbound"},
      {"regression gate unbound", [](auto& r) { r.policy.regression_gate_refs = {"gate.z"}; },
       "video_repair_plan_regression_gate_unbound"},
      {"confirmation without checkpoint",
       [](auto& r) {
         // Confirmation is called for when a reason code of the issue also appears in the policy's
         // list. Both get "brand_risk", and the binding loses the checkpoint that the plan would
         // have to name.
         r.issue.confirmation_reason_codes = {"brand_risk"};
         Reseal(r.issue);
         r.policy.requires_confirmation_when = {"brand_risk"};
         r.compatibility_profile.repair_policy_bindings[0].confirmation_checkpoint_code.clear();
         ResealProfile(r.compatibility_profile);
       },
       "video_repair_plan_confirmation_checkpoint_missing"},
  };
  for (const Case& c : cases) {
    VideoRepairPlanCompileRequest r = Request();
    c.mutate(r);
    auto plan = CompileVideoRepairPlan(r);
    // The whole error text is compared, including the id after the colon, so a case also fails
    // when an earlier rule answers first.
    EXPECT_EQ(plan ? "" : plan.error().text(), c.code) << c.name;
    if (plan) {
      // Whatever the compiler accepts must also pass the standalone check.
      EXPECT_TRUE(ValidateVideoRepairPlan(*plan)) << c.name;
    }
  }
  // A budget of 0 attempts fails the issue's own check before any limit is taken.
  VideoRepairPlanCompileRequest none = Request();
  // The issue is not sealed again here, so its hash is stale too; the budget code is still the one
  // reported.
  none.issue.repair_budget.max_attempts = 0;
  EXPECT_EQ(CompileVideoRepairPlan(none).error().text(), "video_quality_issue_repair_budget_invalid");
}

// One issue of a set as the failed gate made it (finding code n of the gate's output), with
// its candidates and attempt budget optionally replaced.
struct IssueSpec {
  // Index into the list of issues that the gate produced, which follows the order of the finding
  // codes.
  size_t finding = 0;
  // Unset keeps the gate's own candidates; a set value replaces the whole list.
  std::optional<Strings> candidates{};
  int64_t max_attempts = 0;  // 0: as compiled
};

// The issues of a failed gate whose findings are the given codes, compiled by the gate.
std::vector<VideoQualityIssue> GateIssues(const Strings& findings) {
  auto out = CompileVideoDeterministicQualityGateOutput(qfix::CompileRequest("gate.a", "fail", findings));
  std::vector<VideoQualityIssue> issues;
  if (out) (void)j::FromValue(*out->Find("quality_issues"), issues);
  return issues;
}

// A plan is compiled for one issue at a time. A caller repairing a set compiles each issue
// in turn, numbering the attempt by the earlier repairs of that same problem; so the size of
// a set spends no attempts, every plan is bounded by its own issue, policy and binding, and
// an issue whose candidates leave the workflow is refused without touching the others.
TEST(VideoRepairPlan, IssueSetsCompileIssueByIssue) {
  const std::string kOver = "video_repair_attempt_limit_exceeded";
  const std::string kGhost = "video_repair_plan_candidate_not_authorized:ghost";
  struct Case {
    const char* name;
    std::vector<IssueSpec> set;
    int64_t attempt;
    Strings codes;  // per issue, "" when its plan compiles
  };
  // Five issues against a limit of 3 attempts: if the size of the set counted as attempts, the
  // last ones would be refused.
  const std::vector<IssueSpec> five = {
      {.finding = 0}, {.finding = 1}, {.finding = 2}, {.finding = 3}, {.finding = 4}};
  const std::vector<Case> cases = {
      {"single issue", {{.finding = 0}}, 1, {""}},
      {"two issues on different nodes", {{.finding = 0}, {.finding = 1}}, 1, {"", ""}},
      {"more issues than the attempt limit, first attempts", five, 1, {"", "", "", "", ""}},
      {"the same set at the limit", five, 3, {"", "", "", "", ""}},
      {"the same set over the limit", five, 4, {kOver, kOver, kOver, kOver, kOver}},
      {"issue budgets below the policy's limit",
       {{.finding = 0, .max_attempts = 1},
        {.finding = 1, .max_attempts = 2},
        {.finding = 2, .max_attempts = 10}},
       2,
       {kOver, "", ""}},
      {"issue on a node outside the workflow", {{.finding = 0, .candidates = Strings{"ghost"}}}, 1, {kGhost}},
      {"one issue outside among valid ones",
       {{.finding = 0}, {.finding = 1, .candidates = Strings{"ghost"}}, {.finding = 2}},
       1,
       {"", kGhost, ""}},
      {"issue on a valid node and one outside",
       {{.finding = 0, .candidates = Strings{"polish", "ghost"}}},
       1,
       {kGhost}},
      {"issue on a workflow node no selected capability binds",
       {{.finding = 0, .candidates = Strings{"retry"}}},
       1,
       {"video_repair_plan_candidate_not_authorized:retry"}},
  };
  // Only two distinct codes among five findings, so the set also holds repeated problems.
  const Strings findings = {"logo_missing", "logo_blurred", "logo_missing", "logo_blurred", "logo_missing"};
  const std::vector<VideoQualityIssue> made = GateIssues(findings);
  // One issue per finding, repeated codes included. The cases below index into this list, so a
  // shorter one has to stop the test here.
  ASSERT_EQ(made.size(), findings.size());
  for (const Case& c : cases) {
    ASSERT_EQ(c.set.size(), c.codes.size()) << c.name;
    std::vector<VideoQualityIssue> set;
    for (const IssueSpec& spec : c.set) {
      VideoQualityIssue issue = made[spec.finding];
      if (spec.candidates) issue.candidate_affected_node_ids = *spec.candidates;
      if (spec.max_attempts > 0) issue.repair_budget.max_attempts = spec.max_attempts;
      // Needed whenever candidates or budget were replaced above; for an untouched issue it merely
      // seals the same content once more.
      Reseal(issue);
      set.push_back(std::move(issue));
    }
    // Each issue in turn, then the set again in reverse: every plan depends on its issue only.
    std::vector<std::string> hashes(set.size());
    for (size_t pass = 0; pass < 2; ++pass) {
      for (size_t k = 0; k < set.size(); ++k) {
        // The second pass runs backwards: for three issues k = 0, 1, 2 gives i = 2, 1, 0. Codes
        // and hashes are looked up by i, so they stay with their issue.
        const size_t i = pass == 0 ? k : set.size() - 1 - k;
        VideoRepairPlanCompileRequest r = Request();
        r.issue = set[i];
        // Built from the issue and the attempt only, so both passes ask for the same plan id and
        // their content hashes can be compared.
        r.plan_id = set[i].issue_id + ".attempt." + std::to_string(c.attempt);
        // With nothing preserved, no refusal can come from an artifact that clashes with the
        // affected nodes.
        r.preserved_artifact_hashes.clear();
        r.attempt = c.attempt;
        auto plan = CompileVideoRepairPlan(r);
        EXPECT_EQ(plan ? "" : plan.error().text(), c.codes[i]) << c.name << ", issue " << i;
        // A refused issue has no plan to inspect; its hash slot stays unused in both passes.
        if (!plan) continue;
        EXPECT_TRUE(ValidateVideoRepairPlan(*plan)) << c.name << ", issue " << i;
        EXPECT_EQ(plan->issue_hash, set[i].content_hash) << c.name;
        EXPECT_EQ(plan->anchor_node_ids, set[i].candidate_affected_node_ids) << c.name;
        EXPECT_LE(plan->attempt, plan->attempt_limit) << c.name;
        // The fixture's policy and binding leave a limit of 3, which the issue can only lower.
        // Budgets 1, 2 and 10 give limits 1, 2 and 3, so at attempt 2 the first issue is refused
        // and the second is accepted exactly at its limit.
        EXPECT_EQ(plan->attempt_limit, std::min<int64_t>(3, set[i].repair_budget.max_attempts)) << c.name;
        // The closure of the candidates, within the budget the gate gave the issue.
        auto closure = DeterministicDownstreamClosure(*set[i].candidate_affected_node_ids, r.definition);
        ASSERT_TRUE(closure) << c.name;
        // Compared as sets, since the plan's list is sorted and the closure need not come in that
        // order.
        EXPECT_TRUE(EqualStringSets(plan->affected_node_ids, *closure)) << c.name;
        EXPECT_LE(static_cast<int64_t>(Items(plan->affected_node_ids).size()),
                  set[i].repair_budget.max_affected_nodes)
            << c.name;
        if (pass == 0) hashes[i] = plan->content_hash;
        // Trivially true in the first pass, which has just stored the hash; the second pass is the
        // real comparison.
        EXPECT_EQ(plan->content_hash, hashes[i]) << c.name << ", issue " << i;
      }
    }
  }
}

// A plan without preserved hashes is sealed over null and checks as read; one sealed over
// {} and then stripped of the member no longer matches its hash.
TEST(VideoRepairPlan, AbsentPreservedHashesAreSealedAsNull) {
  VideoRepairPlanCompileRequest r = Request();
  r.preserved_artifact_hashes.clear();
  auto compiled = CompileVideoRepairPlan(r);
  ASSERT_TRUE(compiled) << compiled.error().text();
  VideoRepairPlan absent = *compiled;
  // Sets the member to null, which is not the empty map that the compiler put there.
  absent.preserved_artifact_hashes = {};
  // The hash must be computed again, because it was taken over {} and the member now writes as
  // null.
  absent = *SealVideoRepairPlan(absent);
  const std::string text = *j::Encode(absent);
  // The trailing comma belongs to the pattern, so erasing it leaves well-formed JSON.
  const std::string kNull = R"("preserved_artifact_hashes":null,)";
  ASSERT_NE(text.find(kNull), std::string::npos) << text;
  std::string stripped = text;
  stripped.erase(stripped.find(kNull), kNull.size());
  // Both texts must read back as the same null member: one writes it out, the other lacks it
  // altogether.
  for (const std::string& json : {text, stripped}) {
    VideoRepairPlan read;
    ASSERT_TRUE(DecodeStrictContractJSON(json, read)) << json;
    EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(read)), "") << json;
  }
  // The compiler's own plan keeps writing {}; without the member it is another plan.
  const std::string own = *j::Encode(*compiled);
  const std::string kEmpty = R"("preserved_artifact_hashes":{},)";
  ASSERT_NE(own.find(kEmpty), std::string::npos) << own;
  EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(*compiled)), "");
  std::string own_stripped = own;
  own_stripped.erase(own_stripped.find(kEmpty), kEmpty.size());
  VideoRepairPlan read;
  ASSERT_TRUE(DecodeStrictContractJSON(own_stripped, read));
  // The stripped text still decodes, but the missing member reads as null while the stored hash
  // was taken over {}, so the hashes differ.
  EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(read)), "video_repair_plan_content_hash_mismatch");
  EXPECT_NE(absent.content_hash, compiled->content_hash);
}

TEST(VideoRepairPlan, CompiledPlanAndItsCheck) {
  VideoRepairPlanCompileRequest r = Request();
  auto plan = CompileVideoRepairPlan(r);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(*plan->anchor_node_ids, Strings{"polish"});
  EXPECT_EQ(*plan->affected_node_ids, (Strings{"check", "e", "gate", "polish", "retry"}));  // byte order
  EXPECT_EQ(plan->boundary_node_id, "retry");
  EXPECT_EQ(plan->attempt_limit, 3);
  EXPECT_FALSE(plan->required_confirmation);
  const std::string bytes = *j::Encode(*plan);
  // Members declared with omit vanish when empty, so a plan without confirmation or regression
  // gates does not mention them at all.
  EXPECT_EQ(bytes.find("confirmation_checkpoint_code"), std::string::npos);
  EXPECT_EQ(bytes.find("regression_gate_refs"), std::string::npos);
  EXPECT_EQ(plan->preserved_artifact_hashes.at("gen"), Hash('8'));
  // Compiling the same request twice gives the same bytes; the creation time comes from the
  // request and not from a clock.
  EXPECT_EQ(*j::Encode(*plan), *j::Encode(*CompileVideoRepairPlan(r)));

  // Together with the confirmation below, this checks that a compiled plan without preserved
  // artifacts writes {} and not null.
  r.preserved_artifact_hashes.clear();
  r.issue.confirmation_reason_codes = {"brand_risk"};
  // The reason codes are part of the issue, so the issue is sealed again before it is compiled.
  r.issue = *SealVideoQualityIssue(r.issue);
  r.policy.requires_confirmation_when = {"brand_risk"};
  auto confirmed = CompileVideoRepairPlan(r);
  ASSERT_TRUE(confirmed) << confirmed.error().text();
  EXPECT_TRUE(confirmed->required_confirmation);
  // The request names no checkpoint; this one comes from the profile's policy binding, the same
  // member that an earlier case clears to provoke a refusal.
  EXPECT_EQ(confirmed->confirmation_checkpoint_code, "confirm.repair");
  EXPECT_NE(j::Encode(*confirmed)->find(R"("preserved_artifact_hashes":{})"), std::string::npos);

  struct Case {
    const char* name;
    std::function<void(VideoRepairPlan&)> mutate;
    std::string code;
  };
  // None of these changes is followed by a new seal, so the old hash stays in the plan. The
  // specific codes show that those rules answer before the hash is compared; "tampered" breaks no
  // other rule and reaches the mismatch. Reversed lists pass, because order does not count towards
  // the hash.
  const std::vector<Case> cases = {
      {"unsorted lists", [](auto& p) { std::ranges::reverse(*p.affected_node_ids); }, ""},
      {"schema", [](auto& p) { p.schema = "x"; }, "video_repair_plan_identity_invalid"},
      {"limit below attempt", [](auto& p) { p.attempt = 4; }, "video_repair_plan_execution_contract_invalid"},
      {"confirmation without checkpoint",
       [](auto& p) {
         p.required_confirmation = true;
         // A space and not an empty string, to show that a blank checkpoint code is treated as
         // missing.
         p.confirmation_checkpoint_code = " ";
       },
       "video_repair_plan_confirmation_checkpoint_missing"},
      {"affected twice", [](auto& p) { p.affected_node_ids->push_back("gate"); },
       "video_repair_plan_affected_duplicate:gate"},
      {"blank regression gate", [](auto& p) { p.regression_gate_refs.push_back(""); },
       "video_repair_plan_regression_empty"},
      {"affected node preserved", [](auto& p) { p.preserved_artifact_hashes["gate"] = Hash('7'); },
       "video_repair_plan_preserved_artifact_invalid"},
      {"tampered", [](auto& p) { p.policy_code = "repair.other"; },
       "video_repair_plan_content_hash_mismatch"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy of the compiled plan, so changes do not add up.
    VideoRepairPlan p = *plan;
    c.mutate(p);
    EXPECT_EQ(CodeOf(ValidateVideoRepairPlan(p)), c.code) << c.name;
  }
}

}  // namespace
}  // namespace workflow
