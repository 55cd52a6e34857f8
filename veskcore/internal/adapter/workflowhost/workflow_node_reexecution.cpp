// Lock order: the instance's re-execution mutex (lockCoreReexecution), then the host's
// persistence mutex (approval save, reopen, persistWorkflowV1), then the store's own lock.
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"

#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/log.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/reexecution_approval.h"
#include "workflow/runtimev1/run_loop.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace nr = workflow::noderecovery;

namespace {

// Stored as the error text of each invalidated downstream run. alreadyProjected recognises such
// runs by error code, so this wording can change without affecting resumption.
constexpr std::string_view kInvalidatedMessage = "Superseded by explicit node reexecution";

// Builds a plain Error for the error field of ReexecutionExchangeOutcome, which the Status and
// Result functions' base::Fail does not fill.
base::Error Err(std::string_view code) { return base::Error(std::string(code)); }

// Every server's per-instance mutexes; entries are never removed, so a returned mutex
// outlives every lock taken on it.
struct ReexecutionLockTable {
  std::mutex mu;  // guards locks
  // The server address is part of the key, so two servers holding the same instance id do not
  // block each other. The map keeps one entry per instance ever locked.
  std::map<std::pair<const Server*, std::string>, std::unique_ptr<std::mutex>> locks;
};
// The table is allocated once and never freed, so a background task still running while the
// process exits does not find its mutexes destroyed.
ReexecutionLockTable& nodeReexecutionLocks() {
  static ReexecutionLockTable* table = new ReexecutionLockTable();
  return *table;
}

// Succeeded and failed are the two quiescent states. Waiting for approval is left out because
// callers accept it under extra conditions: a commit also needs a stored approval snapshot.
bool settledForCommit(std::string_view status) {
  return status == rt::kStatusSucceeded || status == rt::kStatusFailed;
}

// Returns nullopt when there is no intent. The key says "prepared", but reexecutionControlContext
// writes the intent there in each phase, so callers must look at intent.phase before acting on it.
std::optional<coreReexecutionIntent> storedIntent(const json::Object& control_context) {
  const json::Value* prepared = control_context.Find(kReexecutionPreparedKey);
  if (prepared == nullptr) return std::nullopt;
  return decodeReexecutionIntent(*prepared);
}

// The control context the caller holds with the intent as the current one (and, when
// active, as its node's entry of the active map).
base::Result<json::Object> reexecutionControlContext(const rt::InstanceRecord& instance,
                                                     const coreReexecutionIntent& intent, bool active) {
  auto value = json::ToValue(intent);
  if (!value) return base::Fail(value.error());
  // Starts from the caller's copy so that unrelated keys survive. That copy must be current: a key
  // written after the caller's read would be missing from the result, which is why the instance is
  // re-read under the re-execution mutex.
  json::Object next = instance.control_context;
  if (active) {
    json::Object map;
    // Copies the existing map first, so entries for other nodes are kept and just this node's
    // entry is added or replaced.
    if (const json::Object* held = next.FindObject(kReexecutionActiveKey)) map = *held;
    map.Set(intent.input.target.workflow_node_id, *value);
    next.Set(std::string(kReexecutionActiveKey), json::Value(std::move(map)));
  }
  // Comes after the active-map branch because it moves the encoded value out, while that branch
  // still needs to copy it.
  next.Set(std::string(kReexecutionPreparedKey), std::move(*value));
  return next;
}

// Decodes the approval snapshot kept as JSON inside the intent. A missing snapshot and an
// undecodable one give the same error code; the second also carries the decoding cause.
base::Result<rt::ReexecutionApprovalSnapshot> approvalOf(const coreReexecutionIntent& intent) {
  rt::ReexecutionApprovalSnapshot snap;
  if (!intent.approval) return base::Fail(kErrNodeReexecutionIntentInvalid);
  if (auto st = json::FromValue(json::Value(*intent.approval), snap); !st) {
    return base::Fail(kErrNodeReexecutionIntentInvalid, st.error());
  }
  return snap;
}

// An empty control context counts as no context at all and becomes nullopt, the form in which
// saveCoreReexecutionApproval passes on the context the caller read.
std::optional<json::Object> heldControl(const rt::InstanceRecord& instance) {
  if (instance.control_context.empty()) return std::nullopt;
  return instance.control_context;
}

// May be null when the server has no workflow host, so each caller checks it before use.
WorkflowV1Host* hostOf(Server& s) { return s.workflowV1(); }

// Takes the result by value because it drops execution_result before encoding; the reply therefore
// never carries that part. The data is already JSON text and is spliced into the envelope as it
// stands.
void writeReexecutionResult(base::http::Response& rs, nr::ReexecutionResult result) {
  result.execution_result.reset();
  auto data = json::Encode(result);
  if (!data) return writeCoreWorkflowError(rs, data.error());
  writeJSONText(rs, 200, R"({"code":0,"data":)" + *data + "}");
}

// An error takes precedence over a result. Failed commits can carry both, and then the reply
// contains the error alone.
void writeOutcome(base::http::Response& rs, const ReexecutionExchangeOutcome& out) {
  if (out.error) return writeCoreWorkflowError(rs, *out.error);
  writeReexecutionResult(rs, out.result);
}

// The start request as the preflight it was built from: action "preflight", the target
// without its preflight id and confirmation reference.
nr::ReexecutionRequest asPreflight(nr::ReexecutionRequest request) {
  // The remaining fields stay untouched, so a start that names another node run, invocation or
  // operation does not pass for the stored preflight.
  request.action = std::string(nr::kActionPreflight);
  request.target.preflight_id.clear();
  request.target.confirmation_ref.clear();
  return request;
}

// Tells whether the node's latest run is the one projectCoreReexecution would write for this
// intent. The attempt must be exactly one above the snapshot: for a snapshot at attempt 2, attempt
// 3 can qualify and attempt 4 cannot.
bool alreadyProjected(const nr::OuterReexecutionNode& outer, const rt::NodeRun& latest,
                      const coreReexecutionIntent& intent) {
  if (latest.attempt != outer.attempt_no + 1) return false;
  if (outer.node_id == intent.input.target.workflow_node_id) {
    // The invocation id ties the waiting run to this re-execution; a waiting run dispatched under
    // another id does not count.
    return latest.status == rt::kNodeRunWaiting && latest.dispatch_id == intent.input.invocation_id;
  }
  return latest.status == kNodeRunInvalidated && latest.error &&
         latest.error->code == kErrNodeReexecutionDependencyInvalidated;
}

}  // namespace

// Blocks until the instance's mutex is free and returns it locked. It is a plain std::mutex, so a
// thread that already holds it must not call this again for the same instance; the functions below
// that take an intent rely on their caller holding it.
std::unique_lock<std::mutex> lockCoreReexecution(const Server& s, std::string_view instance_id) {
  ReexecutionLockTable& table = nodeReexecutionLocks();
  std::mutex* mu = nullptr;
  {
    // The table mutex covers the lookup alone and is released before waiting on the instance
    // mutex. Otherwise one instance waiting on a slow cloud call would hold up the others.
    std::lock_guard lock(table.mu);
    auto& slot = table.locks[{&s, std::string(instance_id)}];
    if (!slot) slot = std::make_unique<std::mutex>();
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

// Takes the snapshot that a preflight stores and a commit compares. Nodes come out in definition
// order, so an unchanged instance gives an equal list. With A before B before C and target B, A is
// marked reuse and C invalidate. The projection needs the target itself among the invalidated
// nodes, or it fails for lack of a projected run.
std::vector<nr::OuterReexecutionNode> coreReexecutionOuterNodes(const rt::InstanceRecord& instance,
                                                                const std::vector<rt::NodeRun>& runs,
                                                                std::string_view node_id) {
  const std::set<std::string> invalidated = workflowDescendants(instance.definition, node_id);
  const rt::LatestRuns latest = rt::LatestNodeRuns(runs);
  std::vector<nr::OuterReexecutionNode> out;
  std::set<std::string> listed;
  for (const auto& node : workflowNodes(instance.definition)) {
    auto it = latest.find(node.id);
    // Nodes that have never run are left out, and an id repeated in the definition is listed once.
    if (it == latest.end() || !listed.insert(node.id).second) continue;
    out.push_back({.node_id = node.id,
                   .node_run_id = it->second.node_run_id,
                   .attempt_no = it->second.attempt,
                   .status = it->second.status,
                   .decision = std::string(invalidated.contains(node.id) ? kOuterDecisionInvalidate
                                                                         : kOuterDecisionReuse)});
  }
  return out;
}

// Validates a control request against the instance and turns it into the request sent to the
// cloud. It changes nothing, so a refusal here leaves no trace in the store.
base::Result<nr::ReexecutionRequest> coreReexecutionRequest(const rt::InstanceRecord& instance,
                                                            const std::vector<rt::NodeRun>& runs,
                                                            const coreWorkflowControlRequest& control) {
  const bool migration = control.action.starts_with(kGovernanceMigrationActionPrefix);
  std::string action = control.action;
  std::optional<nr::ReexecutionTarget> target;
  if (migration) {
    // A migration carries its target in governance_migration and must not also fill
    // node_reexecution, which would leave two candidate targets.
    if (!control.governance_migration || control.node_reexecution) {
      return base::Fail(kErrGovernanceMigrationRequestInvalid);
    }
    target = control.governance_migration;
    // Swaps the migration prefix for the re-execution one, so both families share the action
    // checks below. The difference survives in the operation field set later.
    action = std::string(kReexecutionActionPrefix) + action.substr(kGovernanceMigrationActionPrefix.size());
  } else if (control.governance_migration) {
    return base::Fail(kErrGovernanceMigrationRequestInvalid);
  } else {
    target = control.node_reexecution;
  }
  // A re-execution must come alone: combining it with another kind of recovery, patch or retry is
  // refused instead of choosing one of them.
  if (!target || control.node_recovery || control.input_patch || control.design_recovery ||
      control.change_request || !control.retry_from_node_id.empty()) {
    return base::Fail(kErrNodeReexecutionRequestInvalid);
  }
  if (!action.starts_with(kReexecutionActionPrefix)) return base::Fail(kErrNodeReexecutionActionInvalid);
  const std::string short_action = action.substr(kReexecutionActionPrefix.size());
  if (short_action != nr::kActionInspect && short_action != nr::kActionPreflight &&
      short_action != nr::kActionStart && short_action != nr::kActionStatus) {
    return base::Fail(kErrNodeReexecutionActionInvalid);
  }

  const rt::LatestRuns latest = rt::LatestNodeRuns(runs);
  auto run = latest.find(target->workflow_node_id);
  // The target must have a latest run that was dispatched, since its dispatch id becomes the
  // invocation id the cloud is asked about, and the instance must use the V1 invocation schema.
  if (run == latest.end() || run->second.dispatch_id.empty() ||
      instance.capability_invocation_schema != kCapabilityInvocationSchemaV1) {
    return base::Fail(kErrNodeReexecutionTargetUnavailable);
  }

  nr::ReexecutionRequest request{.action = short_action,
                                 .workflow_instance_id = instance.instance_id,
                                 .node_run_id = run->second.node_run_id,
                                 .invocation_id = run->second.dispatch_id,
                                 .target = *target};
  if (migration) request.operation = std::string(nr::kOperationGovernanceMigration);
  // The latest run is the projection of an earlier re-execution: the cloud knows that
  // one's source run, and a migration names its revision.
  if (auto earlier = activeReexecution(instance.control_context, target->workflow_node_id);
      earlier && earlier->projection_node_run_id == run->second.node_run_id) {
    // Example: run r1 was re-executed and projected as r2. When r2 is the latest run, the request
    // still names r1 and its invocation id.
    request.node_run_id = earlier->input.node_run_id;
    request.invocation_id = earlier->input.invocation_id;
    if (migration) {
      request.source_revision_id = earlier->receipt.revision_id;
      request.source_revision_execution_id = earlier->receipt.revision_execution_id;
    }
  }

  const bool preflight = short_action == nr::kActionPreflight;
  // A preflight needs a settled instance or one waiting for approval. Migrations skip this test
  // here, but handleCoreNodeReexecution refuses their preflight during an approval wait, and the
  // commit checks again for settled status.
  if (preflight && !migration && !settledForCommit(instance.status) &&
      instance.status != rt::kStatusWaitingApproval) {
    return base::Fail(kErrNodeReexecutionRunNotQuiescent);
  }
  // A new preflight would overwrite the stored intent, so it is refused while an earlier commit is
  // still unfinished.
  if (preflight && pendingNodeReexecution(instance.control_context)) {
    return base::Fail(kErrNodeReexecutionCommitPending);
  }
  // Preflight and start must say which node instance and attempt they mean, with attempts counted
  // from 1. Inspect and status may leave both out.
  if ((preflight || short_action == nr::kActionStart) &&
      (target->node_instance_id.empty() || target->expected_attempt_no <= 0)) {
    return base::Fail(kErrNodeReexecutionTargetRequired);
  }
  return request;
}

// Updates the control context in the service, then writes the state out. persistWorkflowV1 takes
// the persistence mutex itself, so this must not be called while that mutex is held.
base::Status saveCoreReexecutionIntent(Server& s, const WorkflowIdentity& id,
                                       const rt::InstanceRecord& instance,
                                       const coreReexecutionIntent& intent, bool active) {
  WorkflowV1Host* host = hostOf(s);
  if (!host) return base::Fail(kMsgRouteUnavailable);
  auto next = reexecutionControlContext(instance, intent, active);
  if (!next) return base::Fail(next.error());
  auto stored =
      host->service().SetInstanceControlContext(workflowEngineIdentity(id), instance.instance_id, *next);
  if (!stored) return base::Fail(stored.error());
  return host->persistWorkflowV1();
}

// Saves an intent that belongs to a waiting approval, handing over the approval snapshot and the
// context the caller read along with the new one. A preflight passes reserve as false, a commit as
// true.
base::Status saveCoreReexecutionApproval(Server& s, const WorkflowIdentity& id,
                                         const rt::InstanceRecord& instance,
                                         const coreReexecutionIntent& intent, bool reserve) {
  WorkflowV1Host* host = hostOf(s);
  if (!host) return base::Fail(kMsgRouteUnavailable);
  // Reserving is refused while the host has a run in progress for the instance, because that run
  // could act on the approval at the same time.
  if (reserve && host->hasWorkflowV1Run(id.enterprise_code, instance.instance_id)) {
    return base::Fail(kErrNodeReexecutionApprovalExecutionActive);
  }
  auto snap = approvalOf(intent);
  if (!snap) return base::Fail(snap.error());
  // The intent stays out of the active map at this stage; it enters there once the cloud has
  // accepted the commit.
  auto next = reexecutionControlContext(instance, intent, /*active=*/false);
  if (!next) return base::Fail(next.error());
  // The service call receives the state path, so the persistence mutex is held for its whole
  // duration.
  auto persist = host->lockWorkflowV1Persist();
  return host->service().SaveReexecutionApprovalControl(
      workflowEngineIdentity(id), *snap, heldControl(instance), *next, reserve, host->statePath());
}

namespace {

// The commit of a start: the stored intent must be this start's preflight (clean match)
// or this very start (repeat match); a prepared intent is checked against the instance
// as it is now and saved "committing" before the cloud is called.
ReexecutionExchangeOutcome commitCoreReexecution(Server& s, const base::Context& ctx,
                                                 const WorkflowIdentity& id,
                                                 const rt::InstanceRecord& instance,
                                                 const std::vector<rt::NodeRun>& runs,
                                                 const nr::ReexecutionRequest& start) {
  std::optional<coreReexecutionIntent> intent = storedIntent(instance.control_context);
  // Holds just for a prepared intent: committing replaces the stored input with the start request,
  // whose action no longer equals that of a preflight. The preflight id is compared with the
  // receipt because asPreflight clears it.
  const bool clean = intent && intent->receipt.preflight_id == start.target.preflight_id &&
                     !start.target.confirmation_ref.empty() && asPreflight(start) == intent->input;
  // Lets a client send the same start again after a lost reply or a failure. A start that differs
  // from the committed one is refused.
  const bool repeat = intent && intent->phase != kReexecutionPhasePrepared && start == intent->input;
  if (!clean && !repeat) return {.error = Err(kErrNodeReexecutionPreflightMismatch)};

  if (intent->phase == kReexecutionPhasePrepared) {
    // An instance waiting for approval may commit only if the preflight captured that approval.
    // Without it, the wait began after the preflight.
    const bool settled = settledForCommit(instance.status) ||
                         (instance.status == rt::kStatusWaitingApproval && intent->approval.has_value());
    // Recomputes the snapshot from the current runs. If a node has since gained an attempt or
    // changed status, the preflight's decisions no longer describe the instance and a new
    // preflight is needed.
    if (!settled ||
        coreReexecutionOuterNodes(instance, runs, start.target.workflow_node_id) != intent->outer_nodes) {
      return {.error = Err(kErrNodeReexecutionOuterSnapshotStale)};
    }
    intent->input = start;
    intent->phase = std::string(kReexecutionPhaseCommitting);
    // Storing "committing" before the cloud call lets recoverNodeReexecutionIntent find and finish
    // the work if the process stops during the call.
    base::Status saved = intent->approval ? saveCoreReexecutionApproval(s, id, instance, *intent, true)
                                          : saveCoreReexecutionIntent(s, id, instance, *intent, false);
    if (!saved) return {.error = saved.error()};
  }
  // A repeated start resumes at the stored phase: committing sends again, accepted goes on to the
  // projection, projected restarts the run loop and returns the stored receipt.
  return continueCoreReexecution(s, ctx, id, instance, *intent);
}

}  // namespace

// Entry point for inspect, preflight, start and status requests. It holds the instance's mutex
// until the response is written, across the cloud call too, so a preflight and a start on one
// instance cannot interleave.
void handleCoreNodeReexecution(Server& s, const WorkflowIdentity& id, base::http::Request& rq,
                               base::http::Response& rs, const rt::InstanceRecord& instance,
                               const coreWorkflowControlRequest& control) {
  WorkflowV1Host* host = hostOf(s);
  if (!host) return writeRouteUnavailable(rs);
  auto unlock = lockCoreReexecution(s, instance.instance_id);
  const rt::Identity engine = workflowEngineIdentity(id);
  // The instance passed in was read before the lock was taken and may be outdated; from here on
  // the fresh copy is used.
  auto current = host->service().GetInstance(engine, instance.instance_id);
  if (!current) return writeCoreWorkflowError(rs, current.error());
  auto runs = host->service().NodeRuns(engine, instance.instance_id);
  if (!runs) return writeCoreWorkflowError(rs, runs.error());
  auto request = coreReexecutionRequest(*current, *runs, control);
  if (!request) return writeCoreWorkflowError(rs, request.error());

  if (request->action == nr::kActionStart) {
    return writeOutcome(rs, commitCoreReexecution(s, rq.context, id, *current, *runs, *request));
  }

  const bool preflight = request->action == nr::kActionPreflight;
  std::optional<rt::ReexecutionApprovalSnapshot> approval;
  // During an approval wait, the approval is captured before the cloud is asked, so the stored
  // intent is bound to the approval as it stood at preflight time.
  if (preflight && current->status == rt::kStatusWaitingApproval) {
    if (request->operation == nr::kOperationGovernanceMigration) {
      return writeCoreWorkflowError(rs, Err(kErrNodeReexecutionRunNotQuiescent));
    }
    auto snap = host->service().ReexecutionApprovalSnapshot(engine, current->instance_id,
                                                            request->target.workflow_node_id);
    if (!snap) return writeCoreWorkflowError(rs, snap.error());
    approval = std::move(*snap);
  }

  ReexecutionExchangeOutcome out = requestNodeReexecution(s, rq.context, id, *current, *request);
  if (out.error) return writeCoreWorkflowError(rs, *out.error);
  if (preflight) {
    // The caller sees which nodes would be reused or invalidated even if the preflight is not
    // ready. An intent is stored only for a ready one, so no start can follow the others.
    auto outer = coreReexecutionOuterNodes(*current, *runs, request->target.workflow_node_id);
    out.result.outer_nodes = outer;
    if (out.result.ready) {
      coreReexecutionIntent intent{.input = *request,
                                   .outer_nodes = std::move(outer),
                                   .phase = std::string(kReexecutionPhasePrepared),
                                   .receipt = nr::CompactReexecutionReceipt(out.result)};
      if (approval) {
        auto value = json::ToValue(*approval);
        if (!value) return writeCoreWorkflowError(rs, value.error());
        intent.approval = std::move(value->AsObject());
      }
      // Nothing is reserved yet: the approval stays usable until a start commits.
      base::Status saved = approval ? saveCoreReexecutionApproval(s, id, *current, intent, false)
                                    : saveCoreReexecutionIntent(s, id, *current, intent, false);
      if (!saved) return writeCoreWorkflowError(rs, saved.error());
    }
  }
  writeReexecutionResult(rs, std::move(out.result));
}

// Drives the intent from its stored phase towards projected. The blocks are ordered so that one
// call can pass through committing, accepted and projected in turn, and each phase is saved before
// the next begins. The caller holds the re-execution mutex and sees the intent updated in place.
ReexecutionExchangeOutcome continueCoreReexecution(Server& s, const base::Context& ctx,
                                                   const WorkflowIdentity& id,
                                                   const rt::InstanceRecord& instance,
                                                   coreReexecutionIntent& intent) {
  WorkflowV1Host* host = hostOf(s);
  if (!host) return {.error = Err(kMsgRouteUnavailable)};
  if (intent.phase == kReexecutionPhaseCommitting) {
    // Remembers whether an earlier pass may already have sent this commit. If so, a rejection now
    // does not prove that the earlier attempt had no effect, and the approval is not reopened.
    const bool flag_was_set = intent.commit_may_have_started;
    if (intent.approval && !intent.commit_may_have_started) {
      // Saved before sending, so that after a crash the next pass knows the cloud may have
      // received the commit.
      intent.commit_may_have_started = true;
      if (auto st = saveCoreReexecutionIntent(s, id, instance, intent, false); !st)
        return {.error = st.error()};
    }
    ReexecutionExchangeOutcome sent = requestNodeReexecution(s, ctx, id, instance, intent.input);
    if (sent.error) {
      // The approval is given back only when this was the first send and the cloud turned it down
      // before committing. After other errors the intent stays committing, and a repeated start or
      // the recovery task tries again.
      if (intent.approval && !flag_was_set && isReexecutionPrecommitRejection(*sent.error)) {
        auto snap = approvalOf(intent);
        if (!snap) return {.result = std::move(sent.result), .error = snap.error()};
        // Describes the context as it is stored now, with phase committing and the flag set, so it
        // has to be built from the intent before the rejected copy replaces it.
        auto prior = reexecutionControlContext(instance, intent, false);
        coreReexecutionIntent rejected = intent;
        rejected.phase = std::string(kReexecutionPhaseRejected);
        auto next = reexecutionControlContext(instance, rejected, false);
        if (!prior) return {.result = std::move(sent.result), .error = prior.error()};
        if (!next) return {.result = std::move(sent.result), .error = next.error()};
        base::Status reopened;
        {
          auto persist = host->lockWorkflowV1Persist();
          reopened = host->service().ReopenRejectedReexecutionApproval(workflowEngineIdentity(id), *snap,
                                                                       *prior, *next, host->statePath());
        }
        if (!reopened) return {.result = std::move(sent.result), .error = reopened.error()};
        // Adopted only after the reopening succeeded; the caller still receives the cloud's
        // rejection as the error.
        intent = std::move(rejected);
      }
      return sent;
    }
    intent.receipt = nr::CompactReexecutionReceipt(std::move(sent.result));
    // Saved as accepted, and as active, before any run is written. A later failure then resumes at
    // the projection without sending the commit again.
    intent.phase = std::string(kReexecutionPhaseAccepted);
    if (auto st = saveCoreReexecutionIntent(s, id, instance, intent, true); !st) return {.error = st.error()};
  }
  if (intent.phase == kReexecutionPhaseAccepted) {
    if (auto st = projectCoreReexecution(s, id, instance, intent); !st) return {.error = st.error()};
  }
  if (intent.phase == kReexecutionPhaseProjected) {
    host->runWorkflowV1Async(workflowEngineIdentity(id), instance.instance_id);
    // The run continues in the background, so the reply is the receipt of the acceptance and not
    // the outcome of the re-executed node.
    return {.result = intent.receipt};
  }
  // Reached by phases that cannot be continued, such as prepared or rejected.
  return {.error = Err(kErrNodeReexecutionIntentInvalid)};
}

// Turns an accepted intent into local state: a new waiting run for the target, invalidated runs
// for its dependents, a queued instance and an event. The final save marks it projected. Until
// then the stored phase remains accepted, so an interrupted projection can be repeated.
base::Status projectCoreReexecution(Server& s, const WorkflowIdentity& id, const rt::InstanceRecord& instance,
                                    coreReexecutionIntent& intent) {
  WorkflowV1Host* host = hostOf(s);
  if (!host) return base::Fail(kMsgRouteUnavailable);
  rt::Service& svc = host->service();
  const rt::Identity engine = workflowEngineIdentity(id);
  auto runs = svc.NodeRuns(engine, instance.instance_id);
  if (!runs) return base::Fail(runs.error());
  // The pointers refer to elements of runs, which must stay unmodified while the map is in use.
  std::map<std::string, const rt::NodeRun*> by_id;
  for (const auto& run : *runs) by_id.emplace(run.node_run_id, &run);
  const rt::LatestRuns latest = rt::LatestNodeRuns(*runs);
  auto latestOf = [&](const std::string& node_id) {
    auto it = latest.find(node_id);
    return it == latest.end() ? rt::NodeRun{} : it->second;
  };
  const std::string& target = intent.input.target.workflow_node_id;

  // Checks all invalidated nodes before the first write. Each must still show the run from the
  // snapshot or one already projected for this intent; otherwise nothing is written. Reused nodes
  // are not checked.
  for (const auto& outer : intent.outer_nodes) {
    if (outer.decision != kOuterDecisionInvalidate) continue;
    const rt::NodeRun run = latestOf(outer.node_id);
    if (!alreadyProjected(outer, run, intent) && run.node_run_id != outer.node_run_id) {
      return base::Fail(kErrNodeReexecutionOuterSnapshotStale);
    }
  }

  const base::Timestamp now = s.clock().Now();
  std::string projection;
  for (const auto& outer : intent.outer_nodes) {
    if (outer.decision != kOuterDecisionInvalidate) continue;
    const rt::NodeRun run = latestOf(outer.node_id);
    if (run.attempt == outer.attempt_no + 1) {
      // Written by an earlier pass that stopped before its final save: adopted.
      if (outer.node_id == target) projection = run.node_run_id;
      continue;
    }
    rt::NodeRun next;
    next.instance_id = instance.instance_id;
    next.node_id = outer.node_id;
    // The snapshot's attempt plus one, so a node recorded at attempt 2 gets attempt 3. The check
    // for an earlier pass relies on this same step.
    next.attempt = outer.attempt_no + 1;
    if (outer.node_id == target) {
      next.status = std::string(rt::kNodeRunWaiting);
      // The target runs again with the input of the run it replaces, not with input gathered anew.
      if (auto source = by_id.find(outer.node_run_id); source != by_id.end())
        next.input = source->second->input;
      // The run is tied to the existing cloud invocation, and alreadyProjected later recognises it
      // by this id.
      next.dispatch_id = intent.input.invocation_id;
      next.harness_task_id = intent.input.invocation_id;
    } else {
      next.status = std::string(kNodeRunInvalidated);
      // Invalidated runs are finished at once. They share one timestamp because the clock is read
      // before the loop.
      next.finished_at = now;
      next.error = rt::ExecutionError{.code = std::string(kErrNodeReexecutionDependencyInvalidated),
                                      .message = std::string(kInvalidatedMessage)};
    }
    auto saved = svc.SaveNodeRun(engine, std::move(next));
    if (!saved) return base::Fail(saved.error());
    if (outer.node_id == target) projection = saved->node_run_id;
  }
  // Stops before the instance is queued if the target was not among the invalidated nodes, since
  // there would be no run to continue.
  if (projection.empty()) return base::Fail(kErrNodeReexecutionProjectionMissing);

  intent.phase = std::string(kReexecutionPhaseProjected);
  intent.projection_node_run_id = projection;
  auto queued = svc.UpdateInstance(engine, instance.instance_id, std::string(rt::kStatusQueued), std::nullopt,
                                   std::nullopt);
  if (!queued) return base::Fail(queued.error());
  json::Array outer_nodes;
  for (const auto& outer : intent.outer_nodes) {
    auto value = json::ToValue(outer);
    if (!value) return base::Fail(value.error());
    outer_nodes.push_back(std::move(*value));
  }
  rt::Event ev;
  ev.instance_id = instance.instance_id;
  ev.node_id = target;
  ev.type = std::string(kEventNodeReexecutionStarted);
  ev.status = std::string(rt::kStatusQueued);
  // The source is the run named to the cloud. If the target was itself a projection, this is the
  // original run and not the latest local one.
  ev.payload = json::Object{{"source_node_run_id", intent.input.node_run_id},
                            {"projection_node_run_id", projection},
                            {"revision_id", intent.receipt.revision_id},
                            {"revision_execution_id", intent.receipt.revision_execution_id},
                            {"preflight_id", intent.receipt.preflight_id},
                            {"outer_nodes", json::Value(std::move(outer_nodes))}};
  if (auto appended = svc.AppendEvent(engine, std::move(ev)); !appended) return base::Fail(appended.error());
  // Saved last, because the projected phase tells later passes that the runs, the queued status
  // and the event are in place.
  return saveCoreReexecutionIntent(s, id, instance, intent, true);
}

// Resumes a commit or projection that was cut short. Returns false if the intent is absent or in
// another phase, otherwise whether the task runner took the job; success of the continuation is
// not reported here.
bool recoverNodeReexecutionIntent(Server& s, const WorkflowIdentity& id, const rt::InstanceRecord& instance) {
  auto intent = storedIntent(instance.control_context);
  if (!intent ||
      (intent->phase != kReexecutionPhaseCommitting && intent->phase != kReexecutionPhaseAccepted)) {
    return false;
  }
  Server* server = &s;
  // The identity and instance id are copied because the caller's references may be gone when the
  // task runs. The server is held by pointer and must outlive the task.
  return s.tasks().Start([server, id, instance_id = instance.instance_id](const base::Context& ctx) {
    WorkflowV1Host* host = hostOf(*server);
    if (!host) return;
    auto unlock = lockCoreReexecution(*server, instance_id);
    const rt::Identity engine = workflowEngineIdentity(id);
    auto current = host->service().GetInstance(engine, instance_id);
    if (!current) return;
    // Read again under the lock, since a repeated start may have advanced the intent between the
    // scheduling and this point. If it is already projected, the continuation merely starts the
    // run loop.
    auto intent = storedIntent(current->control_context);
    if (!intent) return;
    // No deadline: the continuation ends with the process (the task runner's context).
    ReexecutionExchangeOutcome out = continueCoreReexecution(*server, ctx, id, *current, *intent);
    if (!out.error) return;
    base::Log("node re-execution continuation failed instance=", instance_id, " error=", out.error->text());
    // The failure is recorded as an event and the instance's own status is not set here. Appending
    // and persisting are best effort, as there is no caller left to report to.
    rt::Event ev;
    ev.instance_id = instance_id;
    ev.type = std::string(kEventNodeReexecutionReconciliationFailed);
    ev.status = std::string(rt::kStatusFailed);
    ev.payload =
        json::Object{{"reason", out.error->text()}, {"preflight_id", intent->input.target.preflight_id}};
    (void)host->service().AppendEvent(engine, std::move(ev));
    (void)host->persistWorkflowV1();
  });
}

}  // namespace veskcore::adapter
