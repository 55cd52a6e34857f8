#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_tracking.h"

#include <utility>

#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/capability_invocation.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace nr = workflow::noderecovery;
namespace rt = workflow::runtimev1;

namespace {

// The answer's status and result readiness against the table of outcomes.
base::Status CheckStatusAnswer(const nr::ReexecutionResult& answer) {
  if (answer.status == "running" || answer.status == "waiting_external") {
    if (answer.result_ready) return base::Fail(kErrNodeReexecutionResultInvalid);
    return base::Ok();
  }
  if (answer.status == "completed" || answer.status == "waiting_interaction") {
    if (!answer.result_ready || !answer.execution_result ||
        !workflow::ValidateCoreCloudCapabilityResultEnvelope(*answer.execution_result)) {
      return base::Fail(kErrNodeReexecutionResultInvalid);
    }
    return base::Ok();
  }
  return base::Fail(kErrNodeReexecutionTrackingTerminal);
}

void RecordRejection(WorkflowV1Host& host, const rt::Identity& id, const std::string& instance_id,
                     const std::string& node_id, const base::Error& err) {
  rt::Event ev;
  ev.instance_id = instance_id;
  ev.node_id = node_id;
  ev.type = std::string(kEventNodeReexecutionTrackingRejected);
  ev.status = std::string(rt::kStatusFailed);
  ev.payload = json::Object{{"reason", err.text()}};
  (void)host.service().AppendEvent(id, std::move(ev));
  (void)host.persistWorkflowV1();
}

}  // namespace

bool trackingFailure(const rt::NodeRun& run) {
  if (run.status != rt::kNodeRunFailed || !run.error) return false;
  return run.error->message == kErrNodeReexecutionResponseInvalid ||
         run.error->message == kErrNodeReexecutionUnavailable;
}

std::optional<coreReexecutionIntent> trackedReexecution(const json::Object& control_context,
                                                        const rt::NodeRun& latest) {
  auto intent = activeReexecution(control_context, latest.node_id);
  if (!intent || intent->phase != kReexecutionPhaseProjected) return std::nullopt;
  if (intent->projection_node_run_id.empty() || intent->projection_node_run_id != latest.node_run_id) {
    return std::nullopt;
  }
  return intent;
}

nr::ReexecutionRequest reexecutionStatusRequest(const coreReexecutionIntent& tracked) {
  nr::ReexecutionRequest rq = tracked.input;
  rq.action = std::string(nr::kActionStatus);
  rq.target.revision_execution_id = tracked.receipt.revision_execution_id;
  return rq;
}

base::Status resumeReexecutionTracking(Server& s, const WorkflowIdentity& id, std::string_view instance_id,
                                       const rt::NodeRun& failed, const coreReexecutionIntent& tracked,
                                       const nr::ReexecutionResult& status) {
  WorkflowV1Host* host = s.workflowV1();
  if (host == nullptr) return base::Fail(kErrWorkflowCoordinatorUnavailable);
  const nr::ReexecutionResult& receipt = tracked.receipt;
  if (status.revision_id != receipt.revision_id ||
      status.revision_execution_id != receipt.revision_execution_id || status.run_id != receipt.run_id ||
      status.target_attempt_no != receipt.target_attempt_no) {
    return base::Fail(kErrNodeReexecutionStatusMismatch);
  }
  if (auto st = CheckStatusAnswer(status); !st) return st;

  // The instance as it is now: the answer only counts for the run that was asked about.
  rt::Service& svc = host->service();
  const rt::Identity eid = workflowEngineIdentity(id);
  auto instance = svc.GetInstance(eid, instance_id);
  if (!instance) return base::Fail(instance.error());
  auto runs = svc.NodeRuns(eid, instance_id);
  if (!runs) return base::Fail(runs.error());
  const rt::LatestRuns latest = rt::LatestNodeRuns(std::move(*runs));
  auto it = latest.find(failed.node_id);
  if (instance->status != rt::kStatusFailed || it == latest.end()) {
    return base::Fail(kErrNodeReexecutionTrackingStale);
  }
  const rt::NodeRun& run = it->second;
  auto current = activeReexecution(instance->control_context, failed.node_id);
  if (!current || current->receipt.revision_execution_id != receipt.revision_execution_id ||
      current->projection_node_run_id != run.node_run_id || run.node_run_id != failed.node_run_id ||
      !trackingFailure(run)) {
    return base::Fail(kErrNodeReexecutionTrackingStale);
  }

  auto previous = json::ToValue(run);
  if (!previous) return base::Fail(previous.error());
  rt::Event ev;
  ev.instance_id = instance->instance_id;
  ev.node_id = run.node_id;
  ev.type = std::string(kEventNodeReexecutionTrackingResumed);
  ev.status = std::string(rt::kNodeRunWaiting);
  ev.payload = json::Object{{"previous_node_run", std::move(*previous)},
                            {"revision_id", status.revision_id},
                            {"revision_execution_id", status.revision_execution_id},
                            {"projection_node_run_id", run.node_run_id}};
  if (auto appended = svc.AppendEvent(eid, std::move(ev)); !appended) return base::Fail(appended.error());

  rt::NodeRun waiting = run;
  waiting.status = std::string(rt::kNodeRunWaiting);
  waiting.finished_at.reset();
  waiting.error.reset();
  if (auto saved = svc.SaveNodeRun(eid, std::move(waiting)); !saved) return base::Fail(saved.error());
  if (auto updated = svc.UpdateInstance(eid, instance->instance_id, std::string(rt::kStatusQueued),
                                        std::nullopt, std::nullopt);
      !updated) {
    return base::Fail(updated.error());
  }
  return host->persistWorkflowV1();
}

bool recoverReexecutionTracking(Server& s, const WorkflowIdentity& id, const rt::InstanceRecord& instance) {
  if (instance.status != rt::kStatusFailed) return false;
  WorkflowV1Host* host = s.workflowV1();
  if (host == nullptr) return false;
  auto runs = host->service().NodeRuns(workflowEngineIdentity(id), instance.instance_id);
  if (!runs) return false;
  for (auto& [node_id, run] : rt::LatestNodeRuns(std::move(*runs))) {
    if (!trackingFailure(run)) continue;
    auto tracked = trackedReexecution(instance.control_context, run);
    if (!tracked) continue;
    Server* server = &s;
    return s.tasks().Start([server, id, instance, failed = std::move(run),
                            intent = std::move(*tracked)](const base::Context& ctx) {
      auto unlock = lockCoreReexecution(*server, instance.instance_id);
      WorkflowV1Host* h = server->workflowV1();
      if (h == nullptr) return;
      const rt::Identity eid = workflowEngineIdentity(id);
      // No deadline of its own: the call's 60 seconds bound it, and shutdown ends it.
      ReexecutionExchangeOutcome out =
          requestNodeReexecution(*server, ctx, id, instance, reexecutionStatusRequest(intent));
      base::Status resumed = out.error ? base::Status(base::Fail(*out.error))
                                       : resumeReexecutionTracking(*server, id, instance.instance_id, failed,
                                                                   intent, out.result);
      if (!resumed) {
        RecordRejection(*h, eid, instance.instance_id, failed.node_id, resumed.error());
        return;
      }
      h->runWorkflowV1Async(eid, instance.instance_id);
    });
  }
  return false;
}

}  // namespace veskcore::adapter
