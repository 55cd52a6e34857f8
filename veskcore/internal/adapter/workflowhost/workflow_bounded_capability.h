// Bounded capability invocations in the cloud: a capability node of a bounded start runs
// as one self-contained invocation posted to "/api/v1/core/workflow-node/execute", and the
// capability result envelope that comes back becomes the coordinator's outcome (completed,
// waiting for an external task, an interaction or a returned checkpoint, failed, cancelled).
// Also here: the accepted-task rule that keeps a node waiting through transient failures
// (for no longer than the node's own time-out), the scoped execution preference lookup,
// and the test the retry action uses for instances that failed before any cloud transport.
//   auto outcome = executeBoundedCapability(server, ctx, promoted_input, request);
//   if (outcome.error && IsWaitingForExternalTask(*outcome.error)) ...   // ids in outcome.result
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/video_creation_request.h"
#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "veskcore/internal/adapter/core/services.h"
#include "workflow/capability_invocation.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kWorkflowNodeExecutePath = "/api/v1/core/workflow-node/execute";
inline constexpr std::string_view kCapabilityInvocationSchemaV1 =
    "tessiva.core_cloud_capability_invocation.v1";

inline constexpr std::string_view kErrCapabilityNodeInvalid = "core_cloud_capability_node_invalid";
inline constexpr std::string_view kErrDesignClosureRefRequired = "application_design_closure_ref_required";
inline constexpr std::string_view kErrHarnessProjectRequired = "harness_project_required";
inline constexpr std::string_view kErrNodeExecutionPolicyRequired = "workflow_node_execution_policy_required";
inline constexpr std::string_view kErrNodeExecutionPolicyInvalid = "workflow_node_execution_policy_invalid";
inline constexpr std::string_view kErrTransportIdentityRequired =
    "core_cloud_capability_transport_identity_required";
inline constexpr std::string_view kErrNodeContractInvalid = "core_cloud_capability_node_contract_invalid";
inline constexpr std::string_view kErrPreferenceScopeInvalid = "scoped_execution_preference_scope_invalid";
inline constexpr std::string_view kErrPreferenceScopeDuplicate =
    "scoped_execution_preference_scope_duplicate";
inline constexpr std::string_view kErrPreferenceEmpty = "scoped_execution_preference_empty";
inline constexpr std::string_view kErrResultIdentityMismatch =
    "core_cloud_capability_result_identity_mismatch";
inline constexpr std::string_view kErrCloudNodeUnreachable = "cloud_workflow_node_unreachable";
inline constexpr std::string_view kErrCloudNodeReadFailed = "cloud_workflow_node_response_read_failed";
inline constexpr std::string_view kErrCloudNodeInvalidResponse = "cloud_workflow_node_invalid_response";
inline constexpr std::string_view kErrCloudNodeFailed = "cloud_workflow_node_failed";

// True when the node run already holds a harness task id or a desktop run id (trimmed);
// a dispatch id alone does not count.
bool hasAcceptedRemoteTask(const workflow::runtimev1::NodeExecutionRequest& rq);
// The three existing ids unchanged and the invocation id: the first of the request's
// invocation id and idempotency key that is not blank (untrimmed); nothing else.
workflow::runtimev1::NodeExecutionResult existingRemoteTaskResult(
    const workflow::runtimev1::NodeExecutionRequest& rq);

// The values of the one scoped preference whose capability and operation codes equal the
// given ones exactly, or none without a match. Every entry's codes must be clean tokens.
[[nodiscard]] base::Result<std::optional<base::json::Object>> exactScopedDomainOperationPreferenceValues(
    const std::vector<application::ScopedVideoCreationExecutionPreference>& preferences,
    std::string_view capability_code, std::string_view operation_code);

// True when at least one latest node run of the instance failed and every failed latest
// run failed for an identity reason before any cloud transport (false when the runs
// cannot be read).
bool failedBeforeCloudTransport(const workflow::runtimev1::Service& svc, const WorkflowIdentity& id,
                                const workflow::runtimev1::InstanceRecord& instance);
bool failedBeforeCloudTransport(Server& s, const WorkflowIdentity& id,
                                const workflow::runtimev1::InstanceRecord& instance);

// Whether a node whose cloud task is accepted may keep waiting through a transient failure
// (an unreachable cloud, a broken answer, a transient upload failure): while the node's own
// time-out ("timeout_seconds"), counted from the start of its run, has not passed. A node
// without a time-out keeps waiting; so does one whose run cannot be read.
bool remoteWaitWithinNodeTimeout(Server& s, const workflow::runtimev1::NodeExecutionRequest& rq);

// The invocation of steps 1-10: the request's checks, the preference, the contract check.
[[nodiscard]] base::Result<workflow::CoreCloudCapabilityInvocation> boundedCapabilityInvocation(
    const base::json::Object& promoted_input, const workflow::runtimev1::NodeExecutionRequest& rq);

// The coordinator's outcome of one answer (any status, the whole body): the envelope
// decoded and checked, the result projected from it.
workflow::runtimev1::NodeExecutionOutcome boundedCapabilityAnswerOutcome(
    int status, std::string_view body, const workflow::runtimev1::NodeExecutionRequest& rq);

// The bounded call. The cloud must be configured (the caller checks it).
workflow::runtimev1::NodeExecutionOutcome executeBoundedCapability(
    Server& s, const base::Context& ctx, const base::json::Object& promoted_input,
    const workflow::runtimev1::NodeExecutionRequest& rq);

// One POST of a JSON body to the node-execute route of the configured cloud, through the
// server's client with its time limit removed: the node's context bounds it.
struct WorkflowNodeExchange {
  std::optional<base::http::ClientResponse> response{};
  // The transport failure when there is no response.
  std::optional<base::Error> error{};
  // The failure came after the status line: reading the body failed.
  bool answered = false;
  // The answer was longer than the limit.
  bool too_large = false;
  // The request could not be built (a malformed base URL): the error is returned unchanged.
  bool unbuildable = false;
};
WorkflowNodeExchange postWorkflowNodeExecute(Server& s, const base::Context& ctx, std::string body,
                                             const base::http::Headers& extra_headers,
                                             std::uint64_t max_bytes);

}  // namespace veskcore::adapter
