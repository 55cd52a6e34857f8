/*
 * Decodes the output of a quality gate node into one of three outcomes, failure, pass or human
 * review, and refuses output that contradicts its own report, the node's config or the run's
 * requirement plan. The three entry points share the context test and the report intake, then
 * apply their own rules on the report's decision. Only the failure path returns issues, and it
 * holds each one to the repair policy it names. Checks run in a fixed order and the first one that
 * fails gives the error code, so moving a check changes which code a caller sees.
 */
#include "workflow/video_quality_gate_outcome.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "base/json/record.h"
#include "workflow/video_capability_requirement_plan.h"
#include "workflow/video_contract.h"

namespace workflow {
namespace {

// Beyond the schema name, both attachments must be present. The failure decoder dereferences
// requirement_plan on the strength of this test.
bool IsV3Context(const ProductionRunContext& c) {
  return c.schema == kProductionRunContextSchemaV3 && c.requirement_plan && c.compatibility_profile;
}

// A value read as a record by way of its JSON; members the record lacks are ignored.
template <class T>
base::Status ReadRecord(const base::json::Value& value, T& out) {
  return base::json::FromValue(value, out, base::json::Members::kLenient);
}

// A missing report and an unreadable one get separate codes, while errors from the report's own
// validation are passed on unchanged.
base::Result<VideoStructuredReviewReport> IntakeReport(const base::json::Object& output) {
  const base::json::Value* raw = output.Find("structured_review_report");
  if (!raw) return base::Fail("video_quality_gate_structured_report_required");
  VideoStructuredReviewReport report;
  if (auto st = ReadRecord(*raw, report); !st)
    return base::Fail("video_quality_gate_structured_report_invalid");
  if (auto st = ValidateVideoStructuredReviewReport(report); !st) return std::unexpected(st.error());
  return report;
}

bool Contains(const std::vector<std::string>& values, const std::string& value) {
  return std::ranges::find(values, value) != values.end();
}

// A null policy stands for a policy code that the plan doesn't list, and is a mismatch. The failed
// gate may be either a recheck gate or a regression gate of the policy.
base::Status CheckIssueAgainstPolicy(const VideoQualityIssue& issue,
                                     const VideoRepairPolicyRequirement* policy) {
  if (!policy || !Contains(Items(policy->repairable_issue_codes), issue.issue_code) ||
      (!Contains(Items(policy->required_recheck_gates), issue.failed_gate) &&
       !Contains(policy->regression_gate_refs, issue.failed_gate)))
    return base::Fail("video_quality_gate_issue_policy_mismatch");
  // The two subset tests run in opposite directions. An issue may allow fewer actions than the
  // policy but no others, and must keep all of the policy's preserve constraints though it may add
  // more.
  const bool actions_within = std::ranges::all_of(
      Items(issue.allowed_change_actions),
      [&](const std::string& a) { return Contains(Items(policy->allowed_change_actions), a); });
  const bool keeps_all = std::ranges::all_of(policy->preserve_constraints, [&](const std::string& p) {
    return Contains(Items(issue.preserve_constraints), p);
  });
  // Equal budgets pass: under a policy with 3 attempts, an issue asking for 3 is accepted and one
  // asking for 4 is refused.
  if (!actions_within || !keeps_all || issue.repair_budget.max_attempts > policy->max_attempts)
    return base::Fail("video_quality_gate_issue_authority_expanded");
  return base::Ok();
}

}  // namespace

base::Result<VideoQualityGateFailure> DecodeAndValidateVideoQualityGateFailure(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context) {
  if (!IsV3Context(context)) return base::Fail("video_quality_gate_v3_context_required");
  // A plan that cannot be read as a requirement plan is no v3 plan.
  VideoCapabilityRequirementPlan plan;
  if (auto st = ReadRecord(base::json::Value(*context.requirement_plan), plan); !st)
    return base::Fail("video_quality_gate_v3_context_required");
  VideoQualityGateFailure out;
  auto report = IntakeReport(output);
  if (!report) return std::unexpected(report.error());
  // A report that passes or waits for a human is not a failure and can't be returned as one.
  if (report->decision != "block" && report->decision != "revise")
    return base::Fail("video_quality_gate_failure_report_decision_invalid");
  const base::json::Value* raw_issues = output.Find("quality_issues");
  if (!raw_issues) return base::Fail("video_quality_gate_issues_required");
  std::vector<VideoQualityIssue> issues;
  // An empty list is as invalid as an unreadable one, so a failure returned from here has at least
  // one issue.
  if (auto st = ReadRecord(*raw_issues, issues); !st || issues.empty())
    return base::Fail("video_quality_gate_issues_invalid");
  const std::vector<std::string> gates = ConfigStringList(node.config, "quality_gate_codes");
  if (gates.empty()) return base::Fail("video_quality_gate_node_contract_missing");

  // The map points into plan, which must stay alive and unchanged through the loop. If two
  // requirements share a policy code, the later one wins.
  std::map<std::string, const VideoRepairPolicyRequirement*, std::less<>> policies;
  for (const VideoRepairPolicyRequirement& p : plan.repair_policy_requirements) policies[p.policy_code] = &p;
  std::set<std::string, std::less<>> seen;
  for (const VideoQualityIssue& issue : issues) {
    if (auto st = ValidateVideoQualityIssue(issue); !st) return std::unexpected(st.error());
    // Duplicates are found by content hash, so two issues on the same gate are fine as long as
    // their hashes differ.
    if (!seen.insert(issue.content_hash).second) return base::Fail("video_quality_gate_issue_duplicate");
    // Ties the issue to this very report and to a gate this node runs, which keeps out issues
    // carried over from another review.
    if (issue.review_report_hash != report->content_hash || !Contains(gates, issue.failed_gate))
      return base::Fail("video_quality_gate_issue_report_mismatch");
    auto policy = policies.find(issue.policy_code);
    if (auto st = CheckIssueAgainstPolicy(issue, policy == policies.end() ? nullptr : policy->second); !st)
      return std::unexpected(st.error());
    // The evidence must name the artifact it was observed on by a well-formed hash. Only the form
    // is checked here, not whether such an artifact exists.
    const std::string* artifact = issue.observed_evidence.FindString("artifact_content_hash");
    if (!artifact || !ValidSHA256Ref(*artifact))
      return base::Fail("video_quality_gate_artifact_hash_required");
  }
  // Moved only after the loop, which still reads the report's content hash.
  out.report = std::move(*report);
  out.issues = std::move(issues);
  return out;
}

base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGatePass(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context) {
  // Only an explicit true counts; a missing member fails like false does.
  if (output.FindBool("passed") != std::optional<bool>(true))
    return base::Fail("video_quality_gate_pass_result_invalid");
  if (!IsV3Context(context)) return base::Fail("video_quality_gate_v3_context_required");
  auto report = IntakeReport(output);
  if (!report) return std::unexpected(report.error());
  const std::vector<std::string> gates = ConfigStringList(node.config, "quality_gate_codes");
  const std::string* disposition = output.FindString("quality_disposition");
  // Tested before the decision, so output claiming human acceptance gets an acceptance code even
  // when its report says pass.
  if (disposition && *disposition == "accepted_by_human") {
    if (!output.Contains("human_acceptance")) return base::Fail("video_quality_human_acceptance_required");
    // The human acceptance record and its check are not in this tree yet: until they are,
    // no acceptance is taken as valid.
    return base::Fail("video_quality_human_acceptance_invalid");
  }
  if (report->decision != "pass") return base::Fail("video_quality_gate_pass_report_decision_invalid");
  if (gates.empty()) return base::Fail("video_quality_gate_node_contract_missing");
  return report;
}

base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGateHumanReview(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context) {
  const std::string* disposition = output.FindString("quality_disposition");
  // Both signs are needed: passed must be false and the disposition must ask for a human. A plain
  // failure without that disposition is refused here.
  if (output.FindBool("passed") != std::optional<bool>(false) || !disposition ||
      *disposition != "human_review_required")
    return base::Fail("video_quality_gate_human_review_result_invalid");
  if (!IsV3Context(context)) return base::Fail("video_quality_gate_v3_context_required");
  auto report = IntakeReport(output);
  if (!report) return std::unexpected(report.error());
  // Wider than the failure path by one decision, waiting_human; a pass is still refused.
  if (report->decision != "block" && report->decision != "revise" && report->decision != "waiting_human")
    return base::Fail("video_quality_gate_human_review_decision_invalid");
  if (ConfigStringList(node.config, "quality_gate_codes").empty())
    return base::Fail("video_quality_gate_node_contract_missing");
  // Repair issues don't belong in this outcome. An absent member, null and [] are accepted, while
  // a filled list or a value that is not an array, such as {}, is refused.
  if (const base::json::Value* issues = output.Find("quality_issues")) {
    const base::json::Array* list = issues->IfArray();
    if (!issues->IsNull() && (!list || !list->empty()))
      return base::Fail("video_quality_gate_human_review_issue_forbidden");
  }
  return report;
}

}  // namespace workflow
