/*
 * Checks a control request against an instance's latest node runs, sends it to the cloud, and
 * accepts the answer only if it repeats the ids that were sent. Inspect and preflight end there
 * and change nothing locally. A start goes on in one of two ways: a request with a revision id
 * moves the node's active re-execution to the new revision execution, and otherwise a failed
 * instance is queued again. The handler reads instance and runs afresh under the re-execution lock
 * and holds it across the cloud call, so the state it checked is the state it updates.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_node_recovery.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/envelope.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_transport_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"
#include "workflow/prepared_start.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace nr = workflow::noderecovery;
namespace rt = workflow::runtimev1;

namespace {

constexpr std::chrono::seconds kNodeRecoveryTimeout{60};
// Ours (shared with the other workflow routes): a server built without its workflow host.
constexpr std::string_view kErrHostUnavailable = "workflow_host_unavailable";

// The cloud's answer; no other key is accepted. "data" may be null or absent on a refusal.
struct NodeRecoveryEnvelope {
  int64_t code = 0;
  std::string msg{};
  // A success without data is not caught while decoding. It becomes an empty result, which then
  // fails the echo check for want of a run id.
  std::optional<nr::NodeRecoveryResult> data{};
  static constexpr auto JsonFields() {
    using R = NodeRecoveryEnvelope;
    return json::Fields(json::Field("code", &R::code), json::Field("msg", &R::msg),
                        json::Field("data", &R::data));
  }
};

// Guards against acting on an answer that belongs to another node or run. The checks grow with the
// action: the node, run and invocation ids and a run id for all three, the node instance for
// preflight and start, and the recovery and preflight ids for start alone.
bool EchoesRequest(const nr::NodeRecoveryRequest& sent, const nr::NodeRecoveryResult& got) {
  if (got.workflow_node_id != sent.target.workflow_node_id || got.node_run_id != sent.node_run_id ||
      got.invocation_id != sent.invocation_id || got.run_id.empty()) {
    return false;
  }
  // Has to come before the node instance check: an inspect may be sent without a node instance id,
  // so there may be nothing to compare with.
  if (sent.action == nr::kActionInspect) return true;
  if (got.selected_node_instance_id != sent.target.node_instance_id) return false;
  if (sent.action == nr::kActionStart) {
    return !got.recovery_id.empty() && got.preflight_id == sent.target.preflight_id;
  }
  return true;
}

// {"code":0,"data":result}: no "msg" on these answers.
void WriteRecoveryResult(base::http::Response& rs, const nr::NodeRecoveryResult& result) {
  // Encoded before anything is written, so that a failure can still be answered as an error.
  auto data = json::Encode(result);
  if (!data) return writeCoreWorkflowError(rs, data.error());
  writeJSONText(rs, 200, R"({"code":0,"data":)" + *data + "}");
}

}  // namespace

base::Result<nr::NodeRecoveryRequest> coreNodeRecoveryRequest(const rt::InstanceRecord& instance,
                                                              const std::vector<rt::NodeRun>& runs,
                                                              const coreWorkflowControlRequest& control) {
  // A recovery target excludes the other ways to continue an instance. An input patch, a design
  // recovery or a retry node beside it is refused, not ignored.
  if (!control.node_recovery || control.input_patch || control.design_recovery ||
      !control.retry_from_node_id.empty()) {
    return base::Fail(kErrNodeRecoveryRequestInvalid);
  }
  const nr::NodeRecoveryTarget& target = *control.node_recovery;
  if (!control.action.starts_with(kNodeRecoveryActionPrefix))
    return base::Fail(kErrNodeRecoveryActionInvalid);
  // The prefix test above has to come first, since substr throws when the string is shorter than
  // the position.
  const std::string action = control.action.substr(kNodeRecoveryActionPrefix.size());
  if (action != nr::kActionInspect && action != nr::kActionPreflight && action != nr::kActionStart) {
    return base::Fail(kErrNodeRecoveryActionInvalid);
  }

  const rt::LatestRuns latest = rt::LatestNodeRuns(runs);
  auto it = latest.find(target.workflow_node_id);
  // Both ids of the run are needed because they become the run and invocation ids of the request,
  // which the answer must repeat.
  if (it == latest.end() || it->second.node_run_id.empty() || it->second.dispatch_id.empty() ||
      instance.capability_invocation_schema != workflow::kCapabilityInvocationSchema) {
    return base::Fail(kErrNodeRecoveryTargetUnavailable);
  }
  const rt::NodeRun& run = it->second;
  // Inspect may leave these two out. For the others an attempt number of 0 counts as not given.
  if (action != nr::kActionInspect && (target.node_instance_id.empty() || target.expected_attempt_no <= 0)) {
    return base::Fail(kErrNodeRecoveryTargetRequired);
  }
  // Both have to be failed: a failed node in an instance that is still running is refused. The
  // rule is for preflight only; for a start, the handler looks at the instance's status after the
  // cloud has answered.
  if (action == nr::kActionPreflight &&
      (instance.status != rt::kStatusFailed || run.status != rt::kNodeRunFailed)) {
    return base::Fail(kErrNodeRecoveryNotFailedBoundary);
  }
  if (action == nr::kActionStart && target.preflight_id.empty()) {
    return base::Fail(kErrNodeRecoveryPreflightRequired);
  }

  nr::NodeRecoveryRequest request{.action = action,
                                  .workflow_instance_id = instance.instance_id,
                                  .node_run_id = run.node_run_id,
                                  .invocation_id = run.dispatch_id,
                                  .target = target};
  // The latest run is the projection of the node's re-execution: recover what it re-runs.
  if (auto intent = activeReexecution(instance.control_context, target.workflow_node_id);
      intent && intent->projection_node_run_id == run.node_run_id) {
    // Example: run B is the latest and is the projection of a re-execution of run A. The request
    // then names A and A's invocation, not B.
    request.node_run_id = intent->input.node_run_id;
    request.invocation_id = intent->input.invocation_id;
    // A revision id that is not empty is also what later sends a start through
    // projectRecoveredRevision instead of the plain queueing.
    request.revision_id = intent->receipt.revision_id;
    request.revision_execution_id = intent->receipt.revision_execution_id;
  }
  return request;
}

base::Result<nr::NodeRecoveryResult> decodeNodeRecoveryAnswer(int status, std::string_view body,
                                                              const nr::NodeRecoveryRequest& sent) {
  // The limit itself is still allowed: 2,097,152 bytes pass and one more is refused.
  if (body.size() > kMaxNodeRecoveryAnswerBytes) return base::Fail(kErrNodeRecoveryResponseInvalid);
  NodeRecoveryEnvelope envelope;
  // Decoded before the status is looked at, so an error page that is not JSON counts as an invalid
  // response and not as a rejection, whatever its status.
  if (!decodeCoreSingleJSON(body, envelope)) return base::Fail(kErrNodeRecoveryResponseInvalid);
  // Either sign of refusal is enough. Status 200 with code 7 and msg "busy" fails with "busy";
  // status 500 with code 0 and no msg fails as rejected.
  if (status != 200 || envelope.code != 0) {
    if (envelope.msg.empty()) return base::Fail(kErrNodeRecoveryRejected);
    return base::Fail(envelope.msg);
  }
  nr::NodeRecoveryResult result = envelope.data ? std::move(*envelope.data) : nr::NodeRecoveryResult{};
  if (!EchoesRequest(sent, result)) return base::Fail(kErrNodeRecoveryResponseMismatch);
  return result;
}

base::Result<nr::NodeRecoveryResult> requestNodeRecovery(Server& s, const base::Context& ctx,
                                                         const WorkflowIdentity& id,
                                                         const rt::InstanceRecord& instance,
                                                         const nr::NodeRecoveryRequest& request) {
  const std::string token = base::TrimSpace(s.cfg().InstanceToken);
  const std::string base_url = base::TrimSpace(s.cfg().VeskCloudBaseURL);
  if (token.empty() || base_url.empty()) return base::Fail(kErrNodeRecoveryUnavailable);
  auto transport = currentNodeRecoveryTransportIdentity(s, id, instance);
  if (!transport) return std::unexpected(transport.error());
  auto body = json::Encode(request);
  if (!body) return std::unexpected(body.error());

  // The path starts with a slash, so trailing ones are cut from the base URL to keep the join at a
  // single slash.
  base::http::ClientRequest call = cloudrequest::JSONPost(
      base::TrimTrailingSlashes(base_url) + std::string(kNodeRecoveryPath), std::move(*body), token);
  setDesktopIdentityHeaders(call.headers, *transport);
  // The shared client's limit is 10 seconds; a recovery may take the cloud up to a minute.
  call.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kNodeRecoveryTimeout);
  auto answer = boundedCloudSortedExchange(ctx, s.httpClient(), std::move(call), kMaxNodeRecoveryAnswerBytes);
  if (!answer) {
    // An exchange that failed after the cloud had answered is an invalid response. Only one
    // without an answer is reported as unavailable.
    return base::Fail(answer.error().answered ? kErrNodeRecoveryResponseInvalid
                                              : kErrNodeRecoveryUnavailable);
  }
  return decodeNodeRecoveryAnswer(answer->status, answer->body, request);
}

base::Status projectRecoveredRevision(Server& s, const WorkflowIdentity& id,
                                      const rt::InstanceRecord& instance,
                                      const nr::NodeRecoveryRequest& request,
                                      const nr::NodeRecoveryResult& result,
                                      const std::vector<rt::NodeRun>& runs) {
  const std::string& node_id = request.target.workflow_node_id;
  auto intent = activeReexecution(instance.control_context, node_id);
  // Runs before the intent is touched. The intent must still be at the revision execution that was
  // asked about, the result must name that execution as its predecessor and bring a different one,
  // and the attempt must rise: from attempt 2, a result with 3 passes and one with 2 is refused.
  if (!intent || intent->receipt.revision_id != request.revision_id ||
      intent->receipt.revision_execution_id != request.revision_execution_id ||
      result.revision_id != request.revision_id ||
      result.previous_revision_execution_id != request.revision_execution_id ||
      result.revision_execution_id.empty() || result.revision_execution_id == request.revision_execution_id ||
      intent->receipt.target_attempt_no >= result.target_attempt_no) {
    return base::Fail(kErrNodeRecoveryRevisionReceiptMismatch);
  }
  intent->receipt.revision_execution_id = result.revision_execution_id;
  intent->receipt.target_attempt_no = result.target_attempt_no;
  intent->receipt.status = std::string(kNodeRecoveryStatusRunning);
  intent->outer_nodes = coreReexecutionOuterNodes(instance, runs, node_id);
  intent->phase = std::string(kReexecutionPhaseAccepted);
  // The recorded projection belongs to the previous revision execution. While this is empty,
  // coreNodeRecoveryRequest cannot match it with a latest run, whose id it requires to be
  // non-empty.
  intent->projection_node_run_id.clear();
  // Saved before projecting; if saving fails, nothing is projected.
  if (auto st = saveCoreReexecutionIntent(s, id, instance, *intent, /*active=*/true); !st) return st;
  return projectCoreReexecution(s, id, instance, *intent);
}

void handleCoreNodeRecovery(Server& s, const WorkflowIdentity& id, base::http::Request& rq,
                            base::http::Response& rs, const rt::InstanceRecord& loaded,
                            const coreWorkflowControlRequest& control) {
  WorkflowV1Host* host = s.workflowV1();
  if (host == nullptr) return writeCoreWorkflowError(rs, base::Error(std::string(kErrHostUnavailable)));
  auto unlock = lockCoreReexecution(s, loaded.instance_id);
  const rt::Identity engine_id = workflowEngineIdentity(id);
  rt::Service& svc = host->service();

  // Read again under the lock: a re-execution of the same instance may have changed it
  // between the route's read and this one, and its intent must not be overwritten.
  auto instance = svc.GetInstance(engine_id, loaded.instance_id);
  if (!instance) return writeCoreWorkflowError(rs, instance.error());
  auto runs = svc.NodeRuns(engine_id, instance->instance_id);
  if (!runs) return writeCoreWorkflowError(rs, runs.error());
  // Built from the records read under the lock. Of the instance passed in, only the id is used.
  auto request = coreNodeRecoveryRequest(*instance, *runs, control);
  if (!request) return writeCoreWorkflowError(rs, request.error());
  auto result = requestNodeRecovery(s, rq.context, id, *instance, *request);
  if (!result) return writeCoreWorkflowError(rs, result.error());

  if (request->action != nr::kActionStart) return WriteRecoveryResult(rs, *result);

  // With a revision, queueing is left to the projection. Without one, only a failed instance is
  // queued; in any other status it is left as it is and the start is still answered.
  if (!request->revision_id.empty()) {
    if (auto st = projectRecoveredRevision(s, id, *instance, *request, *result, *runs); !st) {
      return writeCoreWorkflowError(rs, st.error());
    }
  } else if (instance->status == rt::kStatusFailed) {
    const nr::NodeRecoveryTarget& target = request->target;
    // Comes before the status change, so that an instance whose preparation fails is not marked as
    // queued.
    auto prepared =
        prepareWorkflowV1ExternalReconciliation(svc, engine_id, *instance, target.workflow_node_id);
    if (!prepared) return writeCoreWorkflowError(rs, prepared.error());
    // Hands the present output back unchanged and passes no error along with the queued status.
    auto queued = svc.UpdateInstance(engine_id, instance->instance_id, std::string(rt::kStatusQueued),
                                     instance->output, std::nullopt);
    if (!queued) return writeCoreWorkflowError(rs, queued.error());
    rt::Event ev;
    ev.instance_id = instance->instance_id;
    ev.node_id = target.workflow_node_id;
    ev.type = std::string(kEventNodeRecoveryStarted);
    ev.status = std::string(rt::kStatusQueued);
    // The source attempt is the one the caller expected, the target attempt the one the cloud
    // reported. Together with the recovery and preflight ids they tie this event to the cloud's
    // recovery.
    ev.payload = json::Object{{"recovery_id", result->recovery_id},
                              {"preflight_id", target.preflight_id},
                              {"node_instance_id", target.node_instance_id},
                              {"source_attempt_no", target.expected_attempt_no},
                              {"target_attempt_no", result->target_attempt_no},
                              {"invocation_id", request->invocation_id}};
    if (auto appended = svc.AppendEvent(engine_id, std::move(ev)); !appended) {
      return writeCoreWorkflowError(rs, appended.error());
    }
    // Comes before the answer, so a failure to persist reaches the caller as an error and not as a
    // started recovery.
    if (auto st = host->persistWorkflowV1(); !st) return writeCoreWorkflowError(rs, st.error());
  }
  // Replaces whatever status the cloud sent, so that both branches answer a start alike.
  result->status = std::string(kNodeRecoveryStatusRunning);
  WriteRecoveryResult(rs, *result);
  host->runWorkflowV1AfterAnswer(rs, engine_id, instance->instance_id);
}

}  // namespace veskcore::adapter
