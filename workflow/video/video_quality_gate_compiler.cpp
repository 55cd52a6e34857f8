/*
 * Turns one node's deterministic measurement into a gate verdict and lets a person later confirm
 * or accept what the measurement could not settle. The run context is first read into one
 * Authority, from which the gate, its pinned threshold profile and the master review contract are
 * taken. The compile path decodes the observation, aggregates a report under that contract, and
 * for a failed outcome builds issues that carry the report's hash. Both human paths start from the
 * compiled output: they validate its report, read the context again and require the report to
 * match the contract that context yields. State lives in the call; each result is a new object or
 * the first error met.
 */
#include "workflow/video/video_quality_gate_compiler.h"

#include <algorithm>
#include <string>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/string_member.h"
#include "base/text.h"
#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_quality_execution_binding.h"
#include "workflow/video/video_workflow_compatibility.h"

namespace workflow {
namespace {

namespace j = base::json;

// Each of these four codes is returned from more than one place, so they are named once to stay
// identical.
constexpr std::string_view kV3ContextRequired = "video_quality_gate_compiler_v3_context_required";
constexpr std::string_view kSingleGateRequired = "video_quality_gate_compiler_single_gate_required";
constexpr std::string_view kMethodGateMissing = "video_quality_gate_compiler_method_gate_missing";
constexpr std::string_view kEvidenceMismatch = "video_quality_gate_compiler_threshold_evidence_mismatch";
// Ours: a human decision over a report compiled for another gate, node or method revision.
constexpr std::string_view kDecisionReportMismatch = "video_quality_gate_human_decision_report_mismatch";

// The nested records of a v3 production run context, read once per call. The context
// holds them as JSON objects; one that does not read as its record is no v3 authority.
struct Authority {
  // Stays default-constructed when the context has no method snapshot and the caller did not
  // require one.
  VideoProductionMethodSnapshot method{};
  VideoCapabilityRequirementPlan plan{};
  VideoWorkflowCompatibilityProfile profile{};
  // Kept in context order, which matters because FirstPin takes the first match.
  std::vector<VideoQualityThresholdProfilePin> pins{};
};

// Reduces a conversion to yes or no. The converter's own error is dropped, and ReadAuthority
// reports its context code instead.
template <class T>
bool Read(const j::Object& object, T& out) {
  return static_cast<bool>(j::FromValue(j::Value(object), out));
}

// need_method decides only whether a missing method snapshot is an error. A snapshot that is
// present must read as its record either way, so a malformed one fails even callers that never
// look at it.
base::Result<Authority> ReadAuthority(const ProductionRunContext& c, bool need_method) {
  Authority a;
  if (c.schema != kProductionRunContextSchemaV3 || !c.requirement_plan || !c.compatibility_profile ||
      (need_method && !c.method_snapshot))
    return base::Fail(kV3ContextRequired);
  if ((c.method_snapshot && !Read(*c.method_snapshot, a.method)) || !Read(*c.requirement_plan, a.plan) ||
      !Read(*c.compatibility_profile, a.profile))
    return base::Fail(kV3ContextRequired);
  a.pins.reserve(c.threshold_profile_pins.size());
  for (const j::Object& o : c.threshold_profile_pins) {
    // The record is read straight into its slot. One unreadable pin fails the whole call, so no
    // caller sees a shortened pin list.
    if (!Read(o, a.pins.emplace_back())) return base::Fail(kV3ContextRequired);
  }
  return a;
}

using base::json::TrimmedString;

// Returns a copy, so the result does not depend on the lifetime of the source object. An absent
// member becomes an empty object.
j::Object ObjectOr(const j::Object& o, std::string_view key) {
  const j::Object* v = o.FindObject(key);
  return v ? *v : j::Object();
}

bool IsDeterministicExecutor(std::string_view e) {
  return e == "deterministic_media" || e == "deterministic_cv";
}

// The single code of the node's quality_gate_codes, texts as written.
base::Result<std::string> SingleGateCode(const Node& node) {
  std::vector<std::string> codes = ConfigStringList(node.config, "quality_gate_codes");
  // Zero codes fail just as two do: the contract, the report and the verdict are all built for
  // exactly one gate.
  if (codes.size() != 1) return base::Fail(kSingleGateRequired);
  return std::move(codes.front());
}

// The pointer refers into the snapshot passed in and lives no longer than it does. With duplicate
// gate codes the earliest definition wins.
const VideoReviewGateDefinition* FirstGate(const VideoProductionMethodSnapshot& m, std::string_view code) {
  for (const VideoReviewGateDefinition& g : m.review_gates)
    if (g.gate_code == code) return &g;
  return nullptr;
}

// Looks up by profile id alone, so callers that need the pin to fit the gate compare the
// capability code themselves. The pointer is valid while the Authority is.
const VideoQualityThresholdProfilePin* FirstPin(const Authority& a, std::string_view profile) {
  for (const VideoQualityThresholdProfilePin& p : a.pins)
    if (p.profile_id == profile) return &p;
  return nullptr;
}

// Ties a measurement to the pinned configuration: the analyzer's reported threshold hash must
// equal the pin's execution_config_hash, and the versions must agree too. A match on one of them
// is not enough.
bool AnalyzerMatches(const VideoDeterministicReviewResult& r, const VideoQualityThresholdProfilePin& pin) {
  return TrimmedString(r.analyzer, "threshold_profile_hash") == pin.execution_config_hash &&
         TrimmedString(r.analyzer, "version") == pin.analyzer_version;
}

// Every field comes from the authority, the node or the gate, and none from the clock or the
// dispatch. This matters because DecisionReportMatches compiles the contract again later and
// compares hashes; a value that changes from call to call would break that comparison.
base::Result<VideoHarnessReviewContract> MasterContract(const Authority& a, const Node& node,
                                                        const VideoReviewGateDefinition& gate) {
  VideoHarnessReviewContract c;
  c.schema = std::string(kVideoHarnessReviewContractSchema);
  c.contract_id = "review.contract." + a.method.method_snapshot_id + "." + node.id;
  c.stage = TrimmedString(node.config, "method_stage_code");
  if (c.stage.empty()) c.stage = "quality_review";
  c.request_content_hash = a.plan.request_hash;
  c.treatment_content_hash = a.plan.treatment_hash;
  c.manifest_content_hash = a.plan.manifest_hash;
  c.method_content_hash = a.method.content_hash;
  c.questions = std::vector<VideoHarnessReviewQuestion>{VideoQualityGateQuestion(gate)};
  // The method's creation time, not the current time, for the same reason of repeatability.
  c.created_at = a.method.created_at;
  return SealVideoHarnessReviewContract(c);
}

// Works through the findings in order and stops at the first one that cannot be authorised, so the
// caller gets an issue for each finding or none at all. The result therefore lines up with
// result.findings index by index, which ConfirmVideoQualityGateFindings relies on.
base::Result<std::vector<VideoQualityIssue>> AuthorizedIssues(
    const Authority& a, const Definition& definition, std::string_view dispatch_id,
    const base::Timestamp& evaluated_at, const VideoReviewGateDefinition& gate,
    const VideoDeterministicReviewResult& result, const VideoStructuredReviewReport& report) {
  if (result.findings.empty()) return base::Fail("video_quality_gate_compiler_findings_required");
  std::vector<VideoQualityIssue> issues;
  issues.reserve(result.findings.size());
  size_t n = 0;
  for (const j::Object& finding : result.findings) {
    // Counts from 1 over the findings passed in. For dispatch "d7" the first two issue ids are
    // hashed from "d7.1" and "d7.2", so reordering or filtering the findings changes which id a
    // finding gets.
    ++n;
    const std::string code = TrimmedString(finding, "code");
    const VideoWorkflowQualityIssueBinding* binding = nullptr;
    // The key is the pair of gate and finding code, so the same finding code may lead to different
    // issues under different gates. The first matching binding wins.
    for (const VideoWorkflowQualityIssueBinding& b : a.profile.quality_issue_bindings)
      if (b.gate_code == gate.gate_code && b.finding_code == code) {
        binding = &b;
        break;
      }
    if (!binding)
      return base::Fail("video_quality_gate_compiler_finding_unbound:" + gate.gate_code + ":" + code);
    const VideoRepairPolicyRequirement* policy = nullptr;
    for (const VideoRepairPolicyRequirement& p : a.plan.repair_policy_requirements)
      if (p.policy_code == binding->policy_code) {
        policy = &p;
        break;
      }
    // A binding alone does not authorise a repair. The policy it names must exist in the plan and
    // must itself list the issue code as repairable.
    if (!policy || std::ranges::find(Items(policy->repairable_issue_codes), binding->issue_code) ==
                       Items(policy->repairable_issue_codes).end())
      return base::Fail("video_quality_gate_compiler_issue_not_authorized");
    auto [ranges, regions] = QualityFindingLocalization(finding, result.measured_values);
    // Either a time range or a region is enough. A finding without usable ranges still gets
    // through when the measured duration is known, because the whole clip then stands in.
    if (ranges.empty() && regions.empty())
      return base::Fail("video_quality_gate_compiler_finding_not_localized:" + code);
    // The closure is used for its size, as the repair budget below; the issue itself lists the
    // binding's candidate nodes.
    auto closure = DeterministicDownstreamClosure(Items(binding->candidate_node_ids), definition);
    if (!closure) return std::unexpected(closure.error());
    // Starts with the policy's rules and adds those of each plan requirement for this gate.
    // Repeats are expected here and removed when expected_constraints is set.
    std::vector<std::string> expected = Items(policy->source_rule_refs);
    for (const VideoQualityGateRequirement& q : Items(a.plan.quality_gate_requirements))
      if (q.gate_code == gate.gate_code)
        expected.insert(expected.end(), Items(q.source_rule_refs).begin(), Items(q.source_rule_refs).end());

    VideoQualityIssue issue;
    issue.schema = std::string(kVideoQualityIssueSchema);
    issue.issue_id =
        StableVideoQualityID("quality.issue", std::string(dispatch_id) + "." + std::to_string(n));
    issue.issue_code = binding->issue_code;
    issue.failed_gate = gate.gate_code;
    issue.review_report_hash = report.content_hash;
    issue.artifact_ref =
        Items(result.artifact_refs).empty() ? std::string() : Items(result.artifact_refs).front();
    issue.time_ranges = std::move(ranges);
    issue.region_refs = std::move(regions);
    // The evidence carries the measurement itself beside the hashes, so an issue can be read
    // without going back to the raw output.
    issue.observed_evidence.Set("artifact_content_hash", result.artifact_content_hash);
    issue.observed_evidence.Set("measured_values", result.measured_values);
    issue.observed_evidence.Set("finding", finding);
    issue.observed_evidence.Set("analyzer", result.analyzer);
    issue.observed_evidence.Set("validity", result.validity);
    issue.evidence_refs = Items(result.evidence_refs);
    issue.expected_constraints = SortedUniqueVideoQualityValues(expected);
    issue.policy_code = policy->policy_code;
    issue.allowed_change_actions = Items(policy->allowed_change_actions);
    issue.preserve_constraints = policy->preserve_constraints;
    issue.candidate_affected_node_ids = Items(binding->candidate_node_ids);
    // Attempts come from the policy, while the node limit follows the graph: a closure of 3 nodes
    // gives max_affected_nodes 3.
    issue.repair_budget = {.max_attempts = policy->max_attempts,
                           .max_affected_nodes = static_cast<int64_t>(closure->size())};
    issue.created_at = evaluated_at.UTC();
    auto sealed = SealVideoQualityIssue(issue);
    if (!sealed) return std::unexpected(sealed.error());
    // Validation runs on the sealed copy, after its fields are final, so what is checked is what
    // is returned.
    if (auto st = ValidateVideoQualityIssue(*sealed); !st) return std::unexpected(st.error());
    issues.push_back(std::move(*sealed));
  }
  return issues;
}

j::Value IssuesValue(const std::vector<VideoQualityIssue>& issues) {
  auto v = j::ToValue(issues);
  return v ? std::move(*v) : j::Value(j::Array{});
}

// The report a human decides on was compiled for this node's gate under this method and
// plan: its master contract is the one this context compiles for the node.
base::Status DecisionReportMatches(const Authority& a, const Node& node,
                                   const VideoReviewGateDefinition& gate,
                                   const VideoStructuredReviewReport& report) {
  auto master = MasterContract(a, node, gate);
  if (!master) return std::unexpected(master.error());
  if (report.master_contract_hash != master->content_hash) return base::Fail(kDecisionReportMismatch);
  return base::Ok();
}

}  // namespace

// Both the master contract and the check of a decoded observation use this mapping, so a
// measurement is judged against the same question that the contract asks.
VideoHarnessReviewQuestion VideoQualityGateQuestion(const VideoReviewGateDefinition& g) {
  VideoHarnessReviewQuestion q;
  q.question_code = g.gate_code;
  q.gate_level = g.gate_level;
  q.executor_class = g.executor_class;
  q.capability_code = g.capability_code;
  q.metric_code = g.metric_code;
  q.threshold_profile_ref = g.threshold_profile_ref;
  q.evidence_schema_ref = g.evidence_schema_ref;
  q.blocking_policy = g.blocking_policy;
  q.not_applicable_policy = g.not_applicable_policy;
  q.allowed_outcomes = std::vector<std::string>{"pass", "fail", "unknown", "not_applicable"};
  q.evidence_required = true;
  q.artifact_required = true;
  q.required_constraints = g.required_upstream_evidence;
  q.execution_parameters = g.execution_parameters;
  return q;
}

base::Result<VideoDeterministicReviewResult> DecodeDeterministicQualityObservation(
    const j::Object& raw, const VideoReviewGateDefinition& gate, std::string_view dispatch_id,
    const base::Timestamp& evaluated_at) {
  VideoDeterministicReviewResult r;
  r.question_code = TrimmedString(raw, "question_code");
  r.capability_code = TrimmedString(raw, "capability_code");
  r.metric_code = TrimmedString(raw, "metric_code");
  r.threshold_profile_ref = TrimmedString(raw, "threshold_profile_ref");
  r.outcome = TrimmedString(raw, "outcome");
  r.artifact_content_hash = TrimmedString(raw, "artifact_content_hash");
  r.measured_values = ObjectOr(raw, "measured_values");
  r.analyzer = ObjectOr(raw, "analyzer");
  r.validity = ObjectOr(raw, "validity");
  // Entries that are not objects are skipped, not reported, so the findings kept may be fewer than
  // the array's length.
  if (const j::Array* findings = raw.FindArray("findings"))
    for (const j::Value& f : *findings)
      if (const j::Object* o = f.IfObject()) r.findings.push_back(*o);
  r.artifact_refs = QualityStringSlice(raw.Find("artifact_refs"));
  r.evidence_refs = QualityStringSlice(raw.Find("evidence_refs"));
  // The receipt reference and the time come from the caller, not from the raw output, so an
  // observation cannot supply its own.
  r.provider_execution_receipt_ref = std::string(dispatch_id);
  r.evaluated_at = evaluated_at.UTC();
  if (auto st = ValidateVideoDeterministicReviewResult(r, VideoQualityGateQuestion(gate)); !st)
    return std::unexpected(st.error());
  // Beyond fitting the question, an observation must say which artifact was measured, by which
  // analyzer version and under which threshold configuration. AnalyzerMatches later compares the
  // last two with the pin.
  if (!ValidSHA256Ref(r.artifact_content_hash) || TrimmedString(r.analyzer, "version").empty() ||
      !ValidSHA256Ref(TrimmedString(r.analyzer, "threshold_profile_hash")))
    return base::Fail("video_quality_gate_compiler_evidence_provenance_required");
  return r;
}

base::Result<VideoHarnessReviewContract> CompileNodeReviewContract(
    const VideoDeterministicQualityGateCompileRequest& request, const VideoReviewGateDefinition& gate) {
  // The method is required because the contract's id, method hash and creation time come from it.
  auto a = ReadAuthority(request.context, true);
  if (!a) return std::unexpected(a.error());
  return MasterContract(*a, request.node, gate);
}

base::Result<std::vector<VideoQualityIssue>> CompileAuthorizedQualityIssues(
    const VideoDeterministicQualityGateCompileRequest& request, const VideoReviewGateDefinition& gate,
    const VideoDeterministicReviewResult& result, const VideoStructuredReviewReport& report) {
  // The method snapshot may be absent here: building issues draws on the plan and the profile, and
  // the gate is passed in by the caller.
  auto a = ReadAuthority(request.context, false);
  if (!a) return std::unexpected(a.error());
  return AuthorizedIssues(*a, request.definition, request.dispatch_id, request.evaluated_at, gate, result,
                          report);
}

base::Result<j::Object> CompileVideoDeterministicQualityGateOutput(
    const VideoDeterministicQualityGateCompileRequest& req) {
  auto a = ReadAuthority(req.context, true);
  if (!a) return std::unexpected(a.error());
  // The dispatch id seeds the report and issue ids and the time is stamped on the results, so
  // neither may be empty.
  if (req.node.type != "capability" || base::IsBlank(req.dispatch_id) || req.evaluated_at.IsZero())
    return base::Fail("video_quality_gate_compiler_execution_identity_invalid");
  auto digest = Digest(req.definition);
  if (!digest) return std::unexpected(digest.error());
  // Both the run binding and the compatibility profile must name this exact definition. Otherwise
  // issue bindings made for one graph could be applied to the nodes of another.
  if (*digest != req.context.binding.workflow_content_hash || *digest != a->profile.workflow_content_hash)
    return base::Fail("video_quality_gate_compiler_workflow_authority_mismatch");
  if (auto st = ValidateVideoProductionMethodSnapshot(a->method); !st) return std::unexpected(st.error());
  if (auto st = ValidateVideoWorkflowCompatibilityProfile(req.definition, a->profile); !st)
    return std::unexpected(st.error());
  auto code = SingleGateCode(req.node);
  if (!code) return std::unexpected(code.error());
  const VideoReviewGateDefinition* gate = FirstGate(a->method, *code);
  // A gate that exists but belongs to another executor class gets the same code as a missing gate.
  if (!gate || !IsDeterministicExecutor(gate->executor_class)) return base::Fail(kMethodGateMissing);
  const VideoQualityThresholdProfilePin* pin = FirstPin(*a, gate->threshold_profile_ref);
  if (!pin || pin->capability_code != gate->capability_code)
    return base::Fail("video_quality_gate_compiler_threshold_profile_not_pinned");
  // A hard gate needs both properties: a pin that is "validated" but enforced as "evidence_only"
  // is refused. Soft gates skip this check and may use a pin of another status.
  if (gate->gate_level == "hard" && (pin->status != "validated" || pin->enforcement != "hard"))
    return base::Fail("video_quality_gate_compiler_hard_threshold_uncalibrated");
  auto result =
      DecodeDeterministicQualityObservation(req.raw_output, *gate, req.dispatch_id, req.evaluated_at);
  if (!result) return std::unexpected(result.error());
  if (!AnalyzerMatches(*result, *pin)) return base::Fail(kEvidenceMismatch);
  // An evidence-only profile may record values but not decide. Its one permitted outcome,
  // "unknown", leads below to human_review_required, while a "pass" or "fail" under it is an
  // error.
  if (pin->enforcement == "evidence_only" && result->outcome != "unknown")
    return base::Fail("video_quality_gate_compiler_experimental_decision_forbidden");
  auto master = MasterContract(*a, req.node, *gate);
  if (!master) return std::unexpected(master.error());
  // The report must exist before the issues, since each issue stores its content hash. Its id
  // depends on the dispatch id alone, so compiling the same dispatch again gives the same id.
  auto report = AggregateVideoStructuredReview(StableVideoQualityID("review.report", req.dispatch_id),
                                               *master, {*result}, nullptr, {}, req.evaluated_at);
  if (!report) return std::unexpected(report.error());
  auto report_value = j::ToValue(*report);
  if (!report_value) return std::unexpected(report_value.error());

  j::Object out = CloneVideoQualityMap(&req.raw_output);
  out.Set("structured_review_report", std::move(*report_value));
  const std::string& outcome = result->outcome;
  if (outcome == "fail") {
    auto issues =
        AuthorizedIssues(*a, req.definition, req.dispatch_id, req.evaluated_at, *gate, *result, *report);
    if (!issues) return std::unexpected(issues.error());
    out.Set("passed", false);
    out.Set("quality_disposition", "repairable");
    out.Set("quality_issues", IssuesValue(*issues));
  } else if (outcome == "pass") {
    out.Set("passed", true);
    out.Set("quality_disposition", "accepted");
  } else if (outcome == "error" || outcome == "unknown" || outcome == "not_applicable") {
    // Not passed, yet no issues are attached: an undecided result gives nothing to repair until a
    // person confirms a finding.
    out.Set("passed", false);
    out.Set("quality_disposition", "human_review_required");
  } else {
    return base::Fail("video_quality_gate_compiler_outcome_invalid");
  }
  return out;
}

// Turns chosen findings of a compiled output into repairable issues. The compiled output keeps the
// raw members, so it can be decoded again as an observation, now stamped with the confirmation
// time.
base::Result<j::Object> ConfirmVideoQualityGateFindings(
    const VideoHumanConfirmedQualityGateCompileRequest& req) {
  if (!CompleteProductionApprovalEvidence(req.approval) || req.confirmed_at.IsZero())
    return base::Fail("video_quality_gate_human_confirmation_invalid");
  if (req.confirmed_finding_codes.empty())
    return base::Fail("video_quality_gate_confirmed_findings_required");
  auto report = DecodeAndValidateVideoQualityGateHumanReview(req.compiled_output, req.node, req.context);
  if (!report) return std::unexpected(report.error());
  auto code = SingleGateCode(req.node);
  if (!code || !req.context.method_snapshot) return base::Fail(kSingleGateRequired);
  auto a = ReadAuthority(req.context, true);
  if (!a) return std::unexpected(a.error());
  const VideoReviewGateDefinition* gate = FirstGate(a->method, *code);
  if (!gate) return base::Fail(kMethodGateMissing);
  auto result =
      DecodeDeterministicQualityObservation(req.compiled_output, *gate, req.dispatch_id, req.confirmed_at);
  if (!result) return std::unexpected(result.error());
  const VideoQualityThresholdProfilePin* pin = FirstPin(*a, gate->threshold_profile_ref);
  // The pin is checked again because the context arrives with this request and need not be the one
  // used at compile time.
  if (!pin || pin->capability_code != gate->capability_code || !AnalyzerMatches(*result, *pin))
    return base::Fail(kEvidenceMismatch);
  if (auto st = DecisionReportMatches(*a, req.node, *gate, *report); !st) return std::unexpected(st.error());

  std::vector<std::string> confirmed;
  for (const std::string& c : req.confirmed_finding_codes) {
    std::string t = base::TrimSpace(c);
    // Codes are compared after trimming, so "a1" and " a1 " count as a repeat. A repeat is
    // refused, not merged, which keeps the size comparison below exact.
    if (!ValidVideoProductionID(t) || std::ranges::find(confirmed, t) != confirmed.end())
      return base::Fail("video_quality_gate_confirmed_findings_invalid");
    confirmed.push_back(std::move(t));
  }
  std::vector<j::Object> kept;
  std::vector<std::string> kept_codes;
  for (const j::Object& f : result->findings) {
    const std::string fc = TrimmedString(f, "code");
    // Keeps the first finding for each confirmed code, in finding order and not in the order of
    // the request. kept and kept_codes grow together, so their indexes match.
    if (std::ranges::find(confirmed, fc) == confirmed.end() ||
        std::ranges::find(kept_codes, fc) != kept_codes.end())
      continue;
    kept.push_back(f);
    kept_codes.push_back(fc);
  }
  // Both lists hold distinct codes and each kept code is a confirmed one, so equal sizes mean
  // every code was found. With "a" and "b" confirmed and findings "a", "a", "c", one code is kept
  // against two and the call fails.
  if (kept_codes.size() != confirmed.size())
    return base::Fail("video_quality_gate_confirmed_finding_not_observed");
  // Must happen before the issues are built, because one issue is made for each finding left in
  // the result.
  result->findings = std::move(kept);

  auto issues =
      AuthorizedIssues(*a, req.definition, req.dispatch_id, req.confirmed_at, *gate, *result, *report);
  if (!issues) return std::unexpected(issues.error());
  auto approved_at = req.approval.approved_at.UTC().FormatRFC3339Nano();
  if (!approved_at) return std::unexpected(approved_at.error());
  for (size_t i = 0; i < issues->size(); ++i) {
    VideoQualityIssue& issue = (*issues)[i];
    j::Object confirmation;
    confirmation.Set("actor_id", req.approval.actor_id);
    confirmation.Set("confirmation_ref", req.approval.confirmation_ref);
    confirmation.Set("approved_at", *approved_at);
    // Index i is valid for both lists because the issues follow the order of the kept findings.
    confirmation.Set("confirmed_finding_code", kept_codes[i]);
    issue.observed_evidence.Set("human_confirmation", std::move(confirmation));
    // Adding the confirmation changes an issue that was already sealed, so it is sealed again to
    // cover the new evidence.
    auto sealed = SealVideoQualityIssue(issue);
    if (!sealed) return std::unexpected(sealed.error());
    issue = std::move(*sealed);
  }
  auto approval = j::ToValue(req.approval);
  if (!approval) return std::unexpected(approval.error());
  j::Object out = CloneVideoQualityMap(&req.compiled_output);
  out.Set("passed", false);
  out.Set("quality_disposition", "repairable");
  out.Set("quality_issues", IssuesValue(*issues));
  out.Set("human_confirmation", std::move(*approval));
  return out;
}

// Marks a soft, evidence-only observation as passed on a person's word. The observation is not
// decoded again; the acceptance is tied to it through the validated report's hash and the artifact
// hash.
base::Result<j::Object> AcceptVideoQualityGateObservation(
    const VideoHumanAcceptedQualityGateCompileRequest& req) {
  auto report = DecodeAndValidateVideoQualityGateHumanReview(req.compiled_output, req.node, req.context);
  if (!report) return std::unexpected(report.error());
  if (!CompleteProductionApprovalEvidence(req.approval) || req.accepted_at.IsZero())
    return base::Fail("video_quality_gate_human_acceptance_invalid");
  auto code = SingleGateCode(req.node);
  if (!code || !req.context.method_snapshot) return base::Fail(kSingleGateRequired);
  auto a = ReadAuthority(req.context, true);
  if (!a) return std::unexpected(a.error());
  const VideoReviewGateDefinition* gate = FirstGate(a->method, *code);
  // A gate missing from the method is refused with the same code as one that is not soft.
  if (!gate || gate->gate_level != "soft")
    return base::Fail("video_quality_gate_human_acceptance_hard_gate_forbidden");
  const VideoQualityThresholdProfilePin* pin = FirstPin(*a, gate->threshold_profile_ref);
  // Under this enforcement the compile step lets through no outcome but "unknown", so an
  // acceptance fills an open decision and does not overturn a measured failure.
  if (!pin || pin->enforcement != "evidence_only")
    return base::Fail("video_quality_gate_human_acceptance_profile_forbidden");
  if (auto st = DecisionReportMatches(*a, req.node, *gate, *report); !st) return std::unexpected(st.error());

  VideoQualityHumanAcceptance acceptance;
  acceptance.schema = std::string(kVideoQualityHumanAcceptanceSchema);
  acceptance.gate_code = gate->gate_code;
  acceptance.review_report_hash = report->content_hash;
  acceptance.artifact_content_hash = TrimmedString(req.compiled_output, "artifact_content_hash");
  acceptance.artifact_refs = QualityStringSlice(req.compiled_output.Find("artifact_refs"));
  acceptance.approval = req.approval;
  acceptance.created_at = req.accepted_at.UTC();
  auto sealed = SealVideoQualityHumanAcceptance(acceptance);
  if (!sealed) return std::unexpected(sealed.error());
  auto value = j::ToValue(*sealed);
  if (!value) return std::unexpected(value.error());
  j::Object out = CloneVideoQualityMap(&req.compiled_output);
  out.Set("passed", true);
  out.Set("quality_disposition", "accepted_by_human");
  out.Set("human_acceptance", std::move(*value));
  // An accepted output must not still carry repair work, for example issues added by an earlier
  // confirmation.
  out.Erase("quality_issues");
  return out;
}

// Malformed entries are dropped one by one instead of failing the finding. Ranges are settled
// first because a region without a timestamp borrows its time from them.
std::pair<std::vector<VideoTimeRange>, std::vector<VideoRegionRef>> QualityFindingLocalization(
    const j::Object& finding, const j::Object& measured) {
  std::vector<VideoTimeRange> ranges;
  if (const j::Array* list = finding.FindArray("time_ranges"))
    for (const j::Value& v : *list) {
      const j::Object* o = v.IfObject();
      if (!o) continue;
      const double start = QualityNumber(o->Find("start_seconds"));
      const double end = QualityNumber(o->Find("end_seconds"));
      // An absent bound reads as -1 and so fails this test. 1.5 to 3 is kept; 2 to 2 is dropped as
      // empty.
      if (start >= 0 && start < end) ranges.push_back({.start_seconds = start, .end_seconds = end});
    }
  if (ranges.empty()) {
    const double duration = QualityNumber(measured.Find("duration_ms"));
    // Converts milliseconds to seconds: a duration_ms of 8000 gives the range 0 to 8.
    if (duration > 0) ranges.push_back({.start_seconds = 0, .end_seconds = duration / 1000});
  }
  // The first range as listed, not the earliest. With ranges 5 to 6 and 1 to 2, a region without a
  // timestamp is placed at 5.
  const double default_at = ranges.empty() ? 0 : ranges.front().start_seconds;
  std::vector<VideoRegionRef> regions;
  if (const j::Array* list = finding.FindArray("region_refs"))
    for (const j::Value& v : *list) {
      const j::Object* o = v.IfObject();
      if (!o) continue;
      std::vector<double> box;
      // The size check also guards the copy below, which writes into the region's fixed box.
      if (!QualityNumberSlice(o->Find("box"), box) || box.size() != 4) continue;
      VideoRegionRef r;
      std::ranges::copy(box, r.box.begin());
      r.frame_timestamp_seconds = QualityNumber(o->Find("frame_timestamp_seconds"));
      // Negative covers both an absent timestamp and one that is not a number.
      if (r.frame_timestamp_seconds < 0) r.frame_timestamp_seconds = default_at;
      r.coordinate_space = TrimmedString(*o, "coordinate_space");
      if (r.coordinate_space.empty()) r.coordinate_space = "normalized";
      regions.push_back(std::move(r));
    }
  return {std::move(ranges), std::move(regions)};
}

// Twelve digest bytes become 24 hex digits. The prefix is not hashed, so one source gives the same
// digits under two prefixes and the prefix alone tells the ids apart.
std::string StableVideoQualityID(std::string_view prefix, std::string_view source) {
  return std::string(prefix) + "." + base::HexEncode(base::Sha256(source).substr(0, 12));
}

// Encoding and reading back gives a copy that shares nothing with the input, so callers can set
// members on it while the request stays unchanged.
j::Object CloneVideoQualityMap(const j::Object* object) {
  if (!object) return {};
  auto bytes = j::Encode(*object);
  if (!bytes) return {};
  auto back = j::Read(*bytes);
  if (!back || !back->IsObject()) return {};
  return std::move(back->AsObject());
}

// Positions are not kept: ["a", 5, " ", "b "] gives "a" and "b". An absent value or one that is
// not a list gives an empty result.
std::vector<std::string> QualityStringSlice(const j::Value* value) {
  std::vector<std::string> out;
  const j::Array* list = value ? value->IfArray() : nullptr;
  if (!list) return out;
  for (const j::Value& v : *list) {
    if (!v.IsString()) continue;
    std::string t = base::TrimSpace(v.AsString());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// A real -1 looks the same as a missing value, so this suits quantities that cannot be negative,
// such as times, durations and box numbers.
double QualityNumber(const j::Value* value) {
  if (const j::Number* n = value ? value->IfNumber() : nullptr) return n->AsDouble();
  return -1;
}

bool QualityNumberSlice(const j::Value* value, std::vector<double>& out) {
  out.clear();
  const j::Array* list = value ? value->IfArray() : nullptr;
  if (!list) return false;
  for (const j::Value& v : *list) {
    const double d = QualityNumber(&v);
    // Written as a negation so that NaN is refused too. On failure, out may hold the items read
    // before the bad one; an empty list succeeds, so callers check the size.
    if (!(d >= 0)) return false;
    out.push_back(d);
  }
  return true;
}

std::vector<std::string> SortedUniqueVideoQualityValues(const std::vector<std::string>& values) {
  std::vector<std::string> out;
  for (const std::string& v : values) {
    std::string t = base::TrimSpace(v);
    // Repeats are found after trimming, so " b", "a", "b" gives "a", "b". The final sort makes the
    // result independent of the order in which rules were collected.
    if (!t.empty() && std::ranges::find(out, t) == out.end()) out.push_back(std::move(t));
  }
  std::ranges::sort(out);
  return out;
}

}  // namespace workflow
