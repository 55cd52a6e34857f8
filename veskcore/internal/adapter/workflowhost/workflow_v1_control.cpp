/*
 * Serves the control route of a workflow instance: one POST names an action such as pause, retry
 * or apply_change_request and gets the instance back as it stands afterwards. The handler decodes
 * the request, sends the prefixed action families to handlers of their own, and looks up the other
 * actions in a table that gives their allowed statuses, undo rule and run rule. Under the control
 * lock it reads the instance again, checks its status, takes a savepoint where the rule asks for
 * one and performs the action. The state file is written next, and a failed action or write
 * restores the savepoint. Only after that write does the cloud projection go out and a run start,
 * so neither acts on a change the file refused.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/log.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_design_recovery.h"
#include "veskcore/internal/adapter/workflowhost/workflow_engine_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_local_skill_retry.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_recovery.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control_request.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_production_change.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_review.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "workflow/runtimev1/run_loop.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

constexpr std::string_view kPost = "POST";

// These prefixes are compared with the action exactly as sent, with no trimming or lower-casing. "
// node_recovery_x" with a leading space therefore matches no family, goes on to the table and is
// answered as an invalid action.
constexpr std::string_view kPrefixNodeReexecution = "node_reexecution_";
constexpr std::string_view kPrefixGovernanceMigration = "governance_migration_";
constexpr std::string_view kPrefixNodeRecovery = "node_recovery_";

// revise_packaging is refused for an instance of any other workflow, and its invalidation starts
// at the node named here.
constexpr std::string_view kPackagingWorkflowID = "digital_human_video_distribution";
constexpr std::string_view kPackagingNodeID = "video_compose";
// A second place where interventions may be found, inside the input. It is read only while the
// instance's own node_input_interventions is empty, and this code writes nothing back to it.
constexpr std::string_view kInterventionsInputKey = "_node_input_interventions";

// One action of the control route: what it does to the instance and what follows it.
struct ControlAction {
  // The action's final result, or the first check or call that failed.
  base::Status result{};
  // The applied-change projection of a change request, sent after the state-file write.
  std::optional<coreChangeAppliedProjection> projection{};
};

// What the table knows of each action.
enum class RunRule { kAlways, kWhenQueued, kNever };
enum class Undo {
  kSavepoint,  // the instance goes back to how it was when the action or its write fails
  kNone,       // nothing to undo: one engine step, or a commit the engine puts back itself
};

bool IsFinished(std::string_view status) {
  return status == rt::kStatusSucceeded || status == rt::kStatusFailed || status == rt::kStatusCanceled;
}

// For recover_waiting_design, whose row has no status to refuse and so carries an empty error
// text. The check on its request is in RecoverWaitingDesign.
bool AnyStatus(std::string_view) { return true; }
bool NotFinished(std::string_view status) { return !IsFinished(status); }
bool IsPaused(std::string_view status) { return status == rt::kStatusPaused; }
bool IsFailed(std::string_view status) { return status == rt::kStatusFailed; }
bool IsSucceeded(std::string_view status) { return status == rt::kStatusSucceeded; }
// Paused, failed or succeeded. A canceled instance is finished too but does not count here, so it
// takes no intervention; a queued one must be paused first.
bool IsSettled(std::string_view status) {
  return IsPaused(status) || IsFailed(status) || IsSucceeded(status);
}
bool IsTerminalCheckpoint(std::string_view status) { return IsFailed(status) || IsSucceeded(status); }

// One row of the action table. The handler reads run and undo, while allowed and refused are used
// twice: by the handler under the control lock and again by the engine in SetStatusAndRecord.
struct ActionSpec {
  std::string_view name;
  // kAlways starts a run after each successful action and kNever starts none. kWhenQueued reads
  // the instance again and starts one only if the action left it queued, for actions that may
  // succeed without queueing it.
  RunRule run;
  Undo undo;
  // The statuses the action starts from, checked under the control lock before the
  // savepoint: a refused action takes no savepoint and restores nothing.
  bool (*allowed)(std::string_view status);
  std::string_view refused;
};

// Names are in lower case because the lookup gets the trimmed, lower-cased action. A new row also
// needs a branch in Perform; without one the action does nothing and returns the default result.
constexpr ActionSpec kActions[] = {
    {"pause", RunRule::kNever, Undo::kNone, NotFinished, kErrWorkflowInstanceTerminal},
    {"cancel", RunRule::kNever, Undo::kNone, NotFinished, kErrWorkflowInstanceTerminal},
    {"resume", RunRule::kAlways, Undo::kSavepoint, IsPaused, kErrWorkflowInstanceNotPaused},
    {"retry", RunRule::kAlways, Undo::kSavepoint, IsFailed, kErrWorkflowInstanceNotFailed},
    {"revise_packaging", RunRule::kAlways, Undo::kSavepoint, IsSucceeded,
     kErrPackagingRevisionRequiresSucceeded},
    {"apply_intervention", RunRule::kNever, Undo::kSavepoint, IsSettled, kErrInterventionRequiresCheckpoint},
    {"reconcile_external", RunRule::kAlways, Undo::kSavepoint, IsFailed, kErrWorkflowInstanceNotFailed},
    {"apply_change_request", RunRule::kAlways, Undo::kSavepoint, IsTerminalCheckpoint,
     kErrChangeRequestTerminalCheckpointRequired},
    {"apply_quality_repair", RunRule::kAlways, Undo::kSavepoint, IsFailed, kErrQualityRepairRequiresFailed},
    {"recover_waiting_design", RunRule::kWhenQueued, Undo::kNone, AnyStatus, {}},
    {"confirm_quality_findings", RunRule::kWhenQueued, Undo::kSavepoint, IsFailed,
     kErrQualityConfirmationRequiresFailed},
    {"accept_quality_observation", RunRule::kWhenQueued, Undo::kSavepoint, IsFailed,
     kErrQualityAcceptanceRequiresFailed},
};

// Exact match on the normalised name; nullptr means the action is unknown. The pointer refers to
// the constant table, so it stays valid for the whole request.
const ActionSpec* FindAction(std::string_view name) {
  for (const ActionSpec& spec : kActions) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

// An empty list becomes an empty array, not null. ApplyIntervention relies on the difference: null
// there says the node has never run.
json::Value StringArray(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.emplace_back(item);
  return json::Value(std::move(out));
}

// The patch's keys in ascending byte order.
json::Value ChangedFields(const json::Object& patch) {
  // Only the names of the patched fields reach the event, not their values. A patch with "title"
  // and "cover" is recorded as ["cover","title"], whatever order it was sent in.
  std::vector<std::string> keys;
  keys.reserve(patch.size());
  for (const auto& m : patch) keys.emplace_back(m.key);
  std::sort(keys.begin(), keys.end());
  return StringArray(keys);
}

// Everything one action needs: the route's identity, the instance as read under the
// control lock and the request. Each action runs only from a status its table row allows.
struct ControlScope {
  // The members are mostly references to the handler's locals, so a scope must not outlive the
  // request or be kept by a task.
  Server& s;
  WorkflowV1ControlHost& host;
  const WorkflowIdentity& id;
  rt::Identity who;
  base::http::Request& rq;
  const rt::InstanceRecord& inst;
  const coreWorkflowControlRequest& request;
  const ActionSpec& spec;
  // A retry that goes through the cloud's design recovery (RetryRecoversDesign).
  bool recovers_design = false;

  rt::Service& svc() const { return host.service(); }
};

// The status change and its event in one engine step, checked against the action's
// allowed statuses there: a run may have finished the instance since the control lock's
// read, and then the action is refused as on a finished instance. A stopping action asks
// the run to stop in that same step, so the run never sees the new status without it.
base::Status SetStatusAndRecord(const ControlScope& c, std::string_view status, rt::Event event,
                                bool stops_run = false) {
  const std::string enterprise = c.id.enterprise_code;
  const std::string instance = base::TrimSpace(c.request.instance_id);
  // The engine tests the status as it is at this step, not as the handler saw it. Steps an action
  // takes before this call must therefore leave a status that its row still allows, or the change
  // is refused here and the savepoint undoes them.
  rt::Service::StatusChange change{.status = std::string(status),
                                   .allowed = c.spec.allowed,
                                   .refused = std::string(c.spec.refused),
                                   .event = std::move(event)};
  if (stops_run) {
    // The callback holds the two strings above by reference, so it may run only while this
    // function is active. Without stops_run it stays unset, and a running instance is not asked to
    // stop.
    change.committed = [&host = c.host, &enterprise, &instance] {
      host.stopWorkflowV1Run(enterprise, instance);
    };
  }
  auto changed = c.svc().ChangeInstanceStatus(c.who, c.inst.instance_id, std::move(change));
  if (!changed) return base::Fail(changed.error());
  return base::Ok();
}

// The status change comes first, and the run is cancelled only once it succeeded. If the instance
// has finished meanwhile, the action is refused and returns before the cancel call.
base::Status PauseOrCancel(const ControlScope& c, std::string_view status, std::string_view event_type) {
  if (auto st = SetStatusAndRecord(c, status, {.type = std::string(event_type)}, /*stops_run=*/true); !st)
    return st;
  c.host.cancelWorkflowV1Run(c.id.enterprise_code, base::TrimSpace(c.request.instance_id));
  return base::Ok();
}

base::Status Resume(const ControlScope& c) {
  return SetStatusAndRecord(c, rt::kStatusQueued, {.type = "instance.resumed"});
}

// A failed instance of a prepared start whose failure came after its cloud transport and
// after its local skill execution is retried through the cloud's design recovery.
bool RetryRecoversDesign(Server& s, const WorkflowIdentity& id, const rt::Identity& who,
                         const rt::InstanceRecord& inst) {
  // An empty prepare_id decides the answer at once, and neither of the two failure checks is then
  // made.
  return !inst.prepare_id.empty() && !failedBeforeCloudTransport(s, id, inst) &&
         !failedBeforeLocalSkillExecution(s, who, inst);
}

// Three ways out: an instance with a failed quality gate is refused, one marked by the handler
// goes through the design recovery, and the others are prepared here and queued. The quality gate
// is tested first, so it also blocks the design recovery.
base::Status Retry(const ControlScope& c) {
  if (coreWorkflowHasFailedQualityGate(c.who, c.svc(), c.inst)) {
    return base::Fail(kErrQualityRetryMustUseGovernedRepair);
  }
  // The handler's earlier decision is used rather than worked out again, because it also decided
  // that no savepoint was taken. A different answer here would run the ordinary retry with nothing
  // to roll back to.
  if (c.recovers_design) {
    return recoverWorkflowDesignForRetry(c.s, c.rq.context, c.id, c.inst, c.request.retry_from_node_id);
  }
  auto retry =
      prepareWorkflowV1Retry(c.svc(), c.who, c.inst, c.request.retry_from_node_id, c.host.clock().Now());
  if (!retry) return base::Fail(retry.error());
  // The event names the start node that the preparation returned, not the text of the request.
  // Queueing comes last, after the preparation has succeeded.
  return SetStatusAndRecord(
      c, rt::kStatusQueued,
      {.node_id = retry->start_node_id,
       .type = "instance.retry_requested",
       .payload = json::Object{{"retry_from_node_id", retry->start_node_id},
                               {"invalidated_node_ids", StringArray(retry->invalidated_node_ids)}}});
}

// Workflow and patch are checked before anything is invalidated, so a refused patch leaves the
// earlier node runs as they were.
base::Status RevisePackaging(const ControlScope& c) {
  if (c.inst.workflow_id != kPackagingWorkflowID) return base::Fail(kErrPackagingRevisionNotSupported);
  auto patch = validateDigitalHumanPackagingPatch(c.request.input_patch);
  if (!patch) return base::Fail(patch.error());
  auto invalidated = invalidateWorkflowV1FromNodes(c.svc(), c.who, c.inst, {std::string(kPackagingNodeID)},
                                                   kReasonPackagingRevision, c.host.clock().Now());
  if (!invalidated) return base::Fail(invalidated.error());
  // The patch is laid over a copy of the stored input, and keys it does not name are kept: input
  // {a:1, b:2} with patch {b:3} gives {a:1, b:3}.
  json::Object input = cloneWorkflowInput(c.inst.input);
  for (const auto& m : *patch) input.Set(m.key, m.value);
  if (auto st = c.svc().UpdateInstanceInput(c.who, c.inst.instance_id, std::move(input)); !st) {
    return base::Fail(st.error());
  }
  return SetStatusAndRecord(c, rt::kStatusQueued,
                            {.node_id = std::string(kPackagingNodeID),
                             .type = "instance.packaging_revision_requested",
                             .payload = json::Object{{"changed_fields", ChangedFields(*patch)},
                                                     {"invalidated_node_ids", StringArray(*invalidated)}}});
}

// Stores a patch for one node beside the input, invalidates from that node and leaves the instance
// paused. The request's retry_from_node_id names the node; an empty id or a missing or empty patch
// is refused before anything changes.
base::Status ApplyIntervention(const ControlScope& c) {
  const std::string node_id = base::TrimSpace(c.request.retry_from_node_id);
  if (node_id.empty() || !c.request.input_patch || c.request.input_patch->empty()) {
    return base::Fail(kErrInterventionInputRequired);
  }
  const auto& nodes = workflowNodes(c.inst.definition);
  if (std::none_of(nodes.begin(), nodes.end(), [&](const workflow::Node& n) { return n.id == node_id; })) {
    return base::Fail(kErrInterventionNodeNotFound);
  }
  auto recorded_at = c.host.clock().Now().UTC().FormatRFC3339Nano();
  if (!recorded_at) return base::Fail(recorded_at.error());
  // Kept beside the input: an application input's schema refuses any other key, and the
  // stored input is checked against it on every read.
  json::Object interventions = c.inst.node_input_interventions;
  if (interventions.empty()) {
    if (const json::Object* earlier = c.inst.input.FindObject(kInterventionsInputKey))
      interventions = *earlier;
  }
  // The entry is built anew for the node, so a second intervention on it replaces the first patch
  // instead of merging with it. Entries of other nodes are carried over from the map read above.
  interventions.Set(node_id, json::Object{{"input_patch", *c.request.input_patch},
                                          {"recorded_at", *recorded_at},
                                          {"actor_id", c.id.user_id}});
  if (auto st = c.svc().UpdateNodeInputInterventions(c.who, c.inst.instance_id, std::move(interventions));
      !st) {
    return base::Fail(st.error());
  }
  json::Value invalidated_ids;  // null when the node has never run
  auto invalidated = invalidateWorkflowV1FromNodes(c.svc(), c.who, c.inst, {node_id},
                                                   kReasonInputIntervention, c.host.clock().Now());
  if (invalidated) {
    // A node without runs has nothing to invalidate, so that one error is accepted and the ids
    // stay null. Any other error fails the action, and the savepoint also takes back the
    // intervention stored above.
    invalidated_ids = StringArray(*invalidated);
  } else if (invalidated.error().text() != kErrRevisionAnchorHasNoRuns) {
    return base::Fail(invalidated.error());
  }
  // The instance ends up paused even if it had failed or succeeded, and no run starts. After an
  // intervention on a failed instance, "resume" is the action that fits, since "retry" accepts
  // only the failed status.
  return SetStatusAndRecord(
      c, rt::kStatusPaused,
      {.node_id = node_id,
       .type = "instance.node_input_intervention_applied",
       .payload = json::Object{{"changed_fields", ChangedFields(*c.request.input_patch)},
                               {"invalidated_node_ids", std::move(invalidated_ids)},
                               {"actor_id", c.id.user_id}}});
}

base::Status ReconcileExternal(const ControlScope& c) {
  auto node = prepareWorkflowV1ExternalReconciliation(c.svc(), c.who, c.inst, c.request.retry_from_node_id);
  if (!node) return base::Fail(node.error());
  return SetStatusAndRecord(c, rt::kStatusQueued,
                            {.node_id = *node, .type = "instance.external_reconciliation_requested"});
}

// Moves a failed or succeeded instance to the next production context, invalidates from the anchor
// nodes, replaces the input and queues it. Each step can fail after earlier ones took effect,
// which is why the action runs under a savepoint. out.projection is filled only on full success.
base::Status ApplyChangeRequest(const ControlScope& c, ControlAction& out) {
  auto change =
      validateCoreProductionChange(c.inst, {.change_request = c.request.change_request,
                                            .production_context = c.request.production_context,
                                            .change_record_revision = c.request.change_record_revision,
                                            .input_patch = c.request.input_patch});
  if (!change) return base::Fail(change.error());
  // Guaranteed by the validation above; checked again so a change there cannot crash here.
  if (!c.request.change_request || !c.request.production_context || !c.inst.production_context) {
    return base::Fail(kErrChangeRequestContextRequired);
  }
  const workflow::VideoChangeRequest& change_request = *c.request.change_request;
  const workflow::ProductionRunContext& before = *c.inst.production_context;
  const workflow::ProductionRunContext& next = *c.request.production_context;
  // Copied before the context advances, because it serves twice: as the revision the engine is
  // told to advance from, and as the base revision in the evidence and the event.
  const int64_t base_revision = before.manifest.revision;
  if (auto advanced = c.svc().AdvanceProductionContext(c.who, c.inst.instance_id, base_revision, next);
      !advanced) {
    return base::Fail(advanced.error());
  }
  auto invalidated = invalidateWorkflowV1FromNodes(c.svc(), c.who, c.inst, change->anchor_node_ids,
                                                   kReasonChangeRequest, c.host.clock().Now());
  if (!invalidated) return base::Fail(invalidated.error());
  // The validated input is moved out, so change->input must not be read after this;
  // change->anchor_node_ids is still used below. The two quality repair keys are dropped so that
  // an earlier repair is not carried into the changed run.
  json::Object input = std::move(change->input);
  input.Erase(kQualityRepairInputKey);
  input.Erase(kQualityRepairContextInputKey);
  if (auto st = c.svc().UpdateInstanceInput(c.who, c.inst.instance_id, std::move(input)); !st) {
    return base::Fail(st.error());
  }

  // Binding and base values come from the context before the change, applied values from the
  // requested one. Going from manifest revision 4 to 5 gives base_manifest_revision 4 and
  // applied_manifest_revision 5.
  workflow::VideoChangeApplicationEvidence evidence{
      .applied = true,
      .core_instance_code = c.host.cfg().InstanceCode,
      .workflow_instance_id = c.request.instance_id,
      .workflow_id = before.binding.workflow_id,
      .workflow_version = before.binding.workflow_version,
      .workflow_content_hash = before.binding.workflow_content_hash,
      .provider_policy_hash = before.binding.provider_policy_hash,
      .base_manifest_revision = base_revision,
      .base_manifest_content_hash = before.manifest.content_hash,
      .applied_manifest_revision = next.manifest.revision,
      .applied_manifest_content_hash = next.manifest.content_hash,
      .authoritative_anchor_node_ids = change->anchor_node_ids,
      .invalidated_node_ids = *invalidated,
      .applied_at = c.host.clock().Now().UTC(),
  };
  // Converted before the status change, so an evidence that cannot be encoded fails the action
  // while the instance is not yet queued. The event takes this JSON value, and the projection
  // later takes the struct itself.
  auto evidence_value = json::ToValue(evidence);
  if (!evidence_value) return base::Fail(evidence_value.error());
  // Holds the change id, the change_record_revision and the evidence, the same three values the
  // projection sends, so a restart can send it again from the event. change_record_revision is the
  // revision of the change record and is separate from the two manifest revisions.
  rt::Event event{
      .type = std::string(kEventChangeRequestApplied),
      .payload =
          json::Object{{"change_request_id", change_request.change_request_id},
                       {"base_manifest_revision", base_revision},
                       {"manifest_revision", next.manifest.revision},
                       {"authoritative_anchor_node_ids", StringArray(change->anchor_node_ids)},
                       {"invalidated_node_ids", StringArray(*invalidated)},
                       {"proposed_affected_node_ids", StringArray(change_request.proposed_affected_nodes)},
                       {"candidate_invalidations", StringArray(change_request.candidate_invalidations)},
                       {"change_record_revision", c.request.change_record_revision},
                       {"application_evidence", std::move(*evidence_value)}},
  };
  if (auto st = SetStatusAndRecord(c, rt::kStatusQueued, std::move(event)); !st) return st;
  // Set only after the applied event was recorded. The handler sends it once the state file is
  // written; nothing goes to the cloud from here.
  out.projection = coreChangeAppliedProjection{.change_request_id = change_request.change_request_id,
                                               .base_record_revision = c.request.change_record_revision,
                                               .application_evidence = std::move(evidence)};
  return base::Ok();
}

base::Status ApplyQualityRepair(const ControlScope& c) {
  // The plan is compiled from the issue hash, capabilities and change actions of the request. Only
  // the compiled plan tells whether a confirmation is required, so that check has to follow.
  auto compiled = compileCoreQualityRepair(c.svc(), c.host.clock(), c.who, c.inst,
                                           {.quality_issue_hash = c.request.quality_issue_hash,
                                            .repair_capabilities = c.request.repair_capabilities,
                                            .repair_change_actions = c.request.repair_change_actions});
  if (!compiled) return base::Fail(compiled.error());
  // The confirmation is an approval like a review's: the bound user's own, with a
  // reference and a time.
  if (compiled->plan.required_confirmation &&
      !validCoreQualityApproval(c.request.repair_confirmation, c.who)) {
    return base::Fail(kErrQualityRepairConfirmationRequired);
  }
  return applyCoreQualityRepairPlan(c.svc(), c.host.clock(), c.who, c.inst, compiled->plan, compiled->issue,
                                    c.request.repair_confirmation, kTriggerManual);
}

base::Status RecoverWaitingDesign(const ControlScope& c) {
  const auto& recovery = c.request.design_recovery;
  const bool patch_empty = !c.request.input_patch || c.request.input_patch->empty();
  // The instance id inside the recovery must equal the request's as sent, without trimming. A
  // retry node or a non-empty input patch is refused rather than ignored, since this action uses
  // neither.
  if (!recovery || recovery->workflow_instance_id != c.request.instance_id ||
      !c.request.retry_from_node_id.empty() || !patch_empty) {
    return base::Fail(kErrWaitingDesignRecoveryRequestInvalid);
  }
  return recoverWaitingWorkflowDesign(c.s, c.rq.context, c.id, c.inst, *recovery);
}

CoreQualityReviewRequest ReviewRequest(const coreWorkflowControlRequest& request) {
  return {.quality_node_id = request.quality_node_id,
          .confirmed_finding_codes = request.confirmed_finding_codes,
          .repair_confirmation = request.repair_confirmation,
          .quality_acceptance = request.quality_acceptance};
}

base::Status ConfirmQualityFindings(const ControlScope& c) {
  if (auto st = confirmCoreQualityFindings(c.svc(), c.host.clock(), c.who, c.inst, ReviewRequest(c.request));
      !st) {
    return st;
  }
  // Gets the id instead of c.inst, which still shows the instance from before the confirmation. An
  // error here fails the whole action, and the savepoint takes the confirmation back too. Whether
  // a run follows is read from the status afterwards.
  auto repaired = tryAutomaticQualityRepair(c.svc(), c.host.clock(), c.who, c.inst.instance_id);
  if (!repaired) return base::Fail(repaired.error());
  return base::Ok();
}

base::Status AcceptQualityObservation(const ControlScope& c) {
  return acceptCoreQualityObservation(c.svc(), c.host.clock(), c.who, c.inst, ReviewRequest(c.request));
}

// Expects the trimmed, lower-cased name for which the table row was found. Every branch reports
// through result; only apply_change_request may also set the projection.
ControlAction Perform(const ControlScope& c, std::string_view name) {
  ControlAction out;
  if (name == "pause") {
    out.result = PauseOrCancel(c, rt::kStatusPaused, "instance.paused");
  } else if (name == "cancel") {
    out.result = PauseOrCancel(c, rt::kStatusCanceled, "instance.canceled");
  } else if (name == "resume") {
    out.result = Resume(c);
  } else if (name == "retry") {
    out.result = Retry(c);
  } else if (name == "revise_packaging") {
    out.result = RevisePackaging(c);
  } else if (name == "apply_intervention") {
    out.result = ApplyIntervention(c);
  } else if (name == "reconcile_external") {
    out.result = ReconcileExternal(c);
  } else if (name == "apply_change_request") {
    out.result = ApplyChangeRequest(c, out);
  } else if (name == "apply_quality_repair") {
    out.result = ApplyQualityRepair(c);
  } else if (name == "recover_waiting_design") {
    out.result = RecoverWaitingDesign(c);
  } else if (name == "confirm_quality_findings") {
    out.result = ConfirmQualityFindings(c);
  } else if (name == "accept_quality_observation") {
    out.result = AcceptQualityObservation(c);
  }
  return out;
}

// Does nothing for actions without a savepoint. A failed rollback is only logged, so the client
// still gets the error that caused it.
void RollBack(const ControlScope& c, const std::optional<rt::InstanceSavepoint>& savepoint) {
  if (!savepoint) return;
  if (auto st = c.svc().RollBackInstance(c.who, *savepoint); !st) {
    base::Log("workflow control action not rolled back instance=", c.inst.instance_id,
              " error=", st.error().text());
  }
}

}  // namespace

// Text that cannot be read as JSON and a value that does not fit the request both come back as
// errors, and the handler answers both as invalid JSON.
base::Result<coreWorkflowControlRequest> decodeCoreWorkflowControlRequest(std::string_view body) {
  auto first = readCoreFirstJSON(body);
  if (!first) return base::Fail(first.error());
  coreWorkflowControlRequest out;
  if (auto st = json::FromValue(first->value, out, json::Members::kLenient); !st)
    return base::Fail(st.error());
  return out;
}

void handleWorkflowV1InstanceControl(Server& s, WorkflowV1ControlHost& host, const WorkflowIdentity& id,
                                     base::http::Request& rq, base::http::Response& rs) {
  if (rq.method != kPost) return writeMethodNotAllowed(rs);
  if (rq.body_too_large) return writeInvalidJSON(rs);
  auto request = decodeCoreWorkflowControlRequest(rq.body);
  if (!request) return writeInvalidJSON(rs);
  const rt::Identity who = workflowEngineIdentity(id);
  // Read without the control lock, to reject unknown instances and to serve the prefixed families.
  // Table actions do not rely on it and read the instance again under the lock.
  auto inst = host.service().GetInstance(who, request->instance_id);
  if (!inst) return writeCoreWorkflowError(rs, inst.error());

  // The two families are matched exactly as sent and answer for themselves.
  const std::string_view raw_action = request->action;
  // Tested before the pending check below, so these two families still reach their handler while a
  // re-execution is pending; the other actions are refused in that state.
  if (raw_action.starts_with(kPrefixNodeReexecution) || raw_action.starts_with(kPrefixGovernanceMigration)) {
    return handleCoreNodeReexecution(s, id, rq, rs, *inst, *request);
  }
  if (pendingNodeReexecution(inst->control_context)) {
    return writeCoreWorkflowError(rs, base::Error(std::string(kErrControlReexecutionCommitPending)));
  }
  if (raw_action.starts_with(kPrefixNodeRecovery))
    return handleCoreNodeRecovery(s, id, rq, rs, *inst, *request);

  // " Pause " becomes "pause" here, while the prefixed families above were matched on the raw
  // text.
  const std::string name = base::ToLowerASCII(base::TrimSpace(raw_action));
  const ActionSpec* spec = FindAction(name);
  if (spec == nullptr)
    return writeCoreWorkflowError(rs, base::Error(std::string(kErrWorkflowControlActionInvalid)));

  // Another control action on the instance may have changed it while this one waited for
  // the lock: everything below works from the instance as it stands now.
  const auto control = host.lockWorkflowV1Control(id.enterprise_code, request->instance_id);
  inst = host.service().GetInstance(who, request->instance_id);
  if (!inst) return writeCoreWorkflowError(rs, inst.error());
  if (pendingNodeReexecution(inst->control_context)) {
    return writeCoreWorkflowError(rs, base::Error(std::string(kErrControlReexecutionCommitPending)));
  }
  if (!spec->allowed(inst->status))
    return writeCoreWorkflowError(rs, base::Error(std::string(spec->refused)));

  // The scope refers to the value inside inst, so inst must not be assigned again from here on.
  // The state after the action is read into a separate variable.
  ControlScope scope{s, host, id, who, rq, *inst, *request, *spec};
  // The design recovery commit changes memory and file together or not at all; a savepoint
  // restored after it could only undo a commit that took.
  scope.recovers_design = name == "retry" && RetryRecoversDesign(s, id, who, *inst);
  std::optional<rt::InstanceSavepoint> savepoint;
  if (spec->undo == Undo::kSavepoint && !scope.recovers_design) {
    // Taken before the action's first change, and a failure to take it ends the request with the
    // instance untouched.
    auto taken = host.service().SavepointInstance(who, inst->instance_id);
    if (!taken) return writeCoreWorkflowError(rs, taken.error());
    savepoint = std::move(*taken);
  }
  ControlAction action = Perform(scope, name);
  if (!action.result) {
    RollBack(scope, savepoint);
    return writeCoreWorkflowError(rs, action.result.error());
  }
  if (auto st = host.persistWorkflowV1(); !st) {
    // Memory keeps nothing the file could not take; a pause or cancel has already reached
    // the run and stays (the next write takes it).
    RollBack(scope, savepoint);
    return writeCoreWorkflowError(rs, st.error());
  }
  // Sent only after the write, so the cloud is not told of a change the file does not hold. It
  // returns no result: a failed delivery stays pending and the client still gets a success.
  if (action.projection) projectCoreChangeApplied(s, who, inst->instance_id, *action.projection);

  // inst still holds the state from before the action, so both the run decision and the answer
  // need a fresh read.
  auto after = host.service().GetInstance(who, inst->instance_id);
  bool run = spec->run == RunRule::kAlways;
  if (spec->run == RunRule::kWhenQueued) {
    run = after && base::ToLowerASCII(after->status) == rt::kStatusQueued;
  }
  if (run) host.runWorkflowV1Async(who, inst->instance_id);
  // The action is already done and written, so an instance that cannot be read or encoded now
  // still gives a 200, with null in place of the record. An error would invite the client to
  // repeat the action.
  if (!after) return writeJSON(rs, 200, Envelope(0, kMsgOK, json::Value()));
  auto bytes = json::Encode(*after);
  if (!bytes) return writeJSON(rs, 200, Envelope(0, kMsgOK, json::Value()));
  writeEnvelope(rs, 200, 0, kMsgOK, &*bytes);
}

}  // namespace veskcore::adapter
