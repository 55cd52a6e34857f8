/*
 * Moves a failed or waiting workflow instance onto a design closure newly issued by the cloud.
 * Both entry points keep one order: local checks on the instance and its runs, a single HTTP
 * exchange, then a commit by the engine's service under the host's persist lock. Since the commit
 * comes last, a refusal from the cloud leaves the engine as it was. The waiting path first asks
 * the engine whether the request was already committed, so a repeat ends there without a second
 * exchange.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_design_recovery.h"

#include <memory>
#include <utility>
#include <vector>

#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

// Blank counts as missing, which agrees with the trimmed checks in requestWorkflowDesignRecovery:
// a token of " " fails both.
bool CloudConfigured(const Server& s) {
  return !base::IsBlank(s.cfg().InstanceToken) && !base::IsBlank(s.cfg().VeskCloudBaseURL);
}

// Ours (shared with the AI receipts): a server built without its workflow host.
constexpr std::string_view kErrHostUnavailable = "workflow_host_unavailable";

WorkflowV1Host* HostOf(const Server& s) { return s.workflowV1(); }

}  // namespace

base::Result<workflow::DesignRecoveryReceipt> decodeWorkflowDesignRecoveryAnswer(
    int status, std::string_view body, const workflow::DesignRecoveryRequest& sent) {
  WorkflowDesignRecoveryEnvelope envelope;
  if (!decodeCoreSingleJSON(body, envelope)) return base::Fail(kErrDesignRecoveryResponseInvalid);
  // Either signal alone is a refusal: HTTP 500 with code 0, or HTTP 200 with code 1. The message
  // goes on untrimmed because callers see it as the error text.
  if (status != 200 || envelope.code != 0) {
    if (envelope.msg.empty()) return base::Fail(kErrDesignRecoveryRejected);
    return base::Fail(envelope.msg);
  }
  // The whole request is compared, so one changed or added field is enough for a mismatch. The new
  // closure is not judged here; the engine does that at the commit.
  if (!(envelope.data.request == sent)) return base::Fail(kErrDesignRecoveryResponseMismatch);
  return std::move(envelope.data);
}

base::Result<workflow::DesignRecoveryReceipt> requestWorkflowDesignRecovery(
    const Server& s, const base::Context& ctx, const workflow::DesignRecoveryRequest& request) {
  const std::string base_url = base::TrimSpace(s.cfg().VeskCloudBaseURL);
  const std::string token = base::TrimSpace(s.cfg().InstanceToken);
  if (base_url.empty() || token.empty()) return base::Fail(kErrDesignRecoveryUnavailable);
  auto body = json::Encode(request);
  if (!body) return std::unexpected(body.error());

  // The path begins with a slash, so trailing slashes of the base URL are cut first; "host/" would
  // otherwise give a double slash.
  base::http::ClientRequest call =
      cloudrequest::JSONPost(base::TrimTrailingSlashes(base_url) + std::string(kWorkflowDesignRecoveryPath),
                             std::move(*body), token);
  auto answer =
      boundedCloudSortedExchange(ctx, s.httpClient(), std::move(call), kMaxDesignRecoveryAnswerBytes);
  // An answer that arrived but could not be used, such as one over the size limit, is told apart
  // from no answer at all.
  if (!answer) {
    return base::Fail(answer.error().answered ? kErrDesignRecoveryResponseInvalid
                                              : kErrDesignRecoveryUnavailable);
  }
  return decodeWorkflowDesignRecoveryAnswer(answer->status, answer->body, request);
}

base::Status recoverWorkflowDesignForRetry(Server& s, const base::Context& ctx, const WorkflowIdentity& id,
                                           const rt::InstanceRecord& instance,
                                           std::string_view requested_anchor) {
  WorkflowV1Host* host = HostOf(s);
  if (host == nullptr) return base::Fail(kErrHostUnavailable);
  const rt::Identity engine_id = workflowEngineIdentity(id);
  auto runs = host->service().NodeRuns(engine_id, instance.instance_id);
  if (!runs) return std::unexpected(runs.error());
  const rt::LatestRuns latest = rt::LatestNodeRuns(std::move(*runs));

  const workflow::Definition& def = instance.definition;
  const rt::NodeRun* failed = nullptr;
  // Walking the definition instead of the map makes the choice stable: with a and render both
  // failed, a wins. A failure followed by a later successful attempt is not seen, as only the
  // latest run counts.
  for (const auto& node : workflowNodes(def)) {
    auto it = latest.find(node.id);
    if (it != latest.end() && it->second.status == rt::kNodeRunFailed) {
      failed = &it->second;
      break;
    }
  }
  if (failed == nullptr) return base::Fail(kErrFailedNodeNotFound);

  std::string anchor;
  // The failed node itself passes as a requested anchor; a node after it or on a parallel branch
  // does not.
  if (!requested_anchor.empty()) {
    if (!workflowNodeIsAncestor(def, requested_anchor, failed->node_id))
      return base::Fail(kErrRetryAnchorInvalid);
    anchor = std::string(requested_anchor);
  } else {
    anchor = retryAnchorNodeID(def, failed->node_id);
  }
  // The anchor belongs to its own descendants here. The second walk puts the affected ids in
  // definition order.
  const auto downstream = workflowDescendants(def, anchor);
  std::vector<std::string> affected;
  for (const auto& node : workflowNodes(def)) {
    if (downstream.contains(node.id)) affected.push_back(node.id);
  }

  // Checked after the failed node and anchor, so their errors come first. The closure is
  // dereferenced below and must be present by then.
  if (!instance.application_design_closure_ref || !CloudConfigured(s)) {
    return base::Fail(kErrDesignRecoveryUnavailable);
  }
  workflow::DesignRecoveryRequest request;
  request.prepared_start_ref = {.prepare_id = instance.prepare_id,
                                .start_request_id = instance.start_request_id,
                                .design_recovery_id = instance.design_recovery_id};
  request.workflow_instance_id = instance.instance_id;
  request.failed_node_run_id = failed->node_run_id;
  request.expected_closure = *instance.application_design_closure_ref;
  auto receipt = requestWorkflowDesignRecovery(s, ctx, request);
  if (!receipt) return std::unexpected(receipt.error());
  // The commit writes the state file itself, so it takes its turn among the file's writers.
  auto persist = host->lockWorkflowV1Persist();
  // The lock is taken after the exchange, so a slow cloud does not hold up the file's other
  // writers.
  return host->service().CommitDesignRecovery(engine_id, instance.instance_id, anchor, affected, *receipt,
                                              host->statePath());
}

base::Status recoverWaitingWorkflowDesign(Server& s, const base::Context& ctx, const WorkflowIdentity& id,
                                          const rt::InstanceRecord& instance,
                                          const workflow::DesignRecoveryRequest& request) {
  // A waiting request names its target completely and names no failed run; interaction revisions
  // count from 1.
  if (!request.waiting || !request.failed_node_run_id.empty() || request.waiting->node_run_id.empty() ||
      request.waiting->interaction_id.empty() || request.waiting->interaction_revision <= 0) {
    return base::Fail(rt::kWaitingDesignRecoveryRequestInvalid);
  }
  WorkflowV1Host* host = HostOf(s);
  if (host == nullptr) return base::Fail(kErrHostUnavailable);
  const rt::Identity engine_id = workflowEngineIdentity(id);
  // This comes before the status check because a committed recovery leaves the instance queued: a
  // repeat would otherwise be refused as not waiting.
  auto committed = host->service().WaitingDesignRecoveryCommitted(engine_id, request);
  if (!committed) return std::unexpected(committed.error());
  if (*committed) return base::Ok();

  if (instance.status != rt::kInstanceWaitingUser) return base::Fail(rt::kInstanceNotWaiting);
  const auto& ref = request.prepared_start_ref;
  // The request must describe the instance as it stands now. An empty design recovery id matches
  // only an instance that has none yet.
  if (request.workflow_instance_id != instance.instance_id || ref.prepare_id != instance.prepare_id ||
      ref.start_request_id != instance.start_request_id ||
      ref.design_recovery_id != instance.design_recovery_id || !instance.application_design_closure_ref ||
      !(request.expected_closure == *instance.application_design_closure_ref)) {
    return base::Fail(rt::kDesignRecoveryScopeMismatch);
  }

  auto interactions = host->service().Interactions(engine_id, instance.instance_id);
  if (!interactions) return std::unexpected(interactions.error());
  // Id, pending status and revision must all match, so an answer to an older revision of the
  // question does not recover the instance.
  bool pending = false;
  for (const auto& in : *interactions) {
    if (in.interaction_id == request.waiting->interaction_id && in.status == "pending" &&
        in.core_interaction_revision == request.waiting->interaction_revision) {
      pending = true;
      break;
    }
  }
  if (!pending) return base::Fail(rt::kDesignRecoveryStaleInteraction);

  auto receipt = requestWorkflowDesignRecovery(s, ctx, request);
  if (!receipt) return std::unexpected(receipt.error());
  auto persist = host->lockWorkflowV1Persist();
  return host->service().CommitWaitingDesignRecovery(engine_id, *receipt, host->statePath());
}

}  // namespace veskcore::adapter
