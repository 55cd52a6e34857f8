/*
 * Settles an undecided quality gate by one of two decisions that share the same path. Each
 * requires a v3 production context and a valid approval in its own request field, picks the single
 * waiting gate run, and hands that run's output to the workflow compiler. The compiled result is
 * decoded and checked before the first write. The writes then go out in a fixed order, run first
 * and event last, and each step returns its own error at once, so a refusal before SaveNodeRun
 * leaves the stored instance as it was.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_review.h"

#include <algorithm>

#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/video/production_run_context.h"
#include "workflow/video/video_quality_gate_compiler.h"
#include "workflow/video/video_quality_issue.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// Presence is tested before the schema is read. Both decisions later dereference
// inst.production_context without another test and rely on this one.
bool HasV3Context(const rt::InstanceRecord& inst) {
  return inst.production_context &&
         inst.production_context->schema == workflow::kProductionRunContextSchemaV3;
}

// Three facts must hold together: the node is configured as a required gate, its latest run
// failed, and the output asks for a person. A confirmed gate has the disposition "repairable", so
// it no longer matches although its run is still failed.
bool WaitsForHumanReview(const workflow::Node& node, const rt::NodeRun& latest) {
  if (node.config.FindBool("quality_gate_required") != true) return false;
  if (latest.status != rt::kNodeRunFailed) return false;
  const std::string* disposition = latest.output.FindString("quality_disposition");
  return disposition != nullptr && *disposition == kDispositionHumanReviewRequired;
}

// Order and repeats are kept, so the event lists the finding codes just as the request gave them.
json::Array StringArray(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// Only the approval's actor id is trimmed and the comparison is case-sensitive: for user "u1",
// "\tu1 " passes while "U1" and "u1x" do not. A missing approval gives false before any field is
// read.
bool validCoreQualityApproval(const std::optional<workflow::ProductionApprovalEvidence>& approval,
                              const rt::Identity& id) {
  return approval && approval->approved && base::TrimSpace(approval->actor_id) == id.user_id &&
         !base::IsBlank(approval->confirmation_ref) && !approval->approved_at.IsZero();
}

// Walks the nodes of the instance's definition and keeps the one whose latest run waits for a
// person. A blank name leaves all nodes in play; a given name is compared untrimmed, so " gate "
// matches no node called "gate" and ends in not_found_code.
base::Result<CoreQualityReviewTarget> selectCoreQualityReviewNode(
    const rt::Service& svc, const rt::Identity& id, const rt::InstanceRecord& inst,
    std::string_view quality_node_id, std::string_view ambiguous_code, std::string_view not_found_code) {
  auto runs = svc.NodeRuns(id, inst.instance_id);
  if (!runs) return base::Fail(runs.error());
  const rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  const bool named = !base::IsBlank(quality_node_id);
  std::optional<CoreQualityReviewTarget> found;
  for (const workflow::Node& node : workflowNodes(inst.definition)) {
    if (named && node.id != quality_node_id) continue;
    auto it = latest.find(node.id);
    // A node that has not run yet is skipped before its run is read, the same way as one that does
    // not wait.
    if (it == latest.end() || !WaitsForHumanReview(node, it->second)) continue;
    // Tested after the waiting check, so nodes that do not wait cannot make the choice ambiguous.
    // With two waiting gates and no name, the second one returns here.
    if (found) return base::Fail(ambiguous_code);
    // The target holds its own copies of node and run, because the local run list ends with this
    // function.
    found = CoreQualityReviewTarget{node, it->second};
  }
  if (!found) return base::Fail(not_found_code);
  return std::move(*found);
}

base::Status confirmCoreQualityFindings(rt::Service& svc, const base::Clock& clock, const rt::Identity& id,
                                        const rt::InstanceRecord& inst,
                                        const CoreQualityReviewRequest& request) {
  if (!HasV3Context(inst)) return base::Fail(kErrQualityConfirmationV3ContextRequired);
  // This comes before the service is asked for runs, so a wrong actor on an unknown instance gets
  // the actor code and not the service's error.
  if (!validCoreQualityApproval(request.repair_confirmation, id)) {
    return base::Fail(kErrQualityConfirmationActorInvalid);
  }
  if (request.confirmed_finding_codes.empty()) return base::Fail(kErrQualityConfirmedFindingsRequired);
  auto target = selectCoreQualityReviewNode(svc, id, inst, request.quality_node_id,
                                            kErrQualityConfirmationNodeAmbiguous,
                                            kErrQualityConfirmationObservationNotFound);
  if (!target) return base::Fail(target.error());

  // The optional holds a value here, since validCoreQualityApproval has already returned true for
  // it.
  const workflow::ProductionApprovalEvidence& approval = *request.repair_confirmation;
  workflow::VideoHumanConfirmedQualityGateCompileRequest compile{
      .definition = inst.definition,
      .node = target->node,
      .context = *inst.production_context,
      .compiled_output = target->run.output,
      .confirmed_finding_codes = request.confirmed_finding_codes,
      .approval = approval,
      .dispatch_id = target->run.dispatch_id,
      .confirmed_at = clock.Now()};
  // Codes are matched against the gate's findings in this call, not above: a code that was not
  // observed comes back as this call's error, passed on unchanged.
  auto output = workflow::ConfirmVideoQualityGateFindings(compile);
  if (!output) return base::Fail(output.error());

  // The issues are read back before the run is saved, so an output that cannot be read
  // never replaces the gate's observation.
  std::vector<workflow::VideoQualityIssue> issues;
  const json::Value* issues_value = output->Find("quality_issues");
  if (issues_value == nullptr || !json::FromValue(*issues_value, issues)) {
    return base::Fail(kErrQualityConfirmationIssueEncodeFailed);
  }
  std::vector<std::string> hashes;
  hashes.reserve(issues.size());
  for (const auto& issue : issues) hashes.push_back(issue.content_hash);
  // Sorting makes the event independent of the issue order in the output. The hashes therefore do
  // not pair up by position with finding_codes.
  std::sort(hashes.begin(), hashes.end());

  // Copying the waiting run keeps its id, attempt and failed status; only the output is replaced.
  rt::NodeRun run = target->run;
  run.output = std::move(*output);
  if (auto saved = svc.SaveNodeRun(id, std::move(run)); !saved) return base::Fail(saved.error());

  rt::Event ev;
  ev.instance_id = inst.instance_id;
  ev.node_id = target->node.id;
  ev.type = std::string(kEventQualityFindingsHumanConfirmed);
  ev.status = "repairable";
  // The codes and actor id are recorded as sent: " u1 " passes the trimmed check but is stored
  // with its spaces.
  ev.payload = json::Object{{"finding_codes", StringArray(request.confirmed_finding_codes)},
                            {"issue_hashes", StringArray(hashes)},
                            {"actor_id", approval.actor_id},
                            {"confirmation_ref", approval.confirmation_ref}};
  if (auto st = svc.AppendEvent(id, std::move(ev)); !st) return base::Fail(st.error());
  return base::Ok();
}

base::Status acceptCoreQualityObservation(rt::Service& svc, const base::Clock& clock, const rt::Identity& id,
                                          const rt::InstanceRecord& inst,
                                          const CoreQualityReviewRequest& request) {
  if (!HasV3Context(inst)) return base::Fail(kErrQualityAcceptanceV3ContextRequired);
  // Only quality_acceptance counts here; an approval given as repair_confirmation does not stand
  // in for it.
  if (!validCoreQualityApproval(request.quality_acceptance, id))
    return base::Fail(kErrQualityAcceptanceActorInvalid);
  auto target =
      selectCoreQualityReviewNode(svc, id, inst, request.quality_node_id, kErrQualityAcceptanceNodeAmbiguous,
                                  kErrQualityAcceptanceObservationNotFound);
  if (!target) return base::Fail(target.error());

  // One clock reading serves both the compiled acceptance and the run's finished_at, so the two
  // times cannot differ.
  const base::Timestamp accepted_at = clock.Now();
  workflow::VideoHumanAcceptedQualityGateCompileRequest compile{.node = target->node,
                                                                .context = *inst.production_context,
                                                                .compiled_output = target->run.output,
                                                                .approval = *request.quality_acceptance,
                                                                .accepted_at = accepted_at};
  auto output = workflow::AcceptVideoQualityGateObservation(compile);
  if (!output) return base::Fail(output.error());

  // The acceptance is checked before the run or the instance changes: an invalid one
  // leaves the gate waiting for a person.
  workflow::VideoQualityHumanAcceptance acceptance;
  const json::Value* acceptance_value = output->Find("human_acceptance");
  // A missing, non-object, unreadable or invalid acceptance all end in the same receipt code.
  if (acceptance_value == nullptr || !acceptance_value->IsObject() ||
      !json::FromValue(*acceptance_value, acceptance) ||
      !workflow::ValidateVideoQualityHumanAcceptance(acceptance)) {
    return base::Fail(kErrQualityAcceptanceReceiptInvalid);
  }

  rt::NodeRun run = target->run;
  // The failed attempt is turned into a success in place, so its error has to go together with the
  // old status.
  run.status = std::string(rt::kNodeRunSucceeded);
  run.output = std::move(*output);
  run.error.reset();
  run.finished_at = accepted_at;
  if (auto saved = svc.SaveNodeRun(id, std::move(run)); !saved) return base::Fail(saved.error());
  // The run is saved first, so the instance is queued only once its gate counts as succeeded. The
  // instance's output is passed back as it was read.
  if (auto st =
          svc.UpdateInstance(id, inst.instance_id, std::string(rt::kStatusQueued), inst.output, std::nullopt);
      !st) {
    return base::Fail(st.error());
  }

  rt::Event ev;
  ev.instance_id = inst.instance_id;
  ev.node_id = target->node.id;
  ev.type = std::string(kEventQualityObservationHumanAccepted);
  ev.status = "accepted";
  // These values come from the decoded acceptance and not from the request, so the event matches
  // what the run's output now holds.
  ev.payload = json::Object{{"acceptance_hash", acceptance.content_hash},
                            {"report_hash", acceptance.review_report_hash},
                            {"actor_id", acceptance.approval.actor_id},
                            {"confirmation_ref", acceptance.approval.confirmation_ref}};
  if (auto st = svc.AppendEvent(id, std::move(ev)); !st) return base::Fail(st.error());
  return base::Ok();
}

}  // namespace veskcore::adapter
