/*
 * Seals and validates quality issues and human acceptances, and reads a gate's output back as one
 * of three results: failure, pass or human review. The three decoders share one path: they require
 * a v3 context, take in the structured report through ReportIntake and then check what their
 * result allows. The report's content hash ties the parts together, since issues and acceptances
 * must name the hash of the report they arrive with. A failure is further held against the repair
 * policies of the requirement plan, so that an issue cannot claim more than its policy grants. The
 * closure function stands apart and computes which workflow nodes lie downstream of given ones.
 */
#include "workflow/video/video_quality_issue.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "workflow/video/video_capability_requirement_plan.h"

namespace workflow {
namespace {

namespace j = base::json;

// An unset list stays unset; it is not turned into an empty one.
void SortStrings(VideoStrings& list) {
  if (list) std::ranges::sort(*list);
}

// Sorting the lists before hashing makes the hash independent of their order: evidence "b", "a"
// gives the same hash as "a", "b". A list field added to the issue needs a line here if its order
// carries no meaning.
const ContentHashRule<VideoQualityIssue> kIssueHash{
    .hash = [](VideoQualityIssue& i) -> std::string& { return i.content_hash; },
    .canonicalize =
        [](VideoQualityIssue& i) {
          // Ranges that start together are ordered by their end.
          SortVideoRecords(i.time_ranges, [](const VideoTimeRange& r) {
            return std::make_tuple(r.start_seconds, r.end_seconds);
          });
          SortVideoRecords(i.region_refs, [](const VideoRegionRef& r) { return r.frame_timestamp_seconds; });
          SortStrings(i.evidence_refs);
          SortStrings(i.expected_constraints);
          SortStrings(i.allowed_change_actions);
          SortStrings(i.preserve_constraints);
          SortStrings(i.candidate_affected_node_ids);
          std::ranges::sort(i.confirmation_reason_codes);
        }};

const ContentHashRule<VideoQualityHumanAcceptance> kAcceptanceHash{
    .hash = [](VideoQualityHumanAcceptance& a) -> std::string& { return a.content_hash; },
    .canonicalize = [](VideoQualityHumanAcceptance& a) { SortStrings(a.artifact_refs); }};

// The box holds two corners, with the second strictly beyond the first on both axes. A box of 0,
// 0, 5, 5 is fine in pixels but not in normalized space, where the coordinates must lie between 0
// and 1.
bool RegionValid(const VideoRegionRef& r) {
  if (r.frame_timestamp_seconds < 0 || !InVocabularyTrimmed(r.coordinate_space, {"normalized", "pixel"}))
    return false;
  const auto& b = r.box;
  // Written as a negated "greater than" so that NaN fails as well, along with boxes of zero width
  // or height.
  if (!(b[2] > b[0]) || !(b[3] > b[1])) return false;
  if (r.coordinate_space == "normalized") return b[0] >= 0 && b[1] >= 0 && b[2] <= 1 && b[3] <= 1;
  return true;
}

// A value of the output read as a record: written back to JSON, unknown keys ignored.
template <class T>
bool ReadAs(const j::Value& value, T& out) {
  auto bytes = j::Encode(value);
  return bytes && j::DecodeInto(*bytes, out);
}

// Gives separate codes for a report that is absent and one that cannot be read, and passes on the
// validator's own error for one that reads but breaks a rule.
base::Result<VideoStructuredReviewReport> ReportIntake(const j::Object& output) {
  const j::Value* raw = output.Find("structured_review_report");
  if (!raw) return base::Fail("video_quality_gate_structured_report_required");
  VideoStructuredReviewReport report;
  if (!ReadAs(*raw, report)) return base::Fail("video_quality_gate_structured_report_invalid");
  if (auto st = ValidateVideoStructuredReviewReport(report); !st) return std::unexpected(st.error());
  return report;
}

// Compares iterators from separate Items calls, so Items has to return a reference to the same
// list each time; returning a copy would make the comparison undefined.
bool ListHas(const VideoStrings& list, std::string_view value) {
  return std::ranges::find(Items(list), value) != Items(list).end();
}
bool ListHas(const std::vector<std::string>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

}  // namespace

// Returns a sealed issue and leaves the argument as it was. Changing a hashed field afterwards
// requires sealing again, or validation reports a mismatch.
base::Result<VideoQualityIssue> SealVideoQualityIssue(const VideoQualityIssue& issue) {
  return SealContentHash(issue, kIssueHash);
}

// Stops at the first broken rule, so the order of the checks decides which code a caller sees. The
// hash comparison comes last, after the content itself has been found valid.
base::Status ValidateVideoQualityIssue(const VideoQualityIssue& i) {
  if (i.schema != kVideoQualityIssueSchema) return base::Fail("video_quality_issue_schema_unsupported");
  if (!ValidVideoProductionID(i.issue_id) || !ValidVideoProductionID(i.issue_code) ||
      !ValidVideoProductionID(i.failed_gate) || !ValidVideoProductionID(i.policy_code))
    return base::Fail("video_quality_issue_identity_invalid");
  if (!ValidSHA256Ref(i.review_report_hash) || !ValidSHA256Ref(i.content_hash) ||
      base::IsBlank(i.artifact_ref) || i.created_at.IsZero())
    return base::Fail("video_quality_issue_evidence_identity_invalid");
  // One kind of place is enough: a time range or a region.
  if (i.time_ranges.empty() && i.region_refs.empty())
    return base::Fail("video_quality_issue_localization_required");
  // The negated comparisons also reject NaN. A range from 2 to 2 fails too, because the end must
  // lie after the start.
  for (const VideoTimeRange& r : i.time_ranges)
    if (!(r.start_seconds >= 0) || !(r.end_seconds > r.start_seconds))
      return base::Fail("video_quality_issue_time_range_invalid");
  for (const VideoRegionRef& r : i.region_refs)
    if (!RegionValid(r)) return base::Fail("video_quality_issue_region_invalid");
  if (i.observed_evidence.empty() || Items(i.evidence_refs).empty() ||
      Items(i.expected_constraints).empty() || Items(i.allowed_change_actions).empty() ||
      Items(i.preserve_constraints).empty() || Items(i.candidate_affected_node_ids).empty())
    return base::Fail("video_quality_issue_repair_context_required");
  // The name of the offending field goes into the error, but not its value.
  if (std::string key = ForbiddenSecretLikeField(j::Value(i.observed_evidence)); !key.empty())
    return base::Fail("video_quality_issue_secret_forbidden:" + key);
  // Pairs each list with its own error code, so the code tells which list has a blank or repeated
  // entry.
  for (const auto& [code, list] : {std::pair{"video_quality_issue_evidence", &i.evidence_refs},
                                   {"video_quality_issue_expected_constraints", &i.expected_constraints},
                                   {"video_quality_issue_change_actions", &i.allowed_change_actions},
                                   {"video_quality_issue_preserve_constraints", &i.preserve_constraints},
                                   {"video_quality_issue_candidate_nodes", &i.candidate_affected_node_ids}})
    if (auto st = UniqueNonEmpty(code, *list); !st) return st;
  // Confirmation reasons are not part of the emptiness check above, unlike the lists in the loop.
  if (auto st = UniqueNonEmpty("video_quality_issue_confirmation_reasons", i.confirmation_reason_codes); !st)
    return st;
  // Attempts run from 1 to 10 inclusive, whatever the policy says: a policy with 11 would lead to
  // an issue that fails here. Affected nodes have just a lower limit.
  if (i.repair_budget.max_attempts < 1 || i.repair_budget.max_attempts > 10 ||
      i.repair_budget.max_affected_nodes < 1)
    return base::Fail("video_quality_issue_repair_budget_invalid");
  return VerifyContentHash(i, kIssueHash, {.mismatch = "video_quality_issue_content_hash_mismatch"});
}

base::Result<VideoQualityHumanAcceptance> SealVideoQualityHumanAcceptance(
    const VideoQualityHumanAcceptance& a) {
  return SealContentHash(a, kAcceptanceHash);
}

// Field problems share one code; a wrong hash and bad artifact references have their own. The hash
// is compared once its form is known to be valid.
base::Status ValidateVideoQualityHumanAcceptance(const VideoQualityHumanAcceptance& a) {
  if (a.schema != kVideoQualityHumanAcceptanceSchema || !ValidVideoProductionID(a.gate_code) ||
      !ValidSHA256Ref(a.review_report_hash) || !ValidSHA256Ref(a.artifact_content_hash) ||
      Items(a.artifact_refs).empty() || !CompleteProductionApprovalEvidence(a.approval) ||
      a.created_at.IsZero() || !ValidSHA256Ref(a.content_hash))
    return base::Fail("video_quality_human_acceptance_invalid");
  if (auto st = VerifyContentHash(a, kAcceptanceHash,
                                  {.mismatch = "video_quality_human_acceptance_content_hash_mismatch"});
      !st)
    return st;
  return UniqueNonEmpty("video_quality_human_acceptance_artifacts", a.artifact_refs);
}

// Lenient by design of its result: a missing key or a value that is no array gives an empty list,
// and entries that are blank or not strings are skipped. Strings are neither trimmed nor made
// unique, so "gate.a" listed twice counts as two gates.
std::vector<std::string> ConfigStringList(const j::Object& config, std::string_view key) {
  std::vector<std::string> out;
  const j::Array* list = config.FindArray(key);
  if (!list) return out;
  for (const j::Value& v : *list)
    if (v.IsString() && !base::IsBlank(v.AsString())) out.push_back(v.AsString());
  return out;
}

// Walks the edges breadth first from the anchors and returns them with everything reachable. The
// result follows the order of the definition's nodes, not that of the anchors or edges: with nodes
// a, b, c, edges a to b and b to c, and anchor b, it is b, c.
base::Result<std::vector<std::string>> DeterministicDownstreamClosure(const std::vector<std::string>& anchors,
                                                                      const Definition& definition) {
  const std::vector<Node>& nodes = Items(definition.nodes);
  // The views in these sets borrow their text from the definition and the anchors, which must stay
  // unchanged until the function returns; the result holds copies.
  std::unordered_set<std::string_view> known;
  for (const Node& n : nodes) known.insert(n.id);
  // An unknown anchor fails before the walk, since it would otherwise vanish silently from the
  // result.
  for (const std::string& a : anchors)
    if (!known.contains(a)) return base::Fail("video_repair_plan_node_missing:" + a);
  std::unordered_map<std::string_view, std::set<std::string_view>> successors;
  for (const Edge& e : Items(definition.edges)) successors[e.source].insert(e.target);
  std::unordered_set<std::string_view> visited;
  std::deque<std::string_view> queue;
  for (const std::string& a : anchors)
    if (visited.insert(a).second) queue.push_back(a);
  while (!queue.empty()) {
    const std::string_view at = queue.front();
    queue.pop_front();
    auto it = successors.find(at);
    if (it == successors.end()) continue;
    // A node enters the queue on its first visit only, which ends the walk even when the edges
    // form a cycle.
    for (std::string_view next : it->second)
      if (visited.insert(next).second) queue.push_back(next);
  }
  std::vector<std::string> out;
  // Going through the nodes also leaves out edge targets that the definition does not contain, and
  // the search in the result keeps a repeated node id from appearing twice.
  for (const Node& n : nodes)
    if (visited.contains(n.id) && std::ranges::find(out, n.id) == out.end()) out.push_back(n.id);
  return out;
}

// Guards the dereference of requirement_plan in the failure decoder, so the plan test must stay
// part of it.
bool IsVideoQualityV3Context(const ProductionRunContext& c) {
  return c.schema == kProductionRunContextSchemaV3 && c.requirement_plan && c.compatibility_profile;
}

// Accepts the output as a whole or not at all: one bad issue rejects the rest with it.
base::Result<VideoQualityGateFailure> DecodeAndValidateVideoQualityGateFailure(
    const j::Object& output, const Node& node, const ProductionRunContext& context) {
  if (!IsVideoQualityV3Context(context)) return base::Fail("video_quality_gate_v3_context_required");
  auto report = ReportIntake(output);
  if (!report) return std::unexpected(report.error());
  if (report->decision != "block" && report->decision != "revise")
    return base::Fail("video_quality_gate_failure_report_decision_invalid");
  const j::Value* raw_issues = output.Find("quality_issues");
  if (!raw_issues) return base::Fail("video_quality_gate_issues_required");
  std::vector<VideoQualityIssue> issues;
  if (!ReadAs(*raw_issues, issues) || issues.empty()) return base::Fail("video_quality_gate_issues_invalid");
  const std::vector<std::string> gates = ConfigStringList(node.config, "quality_gate_codes");
  if (gates.empty()) return base::Fail("video_quality_gate_node_contract_missing");
  // A plan that does not read as a plan grants no repair policy.
  VideoCapabilityRequirementPlan plan;
  // The map points into plan, which therefore must outlive it and not change afterwards. If two
  // policies have the same code, the later one counts.
  std::map<std::string, const VideoRepairPolicyRequirement*, std::less<>> policies;
  if (j::FromValue(j::Value(*context.requirement_plan), plan))
    for (const VideoRepairPolicyRequirement& p : plan.repair_policy_requirements)
      policies[p.policy_code] = &p;
  std::set<std::string, std::less<>> seen;
  for (const VideoQualityIssue& issue : issues) {
    // Runs before the content hash is used to spot duplicates, because this is where the hash is
    // shown to match the content.
    if (auto st = ValidateVideoQualityIssue(issue); !st) return std::unexpected(st.error());
    if (!seen.insert(issue.content_hash).second) return base::Fail("video_quality_gate_issue_duplicate");
    // The issue must belong to this report and to a gate that this node runs.
    if (issue.review_report_hash != report->content_hash || !ListHas(gates, issue.failed_gate))
      return base::Fail("video_quality_gate_issue_report_mismatch");
    // The policy has to cover both the issue code and the failed gate; the gate may appear among
    // its recheck gates or its regression gates.
    auto it = policies.find(issue.policy_code);
    if (it == policies.end() || !ListHas(it->second->repairable_issue_codes, issue.issue_code) ||
        (!ListHas(it->second->required_recheck_gates, issue.failed_gate) &&
         !ListHas(it->second->regression_gate_refs, issue.failed_gate)))
      return base::Fail("video_quality_gate_issue_policy_mismatch");
    const VideoRepairPolicyRequirement& p = *it->second;
    // The comparisons run in opposite directions. Actions in the issue must be allowed by the
    // policy, while constraints in the policy must reappear in the issue, which may add more. With
    // a policy of 3 attempts, an issue may ask for 2 or 3 but not 4.
    const bool within =
        std::ranges::all_of(Items(issue.allowed_change_actions),
                            [&](const std::string& a) { return ListHas(p.allowed_change_actions, a); }) &&
        std::ranges::all_of(p.preserve_constraints,
                            [&](const std::string& c) { return ListHas(issue.preserve_constraints, c); }) &&
        issue.repair_budget.max_attempts <= p.max_attempts;
    if (!within) return base::Fail("video_quality_gate_issue_authority_expanded");
    const std::string* artifact = issue.observed_evidence.FindString("artifact_content_hash");
    if (!artifact || !ValidSHA256Ref(*artifact))
      return base::Fail("video_quality_gate_artifact_hash_required");
  }
  return VideoQualityGateFailure{.report = std::move(*report), .issues = std::move(issues)};
}

// Has two ways to pass: a report that decides "pass", or a person's acceptance. Both need passed
// to be present and true.
base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGatePass(
    const j::Object& output, const Node& node, const ProductionRunContext& context) {
  const std::optional<bool> passed = output.FindBool("passed");
  if (!passed || !*passed) return base::Fail("video_quality_gate_pass_result_invalid");
  if (!IsVideoQualityV3Context(context)) return base::Fail("video_quality_gate_v3_context_required");
  auto report = ReportIntake(output);
  if (!report) return report;
  const std::vector<std::string> gates = ConfigStringList(node.config, "quality_gate_codes");
  const std::string* disposition = output.FindString("quality_disposition");
  // This branch does not look at the report's decision, because the acceptance stands in its
  // place.
  if (disposition && *disposition == "accepted_by_human") {
    const j::Value* raw = output.Find("human_acceptance");
    if (!raw) return base::Fail("video_quality_human_acceptance_required");
    VideoQualityHumanAcceptance acceptance;
    // Matching the report hash keeps an acceptance given for one report from being used with
    // another.
    if (!ReadAs(*raw, acceptance) || !ValidateVideoQualityHumanAcceptance(acceptance) ||
        acceptance.review_report_hash != report->content_hash)
      return base::Fail("video_quality_human_acceptance_invalid");
    // An acceptance covers one gate, so a node with two gates cannot pass by it, even if one of
    // them matches.
    if (gates.size() != 1 || gates.front() != acceptance.gate_code)
      return base::Fail("video_quality_human_acceptance_gate_mismatch");
    return report;
  }
  if (report->decision != "pass") return base::Fail("video_quality_gate_pass_report_decision_invalid");
  if (gates.empty()) return base::Fail("video_quality_gate_node_contract_missing");
  return report;
}

base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGateHumanReview(
    const j::Object& output, const Node& node, const ProductionRunContext& context) {
  const std::optional<bool> passed = output.FindBool("passed");
  const std::string* disposition = output.FindString("quality_disposition");
  // An absent passed flag is refused and not read as false.
  if (!passed || *passed || !disposition || *disposition != "human_review_required")
    return base::Fail("video_quality_gate_human_review_result_invalid");
  if (!IsVideoQualityV3Context(context)) return base::Fail("video_quality_gate_v3_context_required");
  auto report = ReportIntake(output);
  if (!report) return report;
  // "waiting_human" is valid here but not in the failure decoder.
  if (report->decision != "block" && report->decision != "revise" && report->decision != "waiting_human")
    return base::Fail("video_quality_gate_human_review_decision_invalid");
  if (ConfigStringList(node.config, "quality_gate_codes").empty())
    return base::Fail("video_quality_gate_node_contract_missing");
  // An absent key, null and an empty list all mean "no issues". Anything else is refused, since
  // repair issues may not accompany an output that still awaits a person.
  if (const j::Value* issues = output.Find("quality_issues")) {
    auto bytes = j::Encode(*issues);
    if (!bytes || (*bytes != "null" && *bytes != "[]"))
      return base::Fail("video_quality_gate_human_review_issue_forbidden");
  }
  return report;
}

}  // namespace workflow
