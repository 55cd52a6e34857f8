// The boundary between the coordinator and the code that runs skill, capability and
// harness_task nodes: one request per attempt, one result back, and three waiting outcomes
// an executor reports as errors (recognised also when wrapped).
//   base::Result<NodeExecutionResult> r = executor.Execute(ctx, request);
//   if (!r && IsWaitingForExternalTask(r.error())) ...   // keep the run waiting
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/creation_experience.h"
#include "application/video_creation_request.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/application_input.h"
#include "workflow/capability_invocation.h"
#include "workflow/definition.h"
#include "workflow/execution_policy.h"
#include "workflow/prepared_start.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/stable_error.h"
#include "workflow/video/production_run_context.h"
#include "workflow/video/video_production_manifest.h"

namespace workflow::runtimev1 {

inline constexpr std::string_view kErrWaitingForInteraction = "workflow_waiting_for_interaction";
inline constexpr std::string_view kErrWaitingForExternalTask = "workflow_waiting_for_external_task";
inline constexpr std::string_view kErrCheckpointReturned = "workflow_checkpoint_returned";
inline constexpr std::string_view kGovernedTaskSchema = "tessiva.core_governed_capability_task.v1";

// The outcome values; the Is* tests look through wrapping errors.
base::Error ErrWaitingForInteraction();
base::Error ErrWaitingForExternalTask();
base::Error ErrCheckpointReturned();
bool IsWaitingForInteraction(const base::Error& err);
bool IsWaitingForExternalTask(const base::Error& err);
bool IsCheckpointReturned(const base::Error& err);

// The idempotency key of one attempt of one node: "wfk_" and the first 16 bytes, in hex, of
// SHA-256 over the instance id, node id and attempt, NUL-separated. The same attempt gets the
// same key in every round (also after a restart); another attempt gets another one.
std::string NodeAttemptIdempotencyKey(std::string_view instance_id, std::string_view node_id,
                                      int64_t attempt);

// Built by the coordinator for every executor call; no JSON form.
struct NodeExecutionRequest {
  Identity identity{};
  std::string capability_invocation_schema{};
  std::optional<application::ApplicationDesignClosureRef> application_design_closure_ref{};
  std::optional<HarnessProjectRef> harness_project{};
  std::optional<PreparedWorkflowDeploymentPolicyRef> deployment_policy_ref{};
  std::optional<WorkflowNodeExecutionPolicy> workflow_node_execution_policy{};
  std::string idempotency_key{};
  std::string desktop_instance_code{}, session_generation{}, authorization_epoch{};
  std::optional<CapabilityPreparedStartRef> prepared_start_ref{};
  std::string execution_release_instance_code{};
  std::string governed_task_schema{};
  std::string instance_id{}, node_run_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, workflow_input_content_hash{};
  base::Timestamp workflow_started_at{};
  std::string invocation_id{}, input_content_hash{};
  std::string application_id{}, application_version{};
  Node node{};
  base::json::Object input{};
  std::optional<VideoProductionManifestSlice> production_manifest{};
  // The video records in their own JSON form.
  std::optional<base::json::Object> production_method{};
  std::vector<base::json::Object> quality_threshold_pins{};
  std::optional<base::json::Object> video_governance_binding{};
  std::optional<ProductionCapabilityBinding> production_binding{};
  std::string deployment_profile_id{};
  int64_t deployment_profile_version = 0;
  std::vector<ProductionCapabilityBinding> deployment_capability_bindings{};
  std::string provider_policy_hash{};
  std::optional<WorkflowExecutionReleasePin> execution_release{};
  base::json::Object control_context{};
  std::vector<application::ScopedVideoCreationExecutionPreference> scoped_execution_preferences{};
  OperationPreferences domain_operation_preferences{};
  std::optional<CapabilityInteractionContinuation> interaction_continuation{};
  std::optional<base::json::Object> execution_preferences{};  // never set by the coordinator
  int64_t attempt = 0;
  std::string existing_dispatch_id{}, existing_harness_task_id{}, existing_desktop_run_id{};
};

// One output file of a node as the executor reports it.
struct NodeOutputArtifact {
  std::string role{}, title{}, content_type{}, artifact_ref{};
  std::string authority_schema{}, authority_id{}, authority_content_hash{}, media_content_hash{};
  int64_t byte_length = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NodeOutputArtifact;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("role", &R::role), json::Field("title", &R::title, o),
                        json::Field("content_type", &R::content_type),
                        json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("authority_schema", &R::authority_schema, o),
                        json::Field("authority_id", &R::authority_id, o),
                        json::Field("authority_content_hash", &R::authority_content_hash, o),
                        json::Field("media_content_hash", &R::media_content_hash, o),
                        json::Field("byte_length", &R::byte_length, o));
  }
};
BASE_JSON_RECORD_CODEC(NodeOutputArtifact);

// What an executor returns. The execution receipt and the interaction request have no JSON
// key: they are never written nor read.
struct NodeExecutionResult {
  std::string governed_result_schema{}, governed_status{}, invocation_id{}, invocation_content_hash{},
      result_content_hash{};
  std::optional<base::json::Object> output{};
  std::string dispatch_id{}, harness_task_id{}, desktop_run_id{};
  std::optional<CapabilityExecutionReceipt> execution_receipt{};
  // The video governance execution receipt in its own JSON form.
  std::optional<base::json::Object> governance_receipt{};
  std::vector<NodeOutputArtifact> output_artifacts{};
  std::optional<CapabilityInteractionRequest> interaction_request{};
  std::optional<CapabilityCheckpointReceipt> checkpoint_receipt{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = NodeExecutionResult;
    constexpr auto o = json::kOmitEmpty;
    return json::Fields(json::Field("governed_result_schema", &R::governed_result_schema, o),
                        json::Field("governed_status", &R::governed_status, o),
                        json::Field("invocation_id", &R::invocation_id, o),
                        json::Field("invocation_content_hash", &R::invocation_content_hash, o),
                        json::Field("result_content_hash", &R::result_content_hash, o),
                        json::Field("output", &R::output, o), json::Field("dispatch_id", &R::dispatch_id, o),
                        json::Field("harness_task_id", &R::harness_task_id, o),
                        json::Field("desktop_run_id", &R::desktop_run_id, o),
                        json::Field("governance_receipt", &R::governance_receipt, o),
                        json::Field("output_artifacts", &R::output_artifacts, o),
                        json::Field("checkpoint_receipt", &R::checkpoint_receipt, o));
  }
};
BASE_JSON_RECORD_CODEC(NodeExecutionResult);

// Runs one attempt of a skill, capability or harness_task node. The result is read also
// alongside a waiting outcome, so an executor reports a wait as {result, error}.
struct NodeExecutionOutcome {
  NodeExecutionResult result{};
  std::optional<base::Error> error{};
  // The same failure as a chain that carries a cloud capability's stable code and repair
  // details, when the executor has one; the node then fails under that code.
  std::optional<ExecutionFailure> stable_failure{};
};

class NodeExecutor {
 public:
  virtual ~NodeExecutor() = default;
  // ctx ends with the attempt's cancellation or deadline.
  virtual NodeExecutionOutcome Execute(const base::Context& ctx, NodeExecutionRequest request) = 0;
};

}  // namespace workflow::runtimev1
