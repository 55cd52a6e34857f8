/*
 * Runs a capability node remotely: it builds and validates an invocation, confirms the current
 * transport identity, posts the request and turns the answer into a node outcome.
 * executeBoundedCapability drives these steps in that order, so nothing is sent until the request
 * and the identity have passed. A lost connection becomes a wait instead of a failure when the
 * request already carries a remote task and the node's time is not used up. A separate check reads
 * stored node runs to tell whether an instance failed before anything reached the cloud. The
 * functions keep no state of their own; what lasts is in the server and the engine's run records.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/json/record.h"
#include "base/text.h"
#include "base/url.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/bounded_capability_transport_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/cloudrequest/cloud_request.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/node_execution.h"
#include "workflow/runtimev1/stable_error.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

constexpr std::string_view kErrEpochMismatch = "application_authorization_epoch_mismatch";
constexpr std::string_view kNodeRunFailedStatus = "failed";

// For failures that have no remote result to keep: the outcome carries the error and an otherwise
// default result.
rt::NodeExecutionOutcome Failed(base::Error err) { return {.error = std::move(err)}; }

// The config value as a string; any other type counts as empty.
std::string ConfigString(const workflow::Node& node, std::string_view key) {
  const std::string* s = node.config.FindString(key);
  return s ? *s : std::string();
}

// The public execution error of the envelope, else "cloud_workflow_node_failed"; the
// projected result goes with it.
rt::NodeExecutionOutcome PublicFailure(rt::NodeExecutionResult result,
                                       const std::optional<workflow::CapabilityPublicExecutionError>& error) {
  // The result is moved in first, so the dispatch, task and run ids of the remote side survive on
  // a failed node as well.
  rt::NodeExecutionOutcome out{.result = std::move(result)};
  if (!error) {
    out.error = base::Error(std::string(kErrCloudNodeFailed));
    return out;
  }
  // The same public error is given in two forms: as the outcome's error text and as the structured
  // stable failure.
  out.error = base::Error(rt::CapabilityPublicExecutionError(*error).Error());
  out.stable_failure = rt::PublicExecutionFailure(*error);
  return out;
}

// Judges from the stored record alone. A run with no error, or with a task id, a governance
// receipt or output, counts as having reached the cloud, so doubtful cases give false.
bool FailedBeforeTransport(const rt::NodeRun& run) {
  if (!run.error || !run.harness_task_id.empty() || run.governance_receipt || !run.output.empty())
    return false;
  if (run.error->code == kErrEpochMismatch) return true;
  // The general failure code says too little, so the message decides. It must equal one of the
  // three texts exactly; the same text with a prefix or a wrapped cause gives false.
  if (run.error->code != rt::kNodeExecutionFailed) return false;
  const std::string& m = run.error->message;
  return m == "shell_creation_experience_projection_not_found" || m == kErrCurrentIdentityMismatch ||
         m == kErrCurrentAuthorizationUnavailable;
}

}  // namespace

// One of the two ids is enough, and an id of blanks only counts as missing. A dispatch id alone
// does not prove that a task was accepted.
bool hasAcceptedRemoteTask(const rt::NodeExecutionRequest& rq) {
  return !base::IsBlank(rq.existing_harness_task_id) || !base::IsBlank(rq.existing_desktop_run_id);
}

rt::NodeExecutionResult existingRemoteTaskResult(const rt::NodeExecutionRequest& rq) {
  rt::NodeExecutionResult out;
  out.dispatch_id = rq.existing_dispatch_id;
  out.harness_task_id = rq.existing_harness_task_id;
  out.desktop_run_id = rq.existing_desktop_run_id;
  // The invocation id goes first and the idempotency key stands in for it. A blank invocation id
  // with key "k1" gives "k1"; with both blank the field stays empty.
  if (!base::IsBlank(rq.invocation_id)) {
    out.invocation_id = rq.invocation_id;
  } else if (!base::IsBlank(rq.idempotency_key)) {
    out.invocation_id = rq.idempotency_key;
  }
  return out;
}

base::Result<std::optional<json::Object>> exactScopedDomainOperationPreferenceValues(
    const std::vector<application::ScopedVideoCreationExecutionPreference>& preferences,
    std::string_view capability_code, std::string_view operation_code) {
  // Has three results: an error, an empty optional when no preference fits, or the values of the
  // single match. The pointer refers into the caller's list, so nothing is copied while searching.
  const application::VideoCreationExecutionPreference* match = nullptr;
  for (const auto& p : preferences) {
    // Scopes are checked before they are compared, so a malformed scope fails the call even if it
    // belongs to another capability.
    if (!cleanToken(p.scope.capability_code) || !cleanToken(p.scope.operation_code)) {
      return base::Fail(kErrPreferenceScopeInvalid);
    }
    if (p.scope.capability_code != capability_code || p.scope.operation_code != operation_code) continue;
    // A second match is an error even if it holds the same values, because list order must not
    // decide which one applies.
    if (match) return base::Fail(kErrPreferenceScopeDuplicate);
    match = &p.preference;
  }
  if (!match) return std::optional<json::Object>();
  // Only fields that were set are passed on; false, an empty text and a count of 0 mean "not set"
  // and are left out. A preference with candidate_count 2 and nothing else yields just
  // {"candidate_count": 2}.
  json::Object values;
  if (match->technical_plan_inspection) values.Set("technical_plan_inspection", true);
  if (!match->generation_provider_ref.empty())
    values.Set("generation_provider_ref", match->generation_provider_ref);
  if (match->candidate_count != 0) values.Set("candidate_count", match->candidate_count);
  if (!match->execution_priority_code.empty())
    values.Set("execution_priority_code", match->execution_priority_code);
  // A preference that matches but sets nothing is refused, which keeps it distinct from having no
  // preference at all.
  if (values.empty()) return base::Fail(kErrPreferenceEmpty);
  return std::optional<json::Object>(std::move(values));
}

bool failedBeforeCloudTransport(const rt::Service& svc, const WorkflowIdentity& id,
                                const rt::InstanceRecord& instance) {
  auto runs = svc.NodeRuns(workflowEngineIdentity(id), instance.instance_id);
  // Runs that cannot be read give false, since nothing then shows that the cloud was not reached.
  if (!runs) return false;
  bool any = false;
  for (const auto& [node_id, run] : rt::LatestNodeRuns(std::move(*runs))) {
    if (run.status != kNodeRunFailedStatus) continue;
    // One failed run that may have reached the cloud settles the answer for the whole instance. If
    // A succeeded and B failed on the epoch mismatch the result is true; if C also failed but has
    // a task id, it is false.
    if (!FailedBeforeTransport(run)) return false;
    any = true;
  }
  // With no failed run at all the answer is false, so true means at least one failure was found
  // and all of them came before transport.
  return any;
}

bool failedBeforeCloudTransport(Server& s, const WorkflowIdentity& id, const rt::InstanceRecord& instance) {
  WorkflowV1Host* host = s.workflowV1();
  return host != nullptr && failedBeforeCloudTransport(host->service(), id, instance);
}

bool remoteWaitWithinNodeTimeout(Server& s, const rt::NodeExecutionRequest& rq) {
  const std::chrono::seconds timeout = rt::NodeTimeout(rq.node);
  WorkflowV1Host* host = s.workflowV1();
  // Without a positive timeout or a host there is no limit to measure, so the wait is allowed.
  // Unreadable runs and a run without a start time are treated the same way below.
  if (timeout.count() <= 0 || host == nullptr) return true;
  auto runs = host->service().NodeRuns(rq.identity, rq.instance_id);
  if (!runs) return true;
  for (const auto& run : *runs) {
    if (run.node_run_id != rq.node_run_id || !run.started_at) continue;
    // The comparison is strict: with a timeout of 600 s, 599 s after the start still allows
    // waiting and 600 s does not.
    return host->clock().Now().Sub(*run.started_at) < timeout;
  }
  return true;
}

// Builds the request without sending anything. The checks run in a set order and the first that
// fails decides the error code, so moving one changes what callers see for a request with several
// problems.
base::Result<workflow::CoreCloudCapabilityInvocation> boundedCapabilityInvocation(
    const json::Object& promoted_input, const rt::NodeExecutionRequest& rq) {
  // 1-7: what the request must carry.
  if (rq.node.type != "capability") return base::Fail(kErrCapabilityNodeInvalid);
  // This check and the next two guard optionals that are dereferenced further down when the
  // invocation is filled.
  if (!rq.application_design_closure_ref) return base::Fail(kErrDesignClosureRefRequired);
  if (!rq.harness_project) return base::Fail(kErrHarnessProjectRequired);
  if (!rq.deployment_policy_ref) return base::Fail(kErrNodeExecutionPolicyRequired);
  const auto& policy = rq.workflow_node_execution_policy;
  // The node's policy must refer to the same deployment policy as the request and must target
  // "remote"; a node meant for another target is refused here.
  if (!policy || policy->schema != workflow::kNodeExecutionPolicySchema ||
      !(policy->deployment_policy_ref == *rq.deployment_policy_ref) || policy->target_class != "remote") {
    return base::Fail(kErrNodeExecutionPolicyInvalid);
  }
  if (!cleanToken(rq.desktop_instance_code) || !cleanToken(rq.session_generation) ||
      !cleanToken(rq.authorization_epoch)) {
    return base::Fail(kErrTransportIdentityRequired);
  }
  const std::string capability = ConfigString(rq.node, "capability_ref");
  const std::string operation = ConfigString(rq.node, "operation");
  if (!cleanToken(capability) || !cleanToken(operation)) return base::Fail(kErrNodeContractInvalid);

  // 8. An answered interaction continues under its authority's reference.
  std::string idempotency_key = rq.idempotency_key;
  // Only the idempotency key changes for a continuation. The invocation id stays that of the
  // request, and the answer is later matched against it.
  if (rq.interaction_continuation) idempotency_key = rq.interaction_continuation->authority.authority_ref;

  // 9. At most one domain operation preference.
  auto values =
      exactScopedDomainOperationPreferenceValues(rq.scoped_execution_preferences, capability, operation);
  if (!values) return base::Fail(values.error());

  // 10. The invocation and its contract check.
  workflow::CoreCloudCapabilityInvocation inv;
  inv.schema = std::string(kCapabilityInvocationSchemaV1);
  inv.prepared_start_ref = rq.prepared_start_ref;
  inv.runtime_identity = {.workflow_instance_id = rq.instance_id,
                          .node_run_id = rq.node_run_id,
                          .workflow_node_id = rq.node.id,
                          .attempt = rq.attempt,
                          .invocation_id = rq.invocation_id,
                          .idempotency_key = std::move(idempotency_key)};
  inv.requested_capability = {.application_id = rq.application_id,
                              .workflow_id = rq.workflow_id,
                              .capability_code = capability,
                              .operation_code = operation,
                              .business_input = promoted_input};
  inv.application_design_closure_ref = *rq.application_design_closure_ref;
  inv.harness_project = *rq.harness_project;
  // The policy is put together from the checked fields instead of being copied whole, so just
  // these three members are passed on.
  inv.workflow_node_execution_policy = {.schema = std::string(workflow::kNodeExecutionPolicySchema),
                                        .deployment_policy_ref = *rq.deployment_policy_ref,
                                        .target_class = policy->target_class};
  // The outer result was checked above; this tests the inner optional, which is empty when no
  // preference matched.
  if (*values) {
    inv.domain_operation_preferences.push_back(
        workflow::OperationPreference{.scope = {.application_id = rq.application_id,
                                                .capability_code = capability,
                                                .operation_code = operation},
                                      .values = std::move(**values)});
  }
  inv.interaction_continuation = rq.interaction_continuation;
  // The contract check comes last so that it also covers the preferences and the continuation
  // added just above.
  if (auto st = workflow::ValidateCoreCloudCapabilityInvocation(inv); !st) return base::Fail(st.error());
  return inv;
}

rt::NodeExecutionOutcome boundedCapabilityAnswerOutcome(int status, std::string_view body,
                                                        const rt::NodeExecutionRequest& rq) {
  // The body is decoded before the HTTP status is looked at. A 500 answer whose body is no valid
  // envelope is therefore reported as an invalid response, not as a failed node.
  auto envelope = workflow::DecodeCoreCloudCapabilityResultEnvelope(body);
  if (!envelope) return Failed(base::Error(std::string(kErrCloudNodeInvalidResponse), envelope.error()));
  workflow::CoreCloudCapabilityResult& data = envelope->data;
  // An answer for another invocation is dropped whole; none of its ids or output reach the
  // outcome.
  if (data.invocation_id != rq.invocation_id)
    return Failed(base::Error(std::string(kErrResultIdentityMismatch)));

  rt::NodeExecutionResult result;
  result.invocation_id = data.invocation_id;
  result.output = std::move(data.business_output);
  // These ids are filled before the status is judged, so failed and waiting outcomes carry them as
  // well as successful ones.
  result.dispatch_id = data.execution_receipt.dispatch_id;
  result.harness_task_id = data.execution_receipt.harness_task_id;
  result.desktop_run_id = data.execution_receipt.desktop_run_id;
  result.execution_receipt = data.execution_receipt;
  result.interaction_request = std::move(data.interaction_request);
  result.checkpoint_receipt = std::move(data.checkpoint_receipt);
  for (auto& a : data.artifact_refs) {
    result.output_artifacts.push_back(rt::NodeOutputArtifact{.role = std::move(a.role),
                                                             .title = std::move(a.title),
                                                             .content_type = std::move(a.content_type),
                                                             .artifact_ref = std::move(a.artifact_ref)});
  }

  const std::string& s = data.execution_status;
  // Either side can make the node fail: a 503 with any execution status does, and so does a 200
  // whose status is "failed".
  if (status < 200 || status > 299 || s == "failed" || s == "cancelled") {
    return PublicFailure(std::move(result), data.error);
  }
  rt::NodeExecutionOutcome out{.result = std::move(result)};
  // The waiting states travel in the error field together with the full result, and the caller has
  // to tell them from real failures. Any other status leaves the error empty, which means success.
  if (s == "waiting_external") {
    out.error = rt::ErrWaitingForExternalTask();
  } else if (s == "interaction_required") {
    out.error = rt::ErrWaitingForInteraction();
  } else if (s == "checkpoint_returned") {
    out.error = rt::ErrCheckpointReturned();
  }
  return out;
}

WorkflowNodeExchange postWorkflowNodeExecute(Server& s, const base::Context& ctx, std::string body,
                                             const base::http::Headers& extra_headers,
                                             std::uint64_t max_bytes) {
  base::http::ClientRequest request =
      cloudrequest::JSONPost(base::TrimTrailingSlashes(base::TrimSpace(s.cfg().VeskCloudBaseURL)) +
                                 std::string(kWorkflowNodeExecutePath),
                             std::move(body), s.cfg().InstanceToken, cloudrequest::BlankToken::kSendEmpty);
  // The shared client's limit does not apply: the node's context bounds the call.
  request.timeout = std::chrono::milliseconds(0);
  request.max_response_bytes = max_bytes;
  for (const auto& [name, value] : extra_headers) request.headers.Set(name, value);
  // Notes that response headers arrived, which separates an answer lost halfway from a host that
  // was not reached. The callback shares ownership of the flag, so it stays valid for as long as
  // the request keeps the callback.
  auto answered = std::make_shared<bool>(false);
  request.on_headers = [answered](int, const base::http::Headers&) -> base::Status {
    *answered = true;
    return base::Ok();
  };
  WorkflowNodeExchange out;
  auto rs = s.httpClient().Do(ctx, request);
  // The size is checked here once more: a body of exactly max_bytes is accepted, one byte more is
  // not.
  if (rs && rs->body.size() <= max_bytes) {
    out.response = std::move(*rs);
    return out;
  }
  // An oversized body is dropped, but its error is set. Each way out without a response sets
  // error, and executeBoundedCapability relies on that when it dereferences it.
  if (rs) {
    out.too_large = true;
    out.error = base::Error(std::string(base::http::kErrTooLarge));
    return out;
  }
  // Both cases with a response have returned by now, so rs holds an error here.
  out.error = rs.error();
  out.too_large = rs.error().Is(base::http::kErrTooLarge);
  out.unbuildable = rs.error().Is(base::http::kErrUrlInvalid);
  out.answered = *answered;
  return out;
}

rt::NodeExecutionOutcome executeBoundedCapability(Server& s, const base::Context& ctx,
                                                  const json::Object& promoted_input,
                                                  const rt::NodeExecutionRequest& rq) {
  // A request that cannot be built or encoded fails at once, even when a remote task exists,
  // because the wait below is only for transport trouble.
  auto invocation = boundedCapabilityInvocation(promoted_input, rq);
  if (!invocation) return Failed(invocation.error());
  auto body = json::Encode(*invocation);
  if (!body) return Failed(body.error());

  // 12. The identity is checked before anything is sent; its failure never waits.
  auto identity = currentBoundedCapabilityTransportIdentity(s, rq);
  if (!identity) return Failed(identity.error());
  base::http::Headers headers;
  setDesktopIdentityHeaders(headers, *identity);

  WorkflowNodeExchange exchange =
      postWorkflowNodeExecute(s, ctx, std::move(*body), headers, workflow::kMaxCapabilityResultBytes);
  if (!exchange.response) {
    const base::Error& err = *exchange.error;
    // A URL that cannot be used and an oversized answer are settled before the waiting check, so
    // neither can turn into a wait.
    if (exchange.unbuildable) return Failed(err);
    if (exchange.too_large) {
      return Failed(base::Error(std::string(kErrCloudNodeInvalidResponse),
                                base::Error(std::string(workflow::kResultSizeInvalid))));
    }
    // All three must hold: the call was not ended by its context, a remote task was accepted, and
    // the node has time left. A node with a 600 s timeout that started 200 s ago and has a task id
    // goes on waiting; without the id it fails.
    if (!ctx.Done() && hasAcceptedRemoteTask(rq) && remoteWaitWithinNodeTimeout(s, rq)) {
      return {.result = existingRemoteTaskResult(rq), .error = rt::ErrWaitingForExternalTask()};
    }
    // The code tells whether the connection broke after the headers came or no answer began; the
    // transport error is kept as the cause.
    const std::string_view code = exchange.answered ? kErrCloudNodeReadFailed : kErrCloudNodeUnreachable;
    return Failed(base::Error(std::string(code), err));
  }
  // A complete response goes on whatever its HTTP status is, since the envelope may hold a public
  // error to pass on.
  return boundedCapabilityAnswerOutcome(exchange.response->status, exchange.response->body, rq);
}

}  // namespace veskcore::adapter
