/*
 * Runs one workflow node in the cloud and turns what happens into a single outcome: a result, a
 * wait or a failure. executeRemote picks the bounded or the governed path. The governed path
 * checks the request, promotes its artifacts, hashes the promoted input, posts the body and judges
 * the answer. One copy of the request, holding the promoted values, serves both as the source of
 * the body and as the yardstick for the answer, so it must be complete before encoding. Errors
 * travel inside the outcome, and waiting is one of them.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_v1_remote.h"

#include <utility>

#include "base/json/reader.h"
#include "base/text.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_bounded_capability.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_governed.h"
#include "workflow/execution_policy.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

namespace {

rt::NodeExecutionOutcome Failed(base::Error err) { return {.error = std::move(err)}; }

// Waiting is carried as an error beside a filled result, so a set error does not mean that the
// result is empty.
rt::NodeExecutionOutcome Waiting(rt::NodeExecutionResult result) {
  return {.result = std::move(result), .error = rt::ErrWaitingForExternalTask()};
}

bool CloudConfigured(const Server& s) {
  return !base::IsBlank(s.cfg().VeskCloudBaseURL) && !base::IsBlank(s.cfg().InstanceToken);
}

// The three checks come before the promotion, so a request refused here uploads nothing.
rt::NodeExecutionOutcome ExecuteBounded(Server& s, const base::Context& ctx,
                                        const rt::NodeExecutionRequest& rq) {
  // Any non-empty schema arrives here, so an unknown one fails instead of falling through to the
  // governed path.
  if (rq.capability_invocation_schema != kCapabilityInvocationSchemaV1) {
    return Failed(base::Error(std::string(kErrInvocationSchemaUnsupported)));
  }
  if (!rq.application_design_closure_ref)
    return Failed(base::Error(std::string(kErrDesignClosureRefRequired)));
  if (!CloudConfigured(s)) return Failed(base::Error(std::string(kErrCloudNodeEndpointNotConfigured)));
  // On this path a failed promotion never keeps the node waiting; the control context is
  // neither promoted nor sent.
  auto promoted = s.services().artifacts->Promote(ctx, rq.input);
  if (!promoted) return Failed(base::Error(std::string(kErrRemoteArtifactPromotionFailed), promoted.error()));
  // The promoted input is passed on its own because rq still holds the original references.
  return executeBoundedCapability(s, ctx, *promoted, rq);
}

// A promotion failure of the input and a transport failure can both leave the node waiting, but by
// different rules: the first accepts any of the three existing ids, the second only a harness task
// id. Both also need a live context and time left in the node's time-out.
rt::NodeExecutionOutcome ExecuteGoverned(Server& s, const base::Context& ctx,
                                         const rt::NodeExecutionRequest& rq) {
  if (!CloudConfigured(s)) return Failed(base::Error(std::string(kErrCloudNodeEndpointNotConfigured)));
  // The schema is compared only when a video governance binding is present; without one, any value
  // passes this check.
  if (rq.video_governance_binding && rq.governed_task_schema != rt::kGovernedTaskSchema) {
    return Failed(base::Error(std::string(kErrGovernedProtocolUnsupported)));
  }
  // No output exists yet, hence the null; the same check runs again with the output once a 2xx
  // answer other than 202 has arrived.
  if (auto st = validateCoreVideoEvidenceBoundary(nullptr, rq); !st) return Failed(st.error());

  auto input = s.services().artifacts->Promote(ctx, rq.input);
  if (!input) {
    std::optional<base::Error> err = input.error();
    if (keepWaitingAfterArtifactPromotionFailure(err, rq) && !ctx.Done() &&
        remoteWaitWithinNodeTimeout(s, rq)) {
      return Waiting(existingIDsResult(rq));
    }
    return Failed(base::Error(std::string(kErrRemoteArtifactPromotionFailed), input.error()));
  }
  // This failure is final even for an upload error that would have kept the node waiting had it
  // come from the input.
  auto control = s.services().artifacts->Promote(ctx, rq.control_context);
  if (!control) {
    return Failed(base::Error(std::string(kErrRemoteControlArtifactPromotionFailed), control.error()));
  }
  // Hashes the promoted input, so the hash matches the input that is sent. The optional takes a
  // copy, which leaves *input intact for the move below; moving first would hash an emptied
  // object.
  auto digest = workflow::DigestCoreGovernedCapabilitySourceInput(
      std::optional<json::Object>(*input), rq.production_manifest, rq.production_method,
      rq.quality_threshold_pins);
  if (!digest) return Failed(base::Error(std::string(kErrGovernedInputHashFailed), digest.error()));

  // The request as the call sends it; the result checks read this one.
  rt::NodeExecutionRequest checked = rq;
  checked.input = std::move(*input);
  checked.control_context = std::move(*control);
  checked.invocation_id = governedInvocationID(rq);
  checked.input_content_hash = std::move(*digest);
  auto body = json::Encode(remoteWorkflowNodeRequest(checked));
  if (!body) return Failed(body.error());

  // The desktop identity headers are not sent on this path.
  WorkflowNodeExchange exchange =
      postWorkflowNodeExecute(s, ctx, std::move(*body), {}, kMaxGovernedNodeAnswerBytes);
  // Without a response the error must be set, as it is read unconditionally.
  if (!exchange.response) {
    const base::Error& err = *exchange.error;
    if (exchange.unbuildable) return Failed(err);
    // Tested before the waiting rule, so an oversized answer fails the node even when it has a
    // harness task id.
    if (exchange.too_large) {
      return Failed(base::Error(std::string(kErrCloudNodeInvalidResponse),
                                base::Error(std::string(kErrCloudAnswerTooLarge))));
    }
    // Only a harness task id counts here, not a desktop run id.
    if (!ctx.Done() && !base::IsBlank(rq.existing_harness_task_id) && remoteWaitWithinNodeTimeout(s, rq)) {
      return Waiting(existingIDsResult(rq));
    }
    // Tells an answer that began but could not be read from no answer at all.
    const std::string_view code = exchange.answered ? kErrCloudNodeReadFailed : kErrCloudNodeUnreachable;
    return Failed(base::Error(std::string(code), err));
  }
  return governedNodeAnswerOutcome(exchange.response->status, exchange.response->body, checked);
}

}  // namespace

// The schema is not trimmed here: one made of blanks counts as present, takes the bounded path and
// is refused there.
rt::NodeExecutionOutcome executeRemote(Server& s, const base::Context& ctx,
                                       const rt::NodeExecutionRequest& rq) {
  if (!rq.capability_invocation_schema.empty()) return ExecuteBounded(s, ctx, rq);
  return ExecuteGoverned(s, ctx, rq);
}

std::string governedInvocationID(const rt::NodeExecutionRequest& rq) {
  if (std::string id = base::TrimSpace(rq.invocation_id); !id.empty()) return id;
  if (std::string id = base::TrimSpace(rq.existing_dispatch_id); !id.empty()) return id;
  // The attempt number gives a new attempt a new id, while repeating the same attempt gives the
  // same one: instance "wfi_plain", node "s1" and attempt 2 make "wfi_plain.s1.2".
  return rq.instance_id + "." + rq.node.id + "." + std::to_string(rq.attempt);
}

// Copies field by field, so a member added to the body also needs a line here or it goes out with
// its default value.
RemoteWorkflowNodeRequest remoteWorkflowNodeRequest(const rt::NodeExecutionRequest& c) {
  RemoteWorkflowNodeRequest out;
  out.governed_task_schema = c.governed_task_schema;
  out.instance_id = c.instance_id;
  out.workflow_id = c.workflow_id;
  out.workflow_version = c.workflow_version;
  out.workflow_content_hash = c.workflow_content_hash;
  out.workflow_input_content_hash = c.workflow_input_content_hash;
  // Converted so that the body carries the instant in UTC, as in "2026-12-15T00:00:00.5Z".
  out.workflow_started_at = c.workflow_started_at.UTC();
  out.invocation_id = c.invocation_id;
  out.input_content_hash = c.input_content_hash;
  out.application_id = c.application_id;
  out.application_version = c.application_version;
  out.harness_project = c.harness_project;
  out.node = c.node;
  out.input = c.input;
  out.control_context = c.control_context;
  out.production_manifest = c.production_manifest;
  out.production_method = c.production_method;
  out.quality_threshold_pins = c.quality_threshold_pins;
  out.video_governance_binding = c.video_governance_binding;
  out.production_binding = c.production_binding;
  out.deployment_profile_id = c.deployment_profile_id;
  out.deployment_profile_version = c.deployment_profile_version;
  out.deployment_capability_bindings = c.deployment_capability_bindings;
  out.provider_policy_hash = c.provider_policy_hash;
  out.execution_release = c.execution_release;
  // Left out when empty, not written as {}.
  if (c.execution_preferences && !c.execution_preferences->empty())
    out.execution_preferences = c.execution_preferences;
  out.attempt = c.attempt;
  out.existing_dispatch_id = c.existing_dispatch_id;
  out.existing_harness_task_id = c.existing_harness_task_id;
  out.existing_desktop_run_id = c.existing_desktop_run_id;
  return out;
}

base::Result<RemoteWorkflowNodeAnswer> decodeRemoteWorkflowNodeAnswer(std::string_view body) {
  auto value = json::Read(body);
  if (!value) return base::Fail(value.error());
  if (!value->IsObject()) return base::Fail("json_object_required");
  RemoteWorkflowNodeAnswer answer;
  // Lenient reading does not forgive a wrong type: {"code":"zero"} still fails.
  if (auto st = json::FromValue(*value, answer, json::Members::kLenient); !st) return base::Fail(st.error());
  return answer;
}

// The body is decoded before the status is looked at, so a 500 with plain text is reported as an
// invalid response. The HTTP status alone decides the rest; the answer's own code is not
// consulted.
rt::NodeExecutionOutcome governedNodeAnswerOutcome(int status, std::string_view body,
                                                   const rt::NodeExecutionRequest& checked) {
  auto answer = decodeRemoteWorkflowNodeAnswer(body);
  if (!answer) return Failed(base::Error(std::string(kErrCloudNodeInvalidResponse), answer.error()));
  rt::NodeExecutionResult& data = answer->data;
  // Must precede the 2xx range below, which would otherwise take a 202 for a completed node.
  if (status == 202) {
    if (auto st = validateCoreGovernedCapabilityResultEnvelope("waiting_external", checked, data); !st) {
      return Failed(st.error());
    }
    return Waiting(std::move(data));
  }
  if (status >= 200 && status <= 299) {
    if (auto st = validateCoreGovernedCapabilityResultEnvelope("completed", checked, data); !st) {
      return Failed(st.error());
    }
    // The checks after the call read the output; an absent one is checked as empty.
    const json::Object output = data.output.value_or(json::Object{});
    if (auto st = validateCoreVideoEvidenceBoundary(&output, checked); !st) return Failed(st.error());
    if (auto st = validateCoreVideoGovernanceReceipt(checked, data); !st) return Failed(st.error());
    return {.result = std::move(data)};
  }
  // The cloud's message becomes the error text untrimmed; a blank one is replaced by the general
  // code.
  const std::string& msg = answer->msg;
  return Failed(base::Error(base::IsBlank(msg) ? std::string(kErrCloudNodeFailed) : msg));
}

rt::NodeExecutionResult existingIDsResult(const rt::NodeExecutionRequest& rq) {
  rt::NodeExecutionResult out;
  out.dispatch_id = rq.existing_dispatch_id;
  out.harness_task_id = rq.existing_harness_task_id;
  out.desktop_run_id = rq.existing_desktop_run_id;
  return out;
}

// Works on the error text, searching anywhere in it, so a code still counts after another prefix,
// as in "x:cloud_artifact_upload_bad_status:502:bad gateway".
bool keepWaitingAfterArtifactPromotionFailure(const std::optional<base::Error>& err,
                                              const rt::NodeExecutionRequest& rq) {
  if (!err) return false;
  // Without an id there is nothing in the cloud to wait for.
  if (base::IsBlank(rq.existing_dispatch_id) && base::IsBlank(rq.existing_harness_task_id) &&
      base::IsBlank(rq.existing_desktop_run_id)) {
    return false;
  }
  const std::string& text = err->text();
  if (text.find(std::string(kErrCloudArtifactUploadFailed) + ":") != std::string::npos) return true;
  const std::string bad_status = std::string(kErrCloudArtifactUploadBadStatus) + ":";
  for (std::string_view status : {"429", "502", "503", "504"}) {
    // The closing colon ends the number, so "5030" is not taken for "503".
    if (text.find(bad_status + std::string(status) + ":") != std::string::npos) return true;
  }
  return false;
}

}  // namespace veskcore::adapter
