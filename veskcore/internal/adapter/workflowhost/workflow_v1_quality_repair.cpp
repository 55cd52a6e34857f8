/*
 * Turns the failed quality gates of an instance into a repair that is planned, recorded and
 * queued. The automatic entry point picks one issue from the latest failed gate runs, derives a
 * selection from policy and profile, has it compiled into a plan and then applies that plan.
 * Compiling only reads through the service; applying invalidates nodes, stores the repair context
 * in the input, queues the instance and appends an event. That event is also the memory of the
 * process: the next compile counts earlier repairs from its lineage key and issue hash, so writer
 * and reader must agree on those payload names.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/crypto.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// A page with fewer events than this is taken as the last one, so the value must not exceed what
// the service returns in one call.
constexpr int kEventPage = 500;
// Recorded with the selected issue to say how it was chosen: nodes in workflowNodes order, then
// the keys of SortCoreQualityIssues. It has to change together with that order.
constexpr std::string_view kIssueOrdering = "workflow_topology_then_policy_issue_gate_hash";

// An absent flag compares unequal to true, so only a node that sets it explicitly is a gate.
bool IsQualityGate(const workflow::Node& node) {
  return node.config.FindBool("quality_gate_required") == true;
}

// Feeds the lineage hash, so the form matters: ["b","a"] and ["a","b"] give the same array, and an
// empty list becomes null, not []. Changing either would change the keys and cut the link to
// repairs already recorded.
json::Value SortedStringsOrNull(std::vector<std::string> items) {
  if (items.empty()) return json::Value();
  std::sort(items.begin(), items.end());
  json::Array out;
  for (auto& s : items) out.emplace_back(std::move(s));
  return json::Value(std::move(out));
}

// The issues of one failed gate node, in output order; nothing when the output does not decode.
std::vector<workflow::VideoQualityIssue> GateIssues(const rt::InstanceRecord& inst,
                                                    const workflow::Node& node, const rt::NodeRun& run) {
  // Decoding below checks the output against the production context, so without one there are no
  // issues to offer.
  if (!inst.production_context) return {};
  auto failure =
      workflow::DecodeAndValidateVideoQualityGateFailure(run.output, node, *inst.production_context);
  if (!failure) return {};
  return std::move(failure->issues);
}

// Compares policy code, issue code, failed gate and content hash in that order. Issues equal in
// all four keep their output order, so the choice of the first one is repeatable.
void SortCoreQualityIssues(std::vector<workflow::VideoQualityIssue>& issues) {
  std::stable_sort(issues.begin(), issues.end(), [](const auto& a, const auto& b) {
    return std::tie(a.policy_code, a.issue_code, a.failed_gate, a.content_hash) <
           std::tie(b.policy_code, b.issue_code, b.failed_gate, b.content_hash);
  });
}

// Dereferences the production context and its requirement plan without a check. Callers have to
// establish the quality context first, as both callers here do through HasV3QualityContext.
base::Result<workflow::VideoCapabilityRequirementPlan> RequirementPlan(const rt::InstanceRecord& inst) {
  workflow::VideoCapabilityRequirementPlan plan;
  if (auto st = json::FromValue(json::Value(*inst.production_context->requirement_plan), plan); !st) {
    return base::Fail(st.error());
  }
  return plan;
}

// The same precondition as for RequirementPlan holds here.
base::Result<workflow::VideoWorkflowCompatibilityProfile> CompatibilityProfile(
    const rt::InstanceRecord& inst) {
  workflow::VideoWorkflowCompatibilityProfile profile;
  if (auto st = json::FromValue(json::Value(*inst.production_context->compatibility_profile), profile); !st) {
    return base::Fail(st.error());
  }
  return profile;
}

// Returns a pointer into the plan, valid only while the caller keeps that plan alive. With
// duplicate codes the first entry wins; null means that the plan does not list the policy.
const workflow::VideoRepairPolicyRequirement* CoreRepairPolicyByCode(
    const workflow::VideoCapabilityRequirementPlan& plan, std::string_view code) {
  for (const auto& p : plan.repair_policy_requirements) {
    if (p.policy_code == code) return &p;
  }
  return nullptr;
}

// The context is tested first because the second operand dereferences it.
bool HasV3QualityContext(const rt::InstanceRecord& inst) {
  return inst.production_context && workflow::IsVideoQualityV3Context(*inst.production_context);
}

// A payload value in its text form, trimmed; a missing or null value has none.
std::optional<std::string> PayloadText(const json::Object& payload, std::string_view key) {
  const json::Value* v = payload.Find(key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  // A string is taken as it stands, because its JSON form would carry quotes and would not equal a
  // plain hash. Other values are compared by their JSON text, so the number 3 becomes "3".
  if (v->IsString()) return base::TrimSpace(v->AsString());
  auto text = json::Write(*v);
  if (!text) return std::nullopt;
  return base::TrimSpace(*text);
}

// For events that only inform: a failed append is dropped on purpose and the repair goes on. The
// applied event must not go this way, since attempts are counted from it.
void AppendBestEffort(rt::Service& svc, const rt::Identity& id, rt::Event event) {
  (void)svc.AppendEvent(id, std::move(event));
}

json::Array StringArray(const std::vector<std::string>& items) {
  json::Array out;
  for (const auto& s : items) out.emplace_back(s);
  return out;
}

}  // namespace

// Works on a copy because the number conversion changes its argument in place. The hash covers the
// canonical text of the converted value, so values to be compared must all go through this
// function.
base::Result<std::string> coreCompactJSONHash(const json::Value& value) {
  json::Value copy = value;
  floatWorkflowNumbers(copy);
  auto text = json::WriteCanonical(copy);
  if (!text) return base::Fail(text.error());
  return "sha256:" + base::Sha256Hex(*text);
}

// Describes the kind of failure and leaves out the issue's content hash. A repaired node that
// fails the same gate with the same codes, actions and candidate nodes therefore counts as a
// further attempt, even when the new issue hashes differently. Both lists are sorted, so their
// order in the issue does not matter.
std::string coreQualityRepairLineageKey(const workflow::VideoQualityIssue& issue) {
  json::Object key{
      {"change_actions", SortedStringsOrNull(workflow::Items(issue.allowed_change_actions))},
      {"failed_gate", issue.failed_gate},
      {"issue_code", issue.issue_code},
      {"policy_code", issue.policy_code},
      {"repair_nodes", SortedStringsOrNull(workflow::Items(issue.candidate_affected_node_ids))},
  };
  auto hash = coreCompactJSONHash(json::Value(std::move(key)));
  return hash ? *hash : std::string();
}

// Reads page by page from sequence 0 and stops at a short page or at max. With 700 events and a
// max of 600, the first page gives 500, the second returns 200 and 100 of them are kept. With
// exactly 500 events a second, empty page ends the loop.
base::Result<std::vector<rt::Event>> coreWorkflowEventsAll(const rt::Identity& id, const rt::Service& svc,
                                                           std::string_view instance_id, std::size_t max) {
  std::vector<rt::Event> all;
  int64_t after = 0;
  while (all.size() < max) {
    auto page = svc.Events(id, instance_id, after, kEventPage);
    if (!page) return base::Fail(page.error());
    bool full = page->size() == static_cast<size_t>(kEventPage);
    // The cursor is read before the events are moved out of the page below.
    if (!page->empty()) after = page->back().sequence;
    const std::size_t take = std::min(page->size(), max - all.size());
    all.insert(all.end(), std::make_move_iterator(page->begin()),
               std::make_move_iterator(page->begin() + static_cast<std::ptrdiff_t>(take)));
    if (!full) break;
  }
  return all;
}

// The caller supplies only a hash; the issue itself is read again from the instance's own gate
// runs, so its content cannot come from the request. The hash must match exactly one issue over
// all failed gates.
base::Result<TrustedQualityIssue> trustedCoreQualityIssue(const rt::InstanceRecord& inst,
                                                          const std::vector<rt::NodeRun>& runs,
                                                          std::string_view issue_hash) {
  rt::LatestRuns latest = rt::LatestNodeRuns(runs);
  std::optional<TrustedQualityIssue> found;
  if (inst.production_context) {
    for (const auto& node : workflowNodes(inst.definition)) {
      if (!IsQualityGate(node)) continue;
      auto it = latest.find(node.id);
      // Only the latest run of a gate counts: one that failed earlier and has since succeeded
      // offers no issue.
      if (it == latest.end() || it->second.status != rt::kNodeRunFailed) continue;
      for (auto& issue : GateIssues(inst, node, it->second)) {
        if (issue.content_hash != issue_hash) continue;
        // A second match is refused, be it in the same gate or another, because the source run
        // would then be a matter of chance.
        if (found) return base::Fail(kErrQualityRepairIssueAmbiguous);
        found = TrustedQualityIssue{std::move(issue), it->second};
      }
    }
  }
  if (!found) return base::Fail(kErrQualityRepairTrustedIssueNotFound);
  return std::move(*found);
}

// Checks run from the cheap to the costly, and nothing is written, so a refusal leaves the
// instance as it was.
base::Result<CompiledQualityRepair> compileCoreQualityRepair(const rt::Service& svc, const base::Clock& clock,
                                                             const rt::Identity& id,
                                                             const rt::InstanceRecord& inst,
                                                             const QualityRepairSelection& selection) {
  // Has to come before RequirementPlan and CompatibilityProfile, which dereference the production
  // context.
  if (!HasV3QualityContext(inst)) return base::Fail(kErrQualityRepairV3ContextRequired);
  std::string issue_hash = base::TrimSpace(selection.quality_issue_hash);
  if (issue_hash.empty()) return base::Fail(kErrQualityRepairIssueHashRequired);
  auto runs = svc.NodeRuns(id, inst.instance_id);
  if (!runs) return base::Fail(runs.error());
  auto trusted = trustedCoreQualityIssue(inst, *runs, issue_hash);
  if (!trusted) return base::Fail(trusted.error());
  if (base::IsBlank(trusted->source_run.dispatch_id))
    return base::Fail(kErrQualityRepairSourceDispatchRequired);
  auto requirement_plan = RequirementPlan(inst);
  if (!requirement_plan) return base::Fail(requirement_plan.error());
  const auto* policy = CoreRepairPolicyByCode(*requirement_plan, trusted->issue.policy_code);
  if (policy == nullptr) return base::Fail(kErrQualityRepairPolicyNotPinned);
  auto profile = CompatibilityProfile(inst);
  if (!profile) return base::Fail(profile.error());

  auto events = coreWorkflowEventsAll(id, svc, inst.instance_id);
  if (!events) return base::Fail(events.error());
  std::string lineage = coreQualityRepairLineageKey(trusted->issue);
  // Starts at 1 for a first repair and grows by one for each matching applied event, so two
  // earlier repairs make this attempt 3.
  int64_t attempt = 1;
  for (const auto& ev : *events) {
    if (ev.type != kEventQualityRepairApplied) continue;
    auto ev_lineage = PayloadText(ev.payload, "lineage_key");
    auto ev_issue = PayloadText(ev.payload, "issue_hash");
    // An event matches by lineage or by the exact issue, and counts once even when both agree. A
    // payload value that is missing or null matches nothing.
    if ((ev_lineage && *ev_lineage == lineage) || (ev_issue && *ev_issue == trusted->issue.content_hash))
      ++attempt;
  }

  // Collects what workflowDescendants returns for each candidate node. Those nodes may change in
  // the repair, so their outputs must not be promised as preserved.
  std::set<std::string> closure;
  for (const auto& node_id : workflow::Items(trusted->issue.candidate_affected_node_ids)) {
    closure.merge(workflowDescendants(inst.definition, node_id));
  }
  rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  // Holds output hashes of nodes outside the closure whose latest run succeeded. If look is the
  // only candidate in a line story, look, cut, then story can be listed while cut, which follows
  // look, cannot.
  std::map<std::string, std::string> preserved;
  for (const auto& node : workflowNodes(inst.definition)) {
    auto it = latest.find(node.id);
    if (it == latest.end() || it->second.status != rt::kNodeRunSucceeded || closure.contains(node.id))
      continue;
    // A run without output is hashed as null and not as an empty object.
    json::Value output = it->second.output.empty() ? json::Value() : json::Value(it->second.output);
    auto hash = coreCompactJSONHash(output);
    if (!hash) return base::Fail(hash.error());
    preserved[node.id] = *hash;
  }

  workflow::VideoRepairPlanCompileRequest rq;
  // The attempt number keeps the ids of repeated repairs apart: the third try for one issue ends
  // in ".attempt.3".
  rq.plan_id = trusted->issue.issue_id + ".attempt." + std::to_string(attempt);
  rq.workflow_content_hash = inst.definition_digest;
  // The base hash is set only when the gate's evidence holds one as a string; otherwise the field
  // keeps its default.
  if (const std::string* base_hash = trusted->issue.observed_evidence.FindString("artifact_content_hash")) {
    rq.base_artifact_hash = *base_hash;
  }
  rq.issue = trusted->issue;
  rq.policy = *policy;
  rq.definition = inst.definition;
  rq.compatibility_profile = *profile;
  rq.selected_repair_capabilities = selection.repair_capabilities;
  rq.selected_change_actions = selection.repair_change_actions;
  rq.preserved_artifact_hashes = std::move(preserved);
  rq.attempt = attempt;
  rq.created_at = clock.Now();
  // The attempt count is not compared with a limit in this function. Errors of the compiler pass
  // through unchanged, which matters because the automatic path recognises two codes by their
  // exact text.
  auto plan = workflow::CompileVideoRepairPlan(rq);
  if (!plan) return base::Fail(plan.error());

  const auto& affected = workflow::Items(plan->affected_node_ids);
  auto in_affected = [&](const std::string& node_id) {
    return std::find(affected.begin(), affected.end(), node_id) != affected.end();
  };
  // The gate that reported the issue must be among the affected nodes, or the plan is refused
  // before anything is applied.
  if (!in_affected(trusted->source_run.node_id)) return base::Fail(kErrQualityRepairSourceGateOutside);
  std::map<std::string, std::string> gate_nodes;
  // Should a gate code be bound twice, the later binding wins.
  for (const auto& b : workflow::Items(profile->quality_gate_bindings)) gate_nodes[b.gate_code] = b.node_id;
  // Gates to recheck and regression gates are held to one rule: each must be bound to a node, and
  // that node must be affected by the plan.
  std::vector<std::string> gates = workflow::Items(plan->required_recheck_gates);
  gates.insert(gates.end(), plan->regression_gate_refs.begin(), plan->regression_gate_refs.end());
  for (const auto& gate : gates) {
    auto it = gate_nodes.find(gate);
    if (it == gate_nodes.end() || it->second.empty() || !in_affected(it->second)) {
      // The gate code is appended to the error, so callers that compare codes should expect a
      // suffix after the colon.
      return base::Fail(std::string(kErrQualityRepairGateOutside) + ":" + gate);
    }
  }
  return CompiledQualityRepair{std::move(*plan), std::move(trusted->issue)};
}

// Performs its writes in a fixed order: invalidation, input, status, event. A failing step returns
// its error and the later ones do not run, so an applied event implies that the three writes
// before it succeeded.
base::Status applyCoreQualityRepairPlan(
    rt::Service& svc, const base::Clock& clock, const rt::Identity& id, const rt::InstanceRecord& inst,
    const workflow::VideoRepairPlan& plan, const workflow::VideoQualityIssue& issue,
    const std::optional<workflow::ProductionApprovalEvidence>& confirmation, std::string_view trigger) {
  auto invalidated = invalidateWorkflowV1FromNodes(svc, id, inst, workflow::Items(plan.anchor_node_ids),
                                                   kReasonQualityRepair, clock.Now());
  if (!invalidated) return base::Fail(invalidated.error());
  auto issue_value = json::ToValue(issue);
  if (!issue_value) return base::Fail(issue_value.error());
  auto plan_value = json::ToValue(plan);
  if (!plan_value) return base::Fail(plan_value.error());
  // Stays null without a confirmation, so the stored context has the same three keys for automatic
  // and confirmed repairs.
  json::Value confirmation_value;
  if (confirmation) {
    auto v = json::ToValue(*confirmation);
    if (!v) return base::Fail(v.error());
    confirmation_value = std::move(*v);
  }
  json::Object context{{"issue", *issue_value}, {"plan", *plan_value}, {"confirmation", confirmation_value}};
  // Built from the instance as passed in, so the caller must hand over a current record; changes
  // made to the stored input since it was read would be overwritten.
  json::Object input = cloneWorkflowInput(inst.input);
  // Both keys receive the same context. The first takes a copy because the second moves it away.
  input.Set(std::string(kQualityRepairInputKey), json::Value(context));
  input.Set(std::string(kQualityRepairContextInputKey), json::Value(std::move(context)));
  // The input is stored before the status changes, so an instance found queued already carries its
  // repair context.
  if (auto st = svc.UpdateInstanceInput(id, inst.instance_id, std::move(input)); !st)
    return base::Fail(st.error());
  if (auto st =
          svc.UpdateInstance(id, inst.instance_id, std::string(rt::kStatusQueued), inst.output, std::nullopt);
      !st) {
    return base::Fail(st.error());
  }
  rt::Event ev;
  ev.instance_id = inst.instance_id;
  ev.node_id = plan.boundary_node_id;
  ev.type = std::string(kEventQualityRepairApplied);
  ev.status = std::string(rt::kStatusQueued);
  // The names issue_hash and lineage_key are read back by compileCoreQualityRepair to number the
  // next attempt; renaming them here alone would restart the count at 1.
  ev.payload = json::Object{{"issue_hash", issue.content_hash},
                            {"plan_hash", plan.content_hash},
                            {"lineage_key", coreQualityRepairLineageKey(issue)},
                            {"attempt", plan.attempt},
                            {"attempt_limit", plan.attempt_limit},
                            {"invalidated_node_ids", StringArray(*invalidated)},
                            {"repair_plan", *plan_value},
                            {"trigger", std::string(trigger)}};
  // Unlike the informing events, a failed append is returned as an error, because a lost record
  // would hide this attempt from the next count.
  if (auto st = svc.AppendEvent(id, std::move(ev)); !st) return base::Fail(st.error());
  return base::Ok();
}

// True means that a repair was applied and the instance queued. False means that there was nothing
// to repair or that a person has to decide, and an error means that a step failed.
base::Result<bool> tryAutomaticQualityRepair(rt::Service& svc, const base::Clock& clock,
                                             const rt::Identity& id, std::string_view instance_id) {
  auto inst = svc.GetInstance(id, instance_id);
  if (!inst) return base::Fail(inst.error());
  if (inst->status != rt::kStatusFailed || !HasV3QualityContext(*inst)) return false;
  auto runs = svc.NodeRuns(id, inst->instance_id);
  if (!runs) return base::Fail(runs.error());
  rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  std::vector<workflow::VideoQualityIssue> ordered;
  // Issues are sorted within one gate only. An issue of an earlier gate therefore comes before one
  // of a later gate, even if its policy code sorts higher.
  for (const auto& node : workflowNodes(inst->definition)) {
    if (!IsQualityGate(node)) continue;
    auto it = latest.find(node.id);
    if (it == latest.end() || it->second.status != rt::kNodeRunFailed) continue;
    auto issues = GateIssues(*inst, node, it->second);
    SortCoreQualityIssues(issues);
    ordered.insert(ordered.end(), issues.begin(), issues.end());
  }
  if (ordered.empty()) return false;
  // Looking the first issue up again by its hash also brings its source run and refuses a hash
  // that occurs twice.
  auto trusted = trustedCoreQualityIssue(*inst, *runs, ordered.front().content_hash);
  if (!trusted) return base::Fail(trusted.error());
  // Refers into the trusted result, which must stay alive and unmoved to the end of the function.
  const workflow::VideoQualityIssue& issue = trusted->issue;
  // Appended before the policy and plan are checked, so the choice is recorded even when no repair
  // follows.
  AppendBestEffort(svc, id,
                   {.instance_id = inst->instance_id,
                    .type = std::string(kEventQualityRepairIssueSelected),
                    .status = "selected",
                    .payload = json::Object{{"issue_hash", issue.content_hash},
                                            {"issue_code", issue.issue_code},
                                            {"policy_code", issue.policy_code},
                                            {"failed_gate", issue.failed_gate},
                                            {"candidate_count", static_cast<int64_t>(ordered.size())},
                                            {"ordering", std::string(kIssueOrdering)}}});
  auto requirement_plan = RequirementPlan(*inst);
  if (!requirement_plan) return base::Fail(requirement_plan.error());
  const auto* policy = CoreRepairPolicyByCode(*requirement_plan, issue.policy_code);
  if (policy == nullptr) return base::Fail(kErrQualityRepairPolicyNotPinned);
  auto profile = CompatibilityProfile(*inst);
  if (!profile) return base::Fail(profile.error());

  QualityRepairSelection selection;
  selection.quality_issue_hash = issue.content_hash;
  const auto& roles = workflow::Items(policy->allowed_repair_capability_roles);
  const auto& candidates = workflow::Items(issue.candidate_affected_node_ids);
  // A role is selected when the policy allows it and one of its bound nodes is a candidate of the
  // issue. A role allowed but bound only to other nodes is left out, since it could not treat this
  // failure.
  for (const auto& binding : workflow::Items(profile->capability_bindings)) {
    if (std::find(roles.begin(), roles.end(), binding.capability_role) == roles.end()) continue;
    const auto& nodes = workflow::Items(binding.node_ids);
    bool touches = std::any_of(nodes.begin(), nodes.end(), [&](const std::string& n) {
      return std::find(candidates.begin(), candidates.end(), n) != candidates.end();
    });
    if (touches) selection.repair_capabilities.push_back(binding.capability_role);
  }
  // Sorting makes the request independent of the order of bindings in the profile and of actions
  // in the issue.
  std::sort(selection.repair_capabilities.begin(), selection.repair_capabilities.end());
  selection.repair_change_actions = workflow::Items(issue.allowed_change_actions);
  std::sort(selection.repair_change_actions.begin(), selection.repair_change_actions.end());

  auto compiled = compileCoreQualityRepair(svc, clock, id, *inst, selection);
  if (!compiled) {
    const std::string& text = compiled.error().text();
    // These two codes mean that automation has reached its bounds, not that something broke. They
    // are recorded for a person and reported as false, while other errors go back to the caller.
    if (text == kErrRepairAttemptLimitExceeded || text == kErrRepairTreatmentExpansion) {
      AppendBestEffort(svc, id,
                       {.instance_id = inst->instance_id,
                        .type = std::string(kEventQualityRepairEscalated),
                        .status = "waiting_human",
                        .payload = json::Object{{"issue_hash", issue.content_hash}, {"reason", text}}});
      return false;
    }
    return base::Fail(compiled.error());
  }
  // The automatic path has no approval to offer, so such a plan is only announced, with its hash
  // and checkpoint. Nothing is invalidated and the status stays failed.
  if (compiled->plan.required_confirmation) {
    AppendBestEffort(
        svc, id,
        {.instance_id = inst->instance_id,
         .node_id = compiled->plan.boundary_node_id,
         .type = std::string(kEventQualityRepairConfirmationRequired),
         .status = "waiting_human",
         .payload = json::Object{{"issue_hash", issue.content_hash},
                                 {"plan_hash", compiled->plan.content_hash},
                                 {"checkpoint_code", compiled->plan.confirmation_checkpoint_code}}});
    return false;
  }
  // Reached only by plans that need no confirmation, hence the empty one passed on here.
  if (auto st = applyCoreQualityRepairPlan(svc, clock, id, *inst, compiled->plan, compiled->issue,
                                           std::nullopt, kTriggerAutomatic);
      !st) {
    return base::Fail(st.error());
  }
  return true;
}

}  // namespace veskcore::adapter
