// The core-cloud capability contract: the invocation the desktop posts for a capability
// node run by the cloud, and the bounded result envelope it reads back (completed, one of
// three waits, failed or cancelled), decoded strictly and checked against its status.
//   if (auto st = workflow::ValidateCoreCloudCapabilityInvocation(inv); !st) return st;
//   auto env = workflow::DecodeCoreCloudCapabilityResultEnvelope(body);
//   if (env && env->data.execution_status == "completed") Use(*env->data.business_output);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/creation_experience.h"
#include "base/error.h"
#include "base/json/record.h"
#include "workflow/application_input.h"
#include "workflow/prepared_start.h"

namespace workflow {

// Schemas are compared byte for byte, so a document that names another version is rejected rather
// than read in part.
inline constexpr std::string_view kNodeExecutionPolicySchema = "tessiva.workflow_node_execution_policy.v1";
inline constexpr std::string_view kCapabilityResultSchema = "tessiva.core_cloud_capability_result.v1";
inline constexpr std::string_view kCheckpointReceiptSchema = "orvanta.graph_checkpoint_receipt.v1";
// Counts bytes, not characters, and also bounds revisions, since the revision check starts with
// the identity check.
inline constexpr size_t kMaxCapabilityIdentityBytes = 512;
// 1 MiB, measured on the JSON size. It holds separately for business_input, the interaction's
// business_context, the continuation's response and the checkpoint payload.
inline constexpr size_t kMaxCapabilityMapBytes = 1048576;
inline constexpr size_t kMaxCapabilitySmallMapBytes = 65536;
inline constexpr size_t kMaxCapabilityErrorMessageBytes = 2048;
// 2 MiB for the raw body. It is twice the map limit, which in compact form leaves room for one
// full map and the fields around it.
inline constexpr size_t kMaxCapabilityResultBytes = 2097152;
// Inclusive: 64 actions pass and 65 fail. An empty list fails too, so an interaction offers at
// least one action.
inline constexpr size_t kMaxAllowedActions = 64;

// The codes from here to kContinuationInvalid come from the invocation check, the ones after it
// from the result side. Several cover more than one rule, so a code narrows down a failure without
// naming the exact field.
inline constexpr std::string_view kInvocationSchemaInvalid =
    "core_cloud_capability_invocation_schema_invalid";
inline constexpr std::string_view kPreparedStartRefInvalid = "core_cloud_prepared_start_ref_invalid";
inline constexpr std::string_view kInvocationIdentityInvalid =
    "core_cloud_capability_invocation_identity_invalid";
inline constexpr std::string_view kCapabilityRequestInvalid = "core_cloud_capability_request_invalid";
// Applies to references that the general closure check accepted but that are padded, too long,
// point to "latest" or are not written as "published".
inline constexpr std::string_view kClosureRefNoncanonical = "application_design_closure_ref_noncanonical";
inline constexpr std::string_view kClosureScopeMismatch = "core_cloud_capability_closure_scope_mismatch";
inline constexpr std::string_view kHarnessProjectInvalid = "core_cloud_harness_project_invalid";
inline constexpr std::string_view kNodeExecutionPolicyInvalid = "workflow_node_execution_policy_invalid";
inline constexpr std::string_view kBusinessInputInvalid = "core_cloud_capability_business_input_invalid";
// Covers a scope that differs from the request, empty values and values over 64 KiB.
inline constexpr std::string_view kDomainPreferenceInvalid = "domain_operation_preference_invalid";
inline constexpr std::string_view kDomainPreferenceScopeDuplicate =
    "domain_operation_preference_scope_duplicate";
inline constexpr std::string_view kContinuationInvalid = "capability_interaction_continuation_invalid";
inline constexpr std::string_view kResultInvalid = "core_cloud_capability_result_invalid";
inline constexpr std::string_view kEnvelopeStatusMismatch =
    "core_cloud_capability_result_envelope_status_mismatch";
// Covers both a reference that is padded or too long and a route with some but not all of its five
// fields.
inline constexpr std::string_view kReceiptInvalid = "core_cloud_capability_result_receipt_invalid";
inline constexpr std::string_view kArtifactInvalid = "core_cloud_capability_result_artifact_invalid";
// Has two sources: a malformed error object under whatever status, and a failed or cancelled
// result that also carries an output, interaction or checkpoint.
inline constexpr std::string_view kCapabilityErrorInvalid = "core_cloud_capability_error_invalid";
// Wider than its name: a completed result also gets it for a missing route or for carrying an
// error, interaction or checkpoint.
inline constexpr std::string_view kBusinessOutputRequired = "core_cloud_capability_business_output_required";
inline constexpr std::string_view kWaitingReceiptRequired = "core_cloud_capability_waiting_receipt_required";
inline constexpr std::string_view kInteractionInvalid = "core_cloud_capability_interaction_invalid";
inline constexpr std::string_view kCheckpointInvalid = "core_cloud_capability_checkpoint_invalid";
inline constexpr std::string_view kExecutionStatusInvalid = "core_cloud_capability_execution_status_invalid";
inline constexpr std::string_view kResultSizeInvalid = "core_cloud_capability_result_size_invalid";
inline constexpr std::string_view kResultJsonInvalid = "core_cloud_capability_result_json_invalid";

struct CapabilityPreparedStartRef {
  std::string prepare_id{}, start_request_id{}, design_recovery_id{};
  // Ties JSON keys to members at compile time. A member left out of the table has no key in the
  // JSON, so a new field needs an entry here as well as a declaration. Fields marked kOmitEmpty
  // are not written when empty; the others are written even then. The records below follow the
  // same pattern.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityPreparedStartRef;
    return json::Fields(json::Field("prepare_id", &R::prepare_id),
                        json::Field("start_request_id", &R::start_request_id),
                        json::Field("design_recovery_id", &R::design_recovery_id, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityPreparedStartRef);

// The attempt starts at 1, so the default 0 marks an identity that was not filled in and fails the
// check, as does an empty id or idempotency_key.
struct CapabilityInvocationIdentity {
  std::string workflow_instance_id{}, node_run_id{}, workflow_node_id{};
  int64_t attempt = 0;
  std::string invocation_id{}, idempotency_key{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityInvocationIdentity;
    return json::Fields(json::Field("workflow_instance_id", &R::workflow_instance_id),
                        json::Field("node_run_id", &R::node_run_id),
                        json::Field("workflow_node_id", &R::workflow_node_id),
                        json::Field("attempt", &R::attempt), json::Field("invocation_id", &R::invocation_id),
                        json::Field("idempotency_key", &R::idempotency_key))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityInvocationIdentity);

// business_input is an optional so that an empty map and a missing one stay apart: {} passes the
// presence test, no value fails it. application_id is the value that the other parts of an
// invocation are compared with.
struct RequestedCapability {
  std::string application_id{}, workflow_id{}, capability_code{}, operation_code{};
  std::optional<base::json::Object> business_input{};  // always written; null when absent
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = RequestedCapability;
    return json::Fields(json::Field("application_id", &R::application_id),
                        json::Field("workflow_id", &R::workflow_id),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("operation_code", &R::operation_code),
                        json::Field("business_input", &R::business_input))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(RequestedCapability);

// Valid only with target_class "remote" and a deployment policy of the same application, pinned to
// a revision other than "latest".
struct WorkflowNodeExecutionPolicy {
  std::string schema{};
  PreparedWorkflowDeploymentPolicyRef deployment_policy_ref{};
  std::string target_class{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = WorkflowNodeExecutionPolicy;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("deployment_policy_ref", &R::deployment_policy_ref),
                        json::Field("target_class", &R::target_class))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(WorkflowNodeExecutionPolicy);

// Must be published to be valid. Equality compares all three strings as written, so a change of
// letter case makes two identities differ.
struct CapabilityInteractionContractIdentity {
  std::string contract_id{}, revision_or_version{}, lifecycle_state{};
  bool operator==(const CapabilityInteractionContractIdentity&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityInteractionContractIdentity;
    return json::Fields(json::Field("contract_id", &R::contract_id),
                        json::Field("revision_or_version", &R::revision_or_version),
                        json::Field("lifecycle_state", &R::lifecycle_state))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityInteractionContractIdentity);

// Names a paused run by token and revision. The request hands it out and the continuation carries
// the same type back. Equality needs both parts, so the same token at revisions 2 and 3 counts as
// two different pauses.
struct CapabilityRemotePauseRef {
  std::string harness_pause_token{};
  int64_t paused_attempt_revision = 0;
  bool operator==(const CapabilityRemotePauseRef&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityRemotePauseRef;
    return json::Fields(json::Field("harness_pause_token", &R::harness_pause_token),
                        json::Field("paused_attempt_revision", &R::paused_attempt_revision))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityRemotePauseRef);

struct CapabilityInteractionAuthority {
  std::string authority_kind{}, authority_ref{};
  int64_t authority_revision = 0;
  // Kept as text, so it is sent as it was given; the check parses it as RFC 3339 but stores no
  // result.
  std::string completed_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityInteractionAuthority;
    return json::Fields(json::Field("authority_kind", &R::authority_kind),
                        json::Field("authority_ref", &R::authority_ref),
                        json::Field("authority_revision", &R::authority_revision),
                        json::Field("completed_at", &R::completed_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityInteractionAuthority);

// Carries the answer to an interaction_required result. The response must be present, though an
// empty map passes the presence test.
struct CapabilityInteractionContinuation {
  CapabilityInteractionContractIdentity contract_identity{};
  CapabilityRemotePauseRef remote_pause_ref{};
  CapabilityInteractionAuthority authority{};
  std::optional<base::json::Object> response{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityInteractionContinuation;
    return json::Fields(json::Field("contract_identity", &R::contract_identity),
                        json::Field("remote_pause_ref", &R::remote_pause_ref),
                        json::Field("authority", &R::authority), json::Field("response", &R::response))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityInteractionContinuation);

// Several parts repeat application_id and must agree with requested_capability: with "app-a"
// requested, a harness project of "app-b" gives kHarnessProjectInvalid. An invocation that resumes
// nothing has no interaction_continuation, and the key is then left out of the JSON.
struct CoreCloudCapabilityInvocation {
  std::string schema{};
  std::optional<CapabilityPreparedStartRef> prepared_start_ref{};
  CapabilityInvocationIdentity runtime_identity{};
  RequestedCapability requested_capability{};
  application::ApplicationDesignClosureRef application_design_closure_ref{};
  HarnessProjectRef harness_project{};
  WorkflowNodeExecutionPolicy workflow_node_execution_policy{};
  // Entries must repeat the request's application, capability and operation, so a list with two
  // valid entries fails as a duplicate. An empty list is accepted and is omitted from the JSON.
  std::vector<OperationPreference> domain_operation_preferences{};
  std::optional<CapabilityInteractionContinuation> interaction_continuation{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CoreCloudCapabilityInvocation;
    return json::Fields(
               json::Field("schema", &R::schema),
               json::Field("prepared_start_ref", &R::prepared_start_ref, json::kOmitEmpty),
               json::Field("runtime_identity", &R::runtime_identity),
               json::Field("requested_capability", &R::requested_capability),
               json::Field("application_design_closure_ref", &R::application_design_closure_ref),
               json::Field("harness_project", &R::harness_project),
               json::Field("workflow_node_execution_policy", &R::workflow_node_execution_policy),
               json::Field("domain_operation_preferences", &R::domain_operation_preferences,
                           json::kOmitEmpty),
               json::Field("interaction_continuation", &R::interaction_continuation, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CoreCloudCapabilityInvocation);

// The first five members are the resolved route, the next five the task references.
struct CapabilityExecutionReceipt {
  // Filled all together or not at all, and required for all but failed and cancelled results.
  // These keys are written even when empty, unlike those of the task references.
  std::string provider_ref{}, provider_type{}, execution_target_ref{}, target_kind{}, adapter_ref{};
  // The three waiting statuses need at least one of these, so that a wait refers to some task.
  std::string dispatch_id{}, harness_task_id{}, worker_task_id{}, external_task_id{}, desktop_run_id{};
  std::string audit_correlation_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityExecutionReceipt;
    return json::Fields(
               json::Field("provider_ref", &R::provider_ref), json::Field("provider_type", &R::provider_type),
               json::Field("execution_target_ref", &R::execution_target_ref),
               json::Field("target_kind", &R::target_kind), json::Field("adapter_ref", &R::adapter_ref),
               json::Field("dispatch_id", &R::dispatch_id, json::kOmitEmpty),
               json::Field("harness_task_id", &R::harness_task_id, json::kOmitEmpty),
               json::Field("worker_task_id", &R::worker_task_id, json::kOmitEmpty),
               json::Field("external_task_id", &R::external_task_id, json::kOmitEmpty),
               json::Field("desktop_run_id", &R::desktop_run_id, json::kOmitEmpty),
               json::Field("audit_correlation_id", &R::audit_correlation_id, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityExecutionReceipt);

// Serves both for a result's artifacts and for an interaction's previews. The title may be empty
// but not padded; the other three members are required.
struct CapabilityArtifactRef {
  std::string role{}, title{}, content_type{}, artifact_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityArtifactRef;
    return json::Fields(json::Field("role", &R::role), json::Field("title", &R::title, json::kOmitEmpty),
                        json::Field("content_type", &R::content_type),
                        json::Field("artifact_ref", &R::artifact_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityArtifactRef);

struct CapabilityInteractionRequest {
  CapabilityInteractionContractIdentity contract_identity{};
  std::string interaction_kind{};
  std::optional<base::json::Object> business_context{};
  base::json::Object review{};  // not checked
  // 1 to 64 distinct codes in the StableCapabilityErrorCode form, so "approve" passes and
  // "Approve" does not.
  std::vector<std::string> allowed_actions{};
  std::vector<CapabilityArtifactRef> preview_refs{};
  CapabilityRemotePauseRef remote_pause_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityInteractionRequest;
    return json::Fields(json::Field("contract_identity", &R::contract_identity),
                        json::Field("interaction_kind", &R::interaction_kind),
                        json::Field("business_context", &R::business_context),
                        json::Field("review", &R::review, json::kOmitEmpty),
                        json::Field("allowed_actions", &R::allowed_actions),
                        json::Field("preview_refs", &R::preview_refs, json::kOmitEmpty),
                        json::Field("remote_pause_ref", &R::remote_pause_ref))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityInteractionRequest);

// Valid in a single form: trigger "after_success", behavior "return" and a payload that is present
// and within the map limit.
struct CapabilityCheckpointReceipt {
  std::string schema{}, checkpoint_id{}, node_id{}, trigger{}, behavior{};
  std::optional<base::json::Object> payload{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityCheckpointReceipt;
    return json::Fields(json::Field("schema", &R::schema), json::Field("checkpoint_id", &R::checkpoint_id),
                        json::Field("node_id", &R::node_id), json::Field("trigger", &R::trigger),
                        json::Field("behavior", &R::behavior), json::Field("payload", &R::payload))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityCheckpointReceipt);

// code must match the envelope's msg when a result is failed or cancelled. message and
// repair_metadata may be absent; a message is limited to 2048 bytes.
struct CapabilityPublicExecutionError {
  std::string code{}, message{};
  std::optional<base::json::Object> repair_metadata{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityPublicExecutionError;
    return json::Fields(json::Field("code", &R::code), json::Field("message", &R::message, json::kOmitEmpty),
                        json::Field("repair_metadata", &R::repair_metadata, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CapabilityPublicExecutionError);

// execution_status decides which outcome member is set: business_output for completed,
// interaction_request for interaction_required, checkpoint_receipt for checkpoint_returned, error
// for failed and cancelled, and none of the four for waiting_external. After a successful check, a
// caller that has tested the status can dereference the matching optional.
struct CoreCloudCapabilityResult {
  std::string invocation_id{}, execution_status{};
  std::optional<base::json::Object> business_output{};
  CapabilityExecutionReceipt execution_receipt{};
  std::vector<CapabilityArtifactRef> artifact_refs{};
  std::optional<CapabilityInteractionRequest> interaction_request{};
  std::optional<CapabilityCheckpointReceipt> checkpoint_receipt{};
  std::optional<CapabilityPublicExecutionError> error{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CoreCloudCapabilityResult;
    return json::Fields(json::Field("invocation_id", &R::invocation_id),
                        json::Field("execution_status", &R::execution_status),
                        json::Field("business_output", &R::business_output, json::kOmitEmpty),
                        json::Field("execution_receipt", &R::execution_receipt),
                        json::Field("artifact_refs", &R::artifact_refs, json::kOmitEmpty),
                        json::Field("interaction_request", &R::interaction_request, json::kOmitEmpty),
                        json::Field("checkpoint_receipt", &R::checkpoint_receipt, json::kOmitEmpty),
                        json::Field("error", &R::error, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CoreCloudCapabilityResult);

// code and msg restate the outcome held in data and must not contradict it. The default code 0
// means success, yet a default envelope still fails because its schema is empty.
struct CoreCloudCapabilityResultEnvelope {
  std::string schema{};
  int64_t code = 0;
  std::string msg{};
  CoreCloudCapabilityResult data{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CoreCloudCapabilityResultEnvelope;
    return json::Fields(json::Field("schema", &R::schema), json::Field("code", &R::code),
                        json::Field("msg", &R::msg), json::Field("data", &R::data))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CoreCloudCapabilityResultEnvelope);

// Not empty, not padded with white space, at most 512 bytes.
bool CanonicalBoundedIdentity(std::string_view value);
// A bounded identity other than "latest" in any letter case.
bool CanonicalBoundedRevision(std::string_view value);
// ^[a-z][a-z0-9_]{1,127}$
bool StableCapabilityErrorCode(std::string_view value);

// Changes nothing and reports the first broken rule only, so after a repair the check has to run
// again to find the next one.
[[nodiscard]] base::Status ValidateCoreCloudCapabilityInvocation(
    const CoreCloudCapabilityInvocation& invocation);
// Works on a struct, so it also suits envelopes built in memory; the body size limit belongs to
// the decoder and is not tested here.
[[nodiscard]] base::Status ValidateCoreCloudCapabilityResultEnvelope(
    const CoreCloudCapabilityResultEnvelope& envelope);
// 1 to 2,097,152 bytes, strict decoding (unknown keys at any depth outside free-form maps,
// anything but white space after the value), then the envelope check.
[[nodiscard]] base::Result<CoreCloudCapabilityResultEnvelope> DecodeCoreCloudCapabilityResultEnvelope(
    std::string_view body);

}  // namespace workflow
