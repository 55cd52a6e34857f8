/*
 * Starts from a valid gate output, node and context, spoils them in one place per case, and
 * compares the error text with the rule expected to fail first. The helpers build the baseline: a
 * sealed report, a context whose requirement plan carries the repair policies, and a node whose
 * gate code is the one the fixture issue failed. Issues and reports are bound by hash, so an edit
 * is normally followed by sealing again; where that step is left out, the hash rule itself is
 * under test. An expected code of "" means success.
 */
#include "workflow/video_quality_gate_outcome.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/testing_video_contracts.h"
#include "workflow/video_capability_requirement_plan.h"
#include "workflow/video_quality_test_fixture.h"
#include "workflow/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::Hash;
using testfix::Time;
using Strings = std::vector<std::string>;

// Builds a sealed report with one hard question whose outcome follows the decision. "block",
// "revise" and "waiting_human" put q.sharpness in their own list, while "pass" leaves those three
// lists empty. For example, Report("revise") has outcome "fail" and one revision question.
VideoStructuredReviewReport Report(const std::string& decision) {
  VideoStructuredReviewReport r;
  r.schema = std::string(kVideoStructuredReviewReportSchema);
  r.report_id = "review.1";
  r.master_contract_hash = Hash('d');
  r.decision = decision;
  r.results = std::vector<VideoReviewResultEntry>{{.question_code = "q.sharpness",
                                                   .gate_level = "hard",
                                                   .executor_class = "deterministic_cv",
                                                   .capability_code = "video.quality.review",
                                                   .outcome = decision == "pass" ? "pass" : "fail",
                                                   .execution_receipt_ref = "receipt.1"}};
  if (decision == "block") r.blocking_question_codes = {"q.sharpness"};
  if (decision == "revise") r.revision_question_codes = {"q.sharpness"};
  if (decision == "waiting_human") r.waiting_human_question_codes = {"q.sharpness"};
  r.created_at = Time();
  // Sealing comes last because the content hash covers the fields set above; a field changed
  // afterwards, such as report_id, makes the report fail with a hash mismatch.
  return *SealVideoStructuredReviewReport(r);
}

using qualityfix::Issue;
using qualityfix::Policy;
using qualityfix::UnsealedIssue;

// Wraps the given policies in a requirement plan and stores it as a JSON object on a V3 context.
// The plan's content_hash is a fixed value, not computed from the policies, so a case can pass
// other policies without a further step.
ProductionRunContext Context(std::vector<VideoRepairPolicyRequirement> policies = {Policy()}) {
  ProductionRunContext c = testing::V3Context();
  VideoCapabilityRequirementPlan plan;
  plan.schema = std::string(kVideoCapabilityRequirementPlanSchema);
  plan.repair_policy_requirements = std::move(policies);
  plan.content_hash = Hash('e');
  c.requirement_plan = base::json::ToValue(plan)->AsObject();
  return c;
}

// The codes are a JSON value rather than a list of strings so that tests can also pass an empty
// array or an array holding a number. The default is the gate that the fixture issue names as
// failed.
Node GateNode(base::json::Value codes = base::json::Array{"gate.sharpness"}) {
  Node n;
  n.id = "node.gate";
  n.type = "quality_gate";
  n.config.Set("quality_gate_codes", std::move(codes));
  return n;
}

// A repairable failure as a node would report it. The issues are serialized as given, without
// sealing or sorting, so invalid or reordered ones reach the reader unchanged.
base::json::Object Output(const VideoStructuredReviewReport& report,
                          const std::vector<VideoQualityIssue>& issues) {
  base::json::Object o;
  o.Set("passed", false);
  o.Set("quality_disposition", "repairable");
  o.Set("structured_review_report", *base::json::ToValue(report));
  o.Set("quality_issues", *base::json::ToValue(issues));
  return o;
}

TEST(VideoQualityIssue, SealSortsListsAndValidates) {
  const VideoQualityIssue sealed = Issue(Hash('b'));
  EXPECT_EQ(CodeOf(ValidateVideoQualityIssue(sealed)), "");
  // The fixture lists the range 2 to 3 before 0.5 to 1, so a front start of 0.5 shows that sealing
  // sorted the ranges. The evidence refs likewise start as ev.2, ev.1.
  EXPECT_EQ(sealed.time_ranges.front().start_seconds, 0.5);
  EXPECT_EQ(Items(sealed.evidence_refs), (Strings{"ev.1", "ev.2"}));
  // The hash is over the sorted form: a copy whose lists arrive in another order still validates.
  VideoQualityIssue shuffled = sealed;
  // The content hash is kept while the lists are turned round. Validation still passes because it
  // hashes a sorted copy and not the lists as they stand.
  std::ranges::reverse(*shuffled.preserve_constraints);
  std::ranges::reverse(shuffled.time_ranges);
  EXPECT_EQ(CodeOf(ValidateVideoQualityIssue(shuffled)), "");
  VideoQualityIssue unsorted = UnsealedIssue(Hash('b'));
  EXPECT_EQ(SealVideoQualityIssue(unsorted)->content_hash, sealed.content_hash);
}

// Checks one broken rule per case. The validator stops at its first failure, so an edit must leave
// the earlier rules satisfied or the case would report a different code.
TEST(VideoQualityIssue, FirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoQualityIssue&)> edit;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"schema", [](auto& i) { i.schema = "tessiva.video_quality_issue.v2"; },
       "video_quality_issue_schema_unsupported"},
      {"policy id", [](auto& i) { i.policy_code = "-x"; }, "video_quality_issue_identity_invalid"},
      {"report hash", [](auto& i) { i.review_report_hash = "sha256:ab"; },
       "video_quality_issue_evidence_identity_invalid"},
      {"zero time", [](auto& i) { i.created_at = {}; }, "video_quality_issue_evidence_identity_invalid"},
      {"no place",
       [](auto& i) {
         // Both lists have to go: a time range or a region alone is enough to place the issue.
         i.time_ranges.clear();
         i.region_refs.clear();
       },
       "video_quality_issue_localization_required"},
      {"empty range", [](auto& i) { i.time_ranges[0].end_seconds = i.time_ranges[0].start_seconds; },
       "video_quality_issue_time_range_invalid"},
      {"normalized past 1", [](auto& i) { i.region_refs[0].box[2] = 1.2; },
       "video_quality_issue_region_invalid"},
      {"pixel past 1",
       [](auto& i) {
         // The 0 to 1 bound belongs to normalized boxes. In pixel space a box from (10, 10) to
         // (640, 480) needs just a non-negative frame time and a maximum above the minimum on both
         // axes.
         i.region_refs[0].coordinate_space = "pixel";
         i.region_refs[0].box = {10, 10, 640, 480};
       },
       ""},
      {"blank-padded normalized is not bounded",
       [](auto& i) {
         i.region_refs[0].coordinate_space = " normalized ";
         i.region_refs[0].box = {10, 10, 640, 480};
       },
       ""},
      {"unknown space", [](auto& i) { i.region_refs[0].coordinate_space = "polar"; },
       "video_quality_issue_region_invalid"},
      {"no evidence", [](auto& i) { i.observed_evidence.clear(); },
       "video_quality_issue_repair_context_required"},
      {"no candidates", [](auto& i) { i.candidate_affected_node_ids = Strings{}; },
       "video_quality_issue_repair_context_required"},
      {"secret",
       [](auto& i) {
         // Shows that the scan goes into nested objects and that key matching ignores case and
         // outer blanks: " API_Key " is reported as api_key.
         i.observed_evidence.Set("nested", base::json::Object{{" API_Key ", "x"}});
       },
       "video_quality_issue_secret_forbidden:api_key"},
      {"repeated node",
       [](auto& i) {
         // The two entries differ by a leading blank and still count as duplicates, and the error
         // names the trimmed value.
         i.candidate_affected_node_ids = Strings{"n.1", " n.1"};
       },
       "video_quality_issue_candidate_nodes_duplicate:n.1"},
      {"blank reason", [](auto& i) { i.confirmation_reason_codes = {" "}; },
       "video_quality_issue_confirmation_reasons_empty"},
      {"eleven attempts", [](auto& i) { i.repair_budget.max_attempts = 11; },
       "video_quality_issue_repair_budget_invalid"},
      {"ten attempts", [](auto& i) { i.repair_budget.max_attempts = 10; }, ""},
      {"no nodes budget", [](auto& i) { i.repair_budget.max_affected_nodes = 0; },
       "video_quality_issue_repair_budget_invalid"},
  };
  for (const Case& c : cases) {
    // A fresh issue per case keeps one edit from leaking into the next.
    VideoQualityIssue i = UnsealedIssue(Hash('b'));
    c.edit(i);
    // Sealing after the edit gives the broken issue a matching hash, so what fails is the rule
    // under test and not the hash comparison at the end of validation.
    i = *SealVideoQualityIssue(i);
    EXPECT_EQ(CodeOf(ValidateVideoQualityIssue(i)), c.code) << c.name;
  }
  // Here the edit is not followed by sealing. "noise" is a well-formed code, so the earlier rules
  // pass and the hash comparison is what catches the change.
  VideoQualityIssue tampered = Issue(Hash('b'));
  tampered.issue_code = "noise";
  EXPECT_EQ(CodeOf(ValidateVideoQualityIssue(tampered)), "video_quality_issue_content_hash_mismatch");
}

TEST(VideoQualityGateOutcome, ConfigStringList) {
  base::json::Object config;
  config.Set("texts", base::json::Array{"a", " ", "b"});
  // One non-string entry changes how blanks are treated. The list of plain strings above keeps its
  // " " entry, while this mixed one drops the number, the null and the blank. Kept text is not
  // trimmed, so " a " stays as it is.
  config.Set("mixed", base::json::Array{" a ", 1, " ", nullptr, "b"});
  // A lone string is not taken as a list of one; it reads as empty, just like an absent key.
  config.Set("one", "a");
  EXPECT_EQ(ConfigStringList(config, "texts"), (Strings{"a", " ", "b"}));
  EXPECT_EQ(ConfigStringList(config, "mixed"), (Strings{" a ", "b"}));
  EXPECT_TRUE(ConfigStringList(config, "one").empty());
  EXPECT_TRUE(ConfigStringList(config, "absent").empty());
}

// Runs the failure reader over broken contexts, reports, nodes and issues. The report is a valid
// "revise" report shared by the cases, and its content hash ties the issues to it.
TEST(VideoQualityGateOutcome, FailureReaderFirstFailingRule) {
  const VideoStructuredReviewReport report = Report("revise");
  struct Case {
    const char* name;
    std::function<void(base::json::Object&, Node&, ProductionRunContext&)> edit;
    const char* code;
  };
  // Turns an edit of an issue into an edit of the output: the issue list is replaced by one edited
  // and sealed issue. Sealing lets the edit get past the hash check and reach the rules on gate,
  // policy and authority.
  auto issues_with = [&](std::function<void(VideoQualityIssue&)> edit) {
    // The edit is captured by copy because the parameter is gone once issues_with returns. The
    // report can be captured by reference since it outlives the cases.
    return [edit, &report](base::json::Object& o, Node&, ProductionRunContext&) {
      VideoQualityIssue i = UnsealedIssue(report.content_hash);
      edit(i);
      o.Set("quality_issues",
            *base::json::ToValue(std::vector<VideoQualityIssue>{*SealVideoQualityIssue(i)}));
    };
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&, auto&) {}, ""},
      {"v2 context", [](auto&, auto&, auto& c) { c.schema = std::string(kProductionRunContextSchemaV2); },
       "video_quality_gate_v3_context_required"},
      {"no profile", [](auto&, auto&, auto& c) { c.compatibility_profile.reset(); },
       "video_quality_gate_v3_context_required"},
      {"no report", [](auto& o, auto&, auto&) { o.Erase("structured_review_report"); },
       "video_quality_gate_structured_report_required"},
      {"report not an object", [](auto& o, auto&, auto&) { o.Set("structured_review_report", "x"); },
       "video_quality_gate_structured_report_invalid"},
      {"report tampered",
       [](auto& o, auto&, auto&) {
         // Changes the stored JSON after sealing, so the report still decodes but no longer
         // matches its hash.
         o.Find("structured_review_report")->AsObject().Set("report_id", "other");
       },
       "video_structured_review_report_content_hash_mismatch"},
      {"waiting human",
       [](auto& o, auto&, auto&) {
         // This report is properly sealed, so it gets as far as the decision rule, which refuses
         // waiting_human as a failure.
         o.Set("structured_review_report", *base::json::ToValue(Report("waiting_human")));
       },
       "video_quality_gate_failure_report_decision_invalid"},
      {"no issues", [](auto& o, auto&, auto&) { o.Erase("quality_issues"); },
       "video_quality_gate_issues_required"},
      {"empty issues", [](auto& o, auto&, auto&) { o.Set("quality_issues", base::json::Array{}); },
       "video_quality_gate_issues_invalid"},
      {"issues not a list", [](auto& o, auto&, auto&) { o.Set("quality_issues", 3); },
       "video_quality_gate_issues_invalid"},
      {"node without gates", [](auto&, auto& n, auto&) { n.config.Erase("quality_gate_codes"); },
       "video_quality_gate_node_contract_missing"},
      {"invalid issue", issues_with([](auto& i) { i.time_ranges.clear(), i.region_refs.clear(); }),
       "video_quality_issue_localization_required"},
      {"other report", issues_with([](auto& i) { i.review_report_hash = Hash('9'); }),
       "video_quality_gate_issue_report_mismatch"},
      {"gate not the node's", issues_with([](auto& i) { i.failed_gate = "gate.color"; }),
       "video_quality_gate_issue_report_mismatch"},
      {"unknown policy", issues_with([](auto& i) { i.policy_code = "repair.other"; }),
       "video_quality_gate_issue_policy_mismatch"},
      {"issue code not repairable", issues_with([](auto& i) { i.issue_code = "noise"; }),
       "video_quality_gate_issue_policy_mismatch"},
      {"gate among regression refs",
       [](auto&, auto&, auto& c) {
         VideoRepairPolicyRequirement p = Policy();
         // The failed gate is missing from the required rechecks, yet the regression refs name it,
         // and that is enough. The next case drops the regression ref and is refused.
         p.required_recheck_gates = Strings{"gate.other"};
         p.regression_gate_refs = {"gate.sharpness"};
         c = Context({p});
       },
       ""},
      {"gate not rechecked",
       [](auto&, auto&, auto& c) {
         VideoRepairPolicyRequirement p = Policy();
         p.required_recheck_gates = Strings{"gate.other"};
         c = Context({p});
       },
       "video_quality_gate_issue_policy_mismatch"},
      {"later policy of one code wins",
       [](auto&, auto&, auto& c) {
         VideoRepairPolicyRequirement later = Policy();
         // Both policies have the code repair.sharpen, but the later one repairs "noise" and not
         // "blur". The refusal of the blur issue shows that the later entry replaced the earlier
         // one.
         later.repairable_issue_codes = Strings{"noise"};
         c = Context({Policy(), later});
       },
       "video_quality_gate_issue_policy_mismatch"},
      {"action not allowed",
       issues_with([](auto& i) { i.allowed_change_actions = Strings{"replace_subject"}; }),
       "video_quality_gate_issue_authority_expanded"},
      {"drops a kept constraint",
       issues_with([](auto& i) { i.preserve_constraints = Strings{"product_shape"}; }),
       "video_quality_gate_issue_authority_expanded"},
      {"more attempts than policy", issues_with([](auto& i) { i.repair_budget.max_attempts = 4; }),
       "video_quality_gate_issue_authority_expanded"},
      {"policy without attempts",
       [](auto&, auto&, auto& c) {
         VideoRepairPolicyRequirement p = Policy();
         // A policy maximum of 0 grants no attempts rather than unlimited ones, so the issue's
         // budget of 2 goes beyond it.
         p.max_attempts = 0;
         c = Context({p});
       },
       "video_quality_gate_issue_authority_expanded"},
      {"artifact hash missing",
       issues_with([](auto& i) { i.observed_evidence.Erase("artifact_content_hash"); }),
       "video_quality_gate_artifact_hash_required"},
      {"artifact hash not text",
       issues_with([](auto& i) { i.observed_evidence.Set("artifact_content_hash", 7); }),
       "video_quality_gate_artifact_hash_required"},
  };
  for (const Case& c : cases) {
    // The baseline is rebuilt for each case because the edits change the output, node and context
    // in place.
    base::json::Object output = Output(report, {Issue(report.content_hash)});
    Node node = GateNode();
    ProductionRunContext context = Context();
    c.edit(output, node, context);
    auto got = DecodeAndValidateVideoQualityGateFailure(output, node, context);
    EXPECT_EQ(got ? "" : got.error().text(), c.code) << c.name;
  }
}

TEST(VideoQualityGateOutcome, FailureReaderDuplicatesAndOrder) {
  const VideoStructuredReviewReport report = Report("block");
  VideoQualityIssue second = UnsealedIssue(report.content_hash);
  second.issue_id = "issue.2";
  second = *SealVideoQualityIssue(second);
  // issue.2 is passed ahead of issue.1 and must come back first, which shows that the reader does
  // not sort by id.
  auto got = DecodeAndValidateVideoQualityGateFailure(Output(report, {second, Issue(report.content_hash)}),
                                                      GateNode(), Context());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->report.content_hash, report.content_hash);
  ASSERT_EQ(got->issues.size(), 2u);
  EXPECT_EQ(got->issues[0].issue_id, "issue.2");

  // Two issues that differ only in list order seal alike and count as one issue twice.
  VideoQualityIssue reordered = UnsealedIssue(report.content_hash);
  std::ranges::reverse(*reordered.preserve_constraints);
  reordered = *SealVideoQualityIssue(reordered);
  // Sealing sorted the constraints, so reversing them again makes this copy differ from the first
  // issue in list order while both carry the same content hash. Both are valid on their own, which
  // leaves the duplicate rule to fail.
  std::ranges::reverse(*reordered.preserve_constraints);
  auto dup = DecodeAndValidateVideoQualityGateFailure(Output(report, {Issue(report.content_hash), reordered}),
                                                      GateNode(), Context());
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "video_quality_gate_issue_duplicate");
}

TEST(VideoQualityGateOutcome, PassAndHumanReviewReaders) {
  // A null disposition leaves the key out altogether. `passed` is a JSON value so that a test can
  // give it the wrong type.
  auto output = [](const char* decision, base::json::Value passed, const char* disposition) {
    base::json::Object o;
    o.Set("passed", std::move(passed));
    if (disposition) o.Set("quality_disposition", disposition);
    o.Set("structured_review_report", *base::json::ToValue(Report(decision)));
    return o;
  };
  // This helper and the next reduce a reader's result to its error text, with an empty string for
  // success, and let a test replace the node.
  auto pass = [](const base::json::Object& o, const Node& n = GateNode()) {
    auto r = DecodeAndValidateVideoQualityGatePass(o, n, Context());
    return r ? std::string() : r.error().text();
  };
  auto human = [](const base::json::Object& o, const Node& n = GateNode()) {
    auto r = DecodeAndValidateVideoQualityGateHumanReview(o, n, Context());
    return r ? std::string() : r.error().text();
  };
  EXPECT_EQ(pass(output("pass", true, nullptr)), "");
  // The text "true" is not accepted in place of the boolean.
  EXPECT_EQ(pass(output("pass", "true", nullptr)), "video_quality_gate_pass_result_invalid");
  EXPECT_EQ(pass(output("revise", true, nullptr)), "video_quality_gate_pass_report_decision_invalid");
  EXPECT_EQ(pass(output("pass", true, nullptr), GateNode(base::json::Array{})),
            "video_quality_gate_node_contract_missing");
  // The accepted_by_human disposition puts a non-passing report under another rule: it now needs
  // an acceptance record, where the same report without the disposition fails on its decision.
  EXPECT_EQ(pass(output("revise", true, "accepted_by_human")), "video_quality_human_acceptance_required");
  base::json::Object accepted = output("revise", true, "accepted_by_human");
  // A record that holds nothing but the gate code is present but incomplete, so the error changes
  // from required to invalid.
  accepted.Set("human_acceptance", base::json::Object{{"gate_code", "gate.sharpness"}});
  EXPECT_EQ(pass(accepted), "video_quality_human_acceptance_invalid");
  auto v2 = Context();
  v2.schema = std::string(kProductionRunContextSchemaV2);
  EXPECT_EQ(
      DecodeAndValidateVideoQualityGatePass(output("pass", true, nullptr), GateNode(), v2).error().text(),
      "video_quality_gate_v3_context_required");

  // A waiting_human report fails the failure reader and passes the human-review reader.
  base::json::Object waiting = output("waiting_human", false, "human_review_required");
  EXPECT_EQ(human(waiting), "");
  // An empty list and a null both count as having no issues. A list with one empty object is
  // refused below, as is an empty object in place of the list.
  waiting.Set("quality_issues", base::json::Array{});
  EXPECT_EQ(human(waiting), "");
  waiting.Set("quality_issues", nullptr);
  EXPECT_EQ(human(waiting), "");
  waiting.Set("quality_issues", base::json::Array{base::json::Object{}});
  EXPECT_EQ(human(waiting), "video_quality_gate_human_review_issue_forbidden");
  waiting.Set("quality_issues", base::json::Object{});
  EXPECT_EQ(human(waiting), "video_quality_gate_human_review_issue_forbidden");
  // A report that passed leaves nothing for a person to decide, so its decision is refused even
  // though `passed` and the disposition are right.
  EXPECT_EQ(human(output("pass", false, "human_review_required")),
            "video_quality_gate_human_review_decision_invalid");
  // The result rule needs both parts: here `passed` is true, and in the next check the disposition
  // is "repairable".
  EXPECT_EQ(human(output("block", true, "human_review_required")),
            "video_quality_gate_human_review_result_invalid");
  EXPECT_EQ(human(output("block", false, "repairable")), "video_quality_gate_human_review_result_invalid");
  // An array with just a number names no gate, so the node counts as having no gate contract.
  EXPECT_EQ(human(output("block", false, "human_review_required"), GateNode(base::json::Array{1})),
            "video_quality_gate_node_contract_missing");
}

}  // namespace
}  // namespace workflow
