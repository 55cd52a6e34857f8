// Remote execution of skill, capability and harness-task nodes in the cloud: the bounded
// capability invocation and the governed node request on "/api/v1/core/workflow-node/execute".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kErrInvocationSchemaUnsupported =
    "core_cloud_capability_invocation_schema_unsupported";
inline constexpr std::string_view kErrCloudNodeEndpointNotConfigured =
    "cloud_workflow_node_endpoint_not_configured";
inline constexpr std::string_view kErrRemoteArtifactPromotionFailed =
    "workflow_remote_artifact_promotion_failed";
inline constexpr std::string_view kErrRemoteControlArtifactPromotionFailed =
    "workflow_remote_control_artifact_promotion_failed";
inline constexpr std::string_view kErrGovernedProtocolUnsupported =
    "governed_invocation_protocol_version_unsupported";
inline constexpr std::string_view kErrGovernedInputHashFailed = "governed_invocation_input_hash_failed";
// Ours: the largest governed answer read (the answer of a bounded call has its own limit).
inline constexpr std::uint64_t kMaxGovernedNodeAnswerBytes = std::uint64_t{32} << 20;

// The outcome the coordinator receives: no error (succeeded), waiting for an external task,
// waiting for an interaction or a returned checkpoint (bounded path only), or the failure.
[[nodiscard]] workflow::runtimev1::NodeExecutionOutcome executeRemote(
    Server& s, const base::Context& ctx, const workflow::runtimev1::NodeExecutionRequest& rq);

// The body of the governed call, members in written order.
struct RemoteWorkflowNodeRequest {
  std::string governed_task_schema{}, instance_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, workflow_input_content_hash{};
  base::Timestamp workflow_started_at{};
  std::string invocation_id{}, input_content_hash{}, application_id{}, application_version{};
  std::optional<workflow::HarnessProjectRef> harness_project{};
  workflow::Node node{};
  base::json::Object input{}, control_context{};
  std::optional<workflow::VideoProductionManifestSlice> production_manifest{};
  std::optional<base::json::Object> production_method{};
  std::vector<base::json::Object> quality_threshold_pins{};
  std::optional<base::json::Object> video_governance_binding{};
  std::optional<workflow::ProductionCapabilityBinding> production_binding{};
  std::string deployment_profile_id{};
  int64_t deployment_profile_version = 0;
  std::vector<workflow::ProductionCapabilityBinding> deployment_capability_bindings{};
  std::string provider_policy_hash{};
  std::optional<workflow::WorkflowExecutionReleasePin> execution_release{};
  std::optional<base::json::Object> execution_preferences{};
  int64_t attempt = 0;
  std::string existing_dispatch_id{}, existing_harness_task_id{}, existing_desktop_run_id{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = RemoteWorkflowNodeRequest;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(
        j::Field("governed_task_schema", &R::governed_task_schema, o),
        j::Field("instance_id", &R::instance_id), j::Field("workflow_id", &R::workflow_id),
        j::Field("workflow_version", &R::workflow_version),
        j::Field("workflow_content_hash", &R::workflow_content_hash),
        j::Field("workflow_input_content_hash", &R::workflow_input_content_hash),
        j::Field("workflow_started_at", &R::workflow_started_at),
        j::Field("invocation_id", &R::invocation_id), j::Field("input_content_hash", &R::input_content_hash),
        j::Field("application_id", &R::application_id),
        j::Field("application_version", &R::application_version, o),
        j::Field("harness_project", &R::harness_project, o), j::Field("node", &R::node),
        j::Field("input", &R::input), j::Field("control_context", &R::control_context, o),
        j::Field("production_manifest", &R::production_manifest, o),
        j::Field("production_method", &R::production_method, o),
        j::Field("quality_threshold_pins", &R::quality_threshold_pins, o),
        j::Field("video_governance_binding", &R::video_governance_binding, o),
        j::Field("production_binding", &R::production_binding, o),
        j::Field("deployment_profile_id", &R::deployment_profile_id, o),
        j::Field("deployment_profile_version", &R::deployment_profile_version, o),
        j::Field("deployment_capability_bindings", &R::deployment_capability_bindings, o),
        j::Field("provider_policy_hash", &R::provider_policy_hash, o),
        j::Field("execution_release", &R::execution_release, o),
        j::Field("execution_preferences", &R::execution_preferences, o), j::Field("attempt", &R::attempt),
        j::Field("existing_dispatch_id", &R::existing_dispatch_id, o),
        j::Field("existing_harness_task_id", &R::existing_harness_task_id, o),
        j::Field("existing_desktop_run_id", &R::existing_desktop_run_id, o));
  }
};
BASE_JSON_RECORD_CODEC(RemoteWorkflowNodeRequest);

// The governed answer: {"code", "msg", "data": the node result}; unknown members ignored.
struct RemoteWorkflowNodeAnswer {
  int64_t code = 0;
  std::string msg{};
  workflow::runtimev1::NodeExecutionResult data{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = RemoteWorkflowNodeAnswer;
    return j::Fields(j::Field("code", &R::code), j::Field("msg", &R::msg), j::Field("data", &R::data));
  }
};
BASE_JSON_RECORD_CODEC(RemoteWorkflowNodeAnswer);

// The request's invocation id trimmed, else its existing dispatch id trimmed, else
// "<instance>.<node>.<attempt>".
std::string governedInvocationID(const workflow::runtimev1::NodeExecutionRequest& rq);

// The body of the governed call from the request whose input and control context are the
// promoted ones and whose invocation id and input content hash are the worked-out ones.
RemoteWorkflowNodeRequest remoteWorkflowNodeRequest(const workflow::runtimev1::NodeExecutionRequest& checked);

// One JSON object (a body that is not one fails); unknown members are ignored.
[[nodiscard]] base::Result<RemoteWorkflowNodeAnswer> decodeRemoteWorkflowNodeAnswer(std::string_view body);

// The coordinator's outcome of one governed answer (any status, the whole body), with the
// checks of a governed result against the request as the call sent it.
workflow::runtimev1::NodeExecutionOutcome governedNodeAnswerOutcome(
    int status, std::string_view body, const workflow::runtimev1::NodeExecutionRequest& checked);

// The three existing ids unchanged and nothing else.
workflow::runtimev1::NodeExecutionResult existingIDsResult(
    const workflow::runtimev1::NodeExecutionRequest& rq);

// True when a node that already has an id in the cloud keeps waiting after this promotion
// failure: an upload that did not reach the cloud, or one answered 429, 502, 503 or 504.
bool keepWaitingAfterArtifactPromotionFailure(const std::optional<base::Error>& err,
                                              const workflow::runtimev1::NodeExecutionRequest& rq);

}  // namespace veskcore::adapter
