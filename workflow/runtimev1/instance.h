// The records of the workflow instance store: the identity every operation is scoped to,
// the keys and ids of the store, the instance record, its journals (events, node runs,
// artifacts), interactions with their controls, and the shared errors with a fixed text.
//   if (auto st = workflow::runtimev1::ValidateIdentity(enterprise, user); !st) return st;
//   std::string key = workflow::runtimev1::RuntimeKey(enterprise, instance_id);
//   auto id = workflow::runtimev1::NewID("wfe");   // "wfe_" + 24 hex digits
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/creation_experience.h"
#include "application/video_creation_request.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/application_input.h"
#include "workflow/capability_invocation.h"
#include "workflow/definition.h"
#include "workflow/execution_policy.h"
#include "workflow/prepared_start.h"
#include "workflow/video/production_run_context.h"

namespace workflow::runtimev1 {
// These texts are the errors themselves: base::Fail takes the constant and callers compare
// error().text() with it, so a changed wording changes what they match.
inline constexpr std::string_view kEnterpriseCodeRequired = "enterprise_code_required";
inline constexpr std::string_view kUserIDRequired = "user_id_required";
// Also the answer for a record of somebody else: completing an interaction of ent/u1 as ent/u2
// gives the same text as an id that does not exist, so a caller can't tell the two apart.
inline constexpr std::string_view kErrNotFound = "workflow_not_found";
// Given when the revision sent with an interaction answer is not the stored one. For an
// interaction at revision 1, both 0 and 2 are refused with it.
inline constexpr std::string_view kErrRevisionConflict = "workflow_revision_conflict";
inline constexpr std::string_view kErrInstanceConflict = "workflow_instance_conflict";
inline constexpr std::string_view kValidationErrorText = "workflow_definition_invalid";

// The prefixes carry no underscore because NewID adds it. An instance id made from this one has 3
// + 1 + 24 = 28 characters.
inline constexpr std::string_view kInstanceIDPrefix = "wfi";
inline constexpr std::string_view kNodeRunIDPrefix = "wfn";
// This prefix begins with the instance prefix, so a test for the kind of an id has to include the
// underscore: "wfiq_..." starts with "wfi" but not with "wfi_".
inline constexpr std::string_view kInteractionIDPrefix = "wfiq";
inline constexpr std::string_view kEventIDPrefix = "wfe";
inline constexpr std::string_view kArtifactIDPrefix = "wfa";

// Statuses are plain text, and IsTerminalInstanceStatus compares them byte for byte, so "Failed"
// would not count as terminal. The filter of InstancesByWorkflowIDPage is different: it lowers
// both sides first.
inline constexpr std::string_view kStatusQueued = "queued";
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusCanceled = "canceled";
inline constexpr std::string_view kStatusTimedOut = "timed_out";
// Counts as terminal, so an instance with this status is finished and RecoverableInstances does
// not offer it again.
inline constexpr std::string_view kStatusUnknown = "unknown";
// Neither terminal nor among the statuses RecoverableInstances picks, so such an instance is left
// out of the recovery list although it has not finished.
inline constexpr std::string_view kStatusCheckpointReturned = "checkpoint_returned";

// succeeded, failed, canceled, timed_out and unknown: the statuses with a finish time.
bool IsTerminalInstanceStatus(std::string_view status);

// The owner an operation acts for. Both parts must be non-blank to pass ValidateIdentity, which
// reports the enterprise code first when both are missing.
struct Identity {
  std::string enterprise_code{}, user_id{};
};

// "enterprise_code_required" when the enterprise code is blank, then "user_id_required".
[[nodiscard]] base::Status ValidateIdentity(std::string_view enterprise_code, std::string_view user_id);

// Trimmed enterprise code, NUL, trimmed id.
std::string RuntimeKey(std::string_view enterprise_code, std::string_view id);

// Where events and node runs are filed: trimmed enterprise code, NUL, the instance id as
// given, so two enterprises' instances with one caller-chosen id never share journals.
std::string JournalKey(std::string_view enterprise_code, std::string_view instance_id);

// Trimmed enterprise code, NUL, trimmed user id, NUL, trimmed workflow id.
std::string DefinitionKey(std::string_view enterprise_code, std::string_view user_id,
                          std::string_view workflow_id);

// prefix, "_", 24 lower-case hex digits of 12 random bytes.
[[nodiscard]] base::Result<std::string> NewID(std::string_view prefix);
// The value trimmed when that is not empty, else NewID(prefix).
[[nodiscard]] base::Result<std::string> NewIDIfEmpty(std::string_view value, std::string_view prefix);

// Serves a whole instance as well as a single node run. Both hold it in a std::optional, so "no
// error" is an unset optional and not an error with an empty code.
struct ExecutionError {
  std::string code{}, message{};
  // False unless set, so an error whose maker says nothing about retrying reads as final.
  bool retryable = false;
  base::json::Object details{};
  static constexpr auto JsonFields() {
    using R = ExecutionError;
    // Code and message carry no kOmitEmpty, while retryable and details do. Each entry ties a JSON
    // key to a member, so a new member has no key until it is listed here.
    return base::json::Fields(base::json::Field("code", &R::code), base::json::Field("message", &R::message),
                              base::json::Field("retryable", &R::retryable, base::json::kOmitEmpty),
                              base::json::Field("details", &R::details, base::json::kOmitEmpty));
  }
};
// Declares the codec only. The matching BASE_JSON_RECORD_CODEC_DEFINE line is in
// instance_json.cpp, so a new record type needs a line in both places.
BASE_JSON_RECORD_CODEC(ExecutionError);

// The definition store's records, filed under DefinitionKey.
struct DefinitionRecord {
  int64_t id = 0;
  std::string enterprise_code{}, owner_user_id{}, workflow_id{}, name{}, description{}, scope{};
  // Two separate numbers, each 0 until set: a change to one does not move the other. Neither is
  // marked kOmitEmpty in the field list.
  int64_t revision = 0, latest_version = 0;
  std::string status{}, definition_digest{};
  base::Timestamp created_at{}, updated_at{};
  // The record holds the definition itself next to its digest, so code that replaces one has to
  // bring the other along; nothing in this struct ties them together.
  Definition definition{};
  static constexpr auto JsonFields() {
    using R = DefinitionRecord;
    return base::json::Fields(
        base::json::Field("id", &R::id), base::json::Field("enterprise_code", &R::enterprise_code),
        base::json::Field("owner_user_id", &R::owner_user_id),
        base::json::Field("workflow_id", &R::workflow_id), base::json::Field("name", &R::name),
        base::json::Field("description", &R::description), base::json::Field("scope", &R::scope),
        base::json::Field("revision", &R::revision), base::json::Field("latest_version", &R::latest_version),
        base::json::Field("status", &R::status),
        base::json::Field("definition_digest", &R::definition_digest),
        base::json::Field("created_at", &R::created_at), base::json::Field("updated_at", &R::updated_at),
        base::json::Field("definition", &R::definition));
  }
};
BASE_JSON_RECORD_CODEC(DefinitionRecord);

// A version has a Definition member of its own instead of pointing at the DefinitionRecord with
// the same workflow id, and keeps its own name, scope and digest beside it.
struct VersionRecord {
  int64_t id = 0;
  std::string enterprise_code{}, owner_user_id{}, workflow_id{};
  // Version and source_revision are stored side by side because they count different things;
  // neither can be worked out from the other here.
  int64_t version = 0, source_revision = 0;
  std::string name{}, scope{}, definition_digest{}, published_by{};
  base::Timestamp published_at{};
  Definition definition{};
  static constexpr auto JsonFields() {
    using R = VersionRecord;
    return base::json::Fields(
        base::json::Field("id", &R::id), base::json::Field("enterprise_code", &R::enterprise_code),
        base::json::Field("owner_user_id", &R::owner_user_id),
        base::json::Field("workflow_id", &R::workflow_id), base::json::Field("version", &R::version),
        base::json::Field("source_revision", &R::source_revision), base::json::Field("name", &R::name),
        base::json::Field("scope", &R::scope), base::json::Field("definition_digest", &R::definition_digest),
        base::json::Field("published_by", &R::published_by),
        base::json::Field("published_at", &R::published_at), base::json::Field("definition", &R::definition));
  }
};
BASE_JSON_RECORD_CODEC(VersionRecord);

// One run of a workflow with the data it was started with. The record is large, so code that sorts
// many of them does better with pointers, as ListInstancesPage does, copying only the records of
// the page it returns.
struct InstanceRecord {
  int64_t id = 0;
  // The instance id may be chosen by the caller, so it identifies a record only together with the
  // enterprise code. It is also the tie-breaker in the paged listings, where equal ids at equal
  // times would have no fixed order.
  std::string enterprise_code{}, owner_user_id{}, instance_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string status{};
  // Has no kOmitEmpty in the field list, unlike most of the members that may be unset.
  bool test_run = false;
  // Texts of the database variant; never written and never read in memory.
  std::string definition_json{}, execution_policy_json{}, production_context_json{}, input_json{},
      output_json{}, error_json{};
  // The digest belongs to the definition held below. The two run ids also exist on NodeRun, where
  // they stand for a single node run; an empty string means none was recorded.
  std::string definition_digest{}, harness_task_id{}, desktop_run_id{};
  // The sort key of SortInstances and ListInstancesPage. Changing it on a stored instance moves
  // that instance in the listing, and a walk in progress may then meet it twice or not at all.
  base::Timestamp started_at{};
  // Optional because an instance that has not reached a terminal status has no finish time; a
  // default timestamp would look like a real one.
  std::optional<base::Timestamp> finished_at{};
  // The sort key of InstancesByWorkflowIDPage, where an instance moves towards the end of the
  // listing whenever this time goes up.
  base::Timestamp updated_at{};
  // Held by value and written under "definition_snapshot", so the instance carries its own
  // definition and does not look one up by workflow id and version.
  Definition definition{};
  // This and the other optional members tell "not given" from "given with default values"; test
  // has_value() before reading them.
  std::optional<ExecutionPolicyPin> execution_policy{};
  std::optional<ProductionRunContext> production_context{};
  std::string capability_invocation_schema{};
  std::vector<PreparedWorkflowNodeExecutionPolicy> node_execution_policies{};
  OperationPreferences domain_operation_preferences{};
  std::vector<application::ScopedVideoCreationExecutionPreference> scoped_execution_preferences{};
  std::vector<application::VideoCreationExecutionPreferenceScopeDeclaration> preference_scope_declarations{};
  base::json::Object control_context{}, input{};
  // Per node id: {input_patch, recorded_at, actor_id}, merged into the node's resolved
  // input. Beside the input, not in it: an application input's schema refuses other keys.
  base::json::Object node_input_interventions{};
  // An optional object, so an instance without output differs from one whose output is an empty
  // object. NodeRun has a plain object here and can't tell the two apart.
  std::optional<base::json::Object> output{};
  std::optional<ExecutionError> error{};
  // Plain strings, so an empty one is the only sign that the value was not given. All six are
  // marked kOmitEmpty in the field list.
  std::string prepare_id{}, start_request_id{}, design_recovery_id{}, desktop_instance_code{},
      session_generation{}, authorization_epoch{};
  std::optional<application::ApplicationDesignClosureRef> application_design_closure_ref{};
  std::optional<HarnessProjectRef> harness_project{};
  std::optional<application::VideoCreationRequest> creation_request{};
  std::string application_prepare_action{};
  std::optional<PreparedWorkflowDeploymentPolicyRef> deployment_policy_ref{};
  std::vector<std::string> authorized_provider_refs{};

  static constexpr auto JsonFields() {
    using R = InstanceRecord;
    constexpr auto o = base::json::kOmitEmpty;
    // The keys equal the member names except for the definition, whose key is
    // "definition_snapshot". The six database texts have no entry, so they never appear in the
    // JSON form.
    return base::json::Fields(
        base::json::Field("id", &R::id), base::json::Field("enterprise_code", &R::enterprise_code),
        base::json::Field("owner_user_id", &R::owner_user_id),
        base::json::Field("instance_id", &R::instance_id), base::json::Field("workflow_id", &R::workflow_id),
        base::json::Field("workflow_version", &R::workflow_version), base::json::Field("status", &R::status),
        base::json::Field("test_run", &R::test_run),
        base::json::Field("definition_digest", &R::definition_digest),
        base::json::Field("harness_task_id", &R::harness_task_id, o),
        base::json::Field("desktop_run_id", &R::desktop_run_id, o),
        base::json::Field("started_at", &R::started_at), base::json::Field("finished_at", &R::finished_at, o),
        base::json::Field("updated_at", &R::updated_at),
        base::json::Field("definition_snapshot", &R::definition),
        base::json::Field("execution_policy", &R::execution_policy, o),
        base::json::Field("production_context", &R::production_context, o),
        base::json::Field("capability_invocation_schema", &R::capability_invocation_schema, o),
        base::json::Field("node_execution_policies", &R::node_execution_policies, o),
        base::json::Field("domain_operation_preferences", &R::domain_operation_preferences, o),
        base::json::Field("scoped_execution_preferences", &R::scoped_execution_preferences, o),
        base::json::Field("preference_scope_declarations", &R::preference_scope_declarations, o),
        base::json::Field("control_context", &R::control_context, o),
        base::json::Field("input", &R::input, o),
        base::json::Field("node_input_interventions", &R::node_input_interventions, o),
        base::json::Field("output", &R::output, o), base::json::Field("error", &R::error, o),
        base::json::Field("prepare_id", &R::prepare_id, o),
        base::json::Field("start_request_id", &R::start_request_id, o),
        base::json::Field("design_recovery_id", &R::design_recovery_id, o),
        base::json::Field("desktop_instance_code", &R::desktop_instance_code, o),
        base::json::Field("session_generation", &R::session_generation, o),
        base::json::Field("authorization_epoch", &R::authorization_epoch, o),
        base::json::Field("application_design_closure_ref", &R::application_design_closure_ref, o),
        base::json::Field("harness_project", &R::harness_project, o),
        base::json::Field("creation_request", &R::creation_request, o),
        base::json::Field("application_prepare_action", &R::application_prepare_action, o),
        base::json::Field("deployment_policy_ref", &R::deployment_policy_ref, o),
        base::json::Field("authorized_provider_refs", &R::authorized_provider_refs, o));
  }
};
BASE_JSON_RECORD_CODEC(InstanceRecord);

// Latest start first: an insertion sort that moves an element only past neighbours with a
// strictly earlier start, so equal starts keep their order.
void SortInstances(std::vector<InstanceRecord>& items);

// One entry of an instance's journal. NewJournalEvent fills in only the event id and the sequence;
// the caller still has to set the instance id, type and time before filing it.
struct Event {
  std::string event_id{};
  // Starts at 1 in an empty journal, so 0 means that no sequence was assigned yet. The next event
  // builds on the last entry, so a journal has to stay in sequence order.
  int64_t sequence = 0;
  std::string instance_id{}, node_id{}, type{}, status{};
  base::json::Object payload{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    using R = Event;
    return base::json::Fields(
        base::json::Field("event_id", &R::event_id), base::json::Field("sequence", &R::sequence),
        base::json::Field("instance_id", &R::instance_id),
        base::json::Field("node_id", &R::node_id, base::json::kOmitEmpty),
        base::json::Field("type", &R::type), base::json::Field("status", &R::status, base::json::kOmitEmpty),
        base::json::Field("payload", &R::payload, base::json::kOmitEmpty),
        base::json::Field("created_at", &R::created_at));
  }
};
BASE_JSON_RECORD_CODEC(Event);

// A new event for a journal holding `journal` (nullptr: nothing yet): a fresh id and the
// sequence after the journal's last.
[[nodiscard]] base::Result<Event> NewJournalEvent(const std::vector<Event>* journal);

// One run of one node, filed under JournalKey like the events. It refers to its instance by id
// alone, without the enterprise code, so that code has to come from the key.
struct NodeRun {
  std::string node_run_id{}, instance_id{}, node_id{};
  // Zero until set, and not marked kOmitEmpty. InteractionControl keeps the same kind of number in
  // source_attempt next to the node id.
  int64_t attempt = 0;
  std::string status{};
  base::json::Object input{}, output{};
  std::string dispatch_id{}, harness_task_id{}, desktop_run_id{};
  // The video governance execution receipt, carried whole in its own JSON form.
  std::optional<base::json::Object> governance_receipt{};
  // Both times are optional, unlike the start of an instance, so a run can be recorded before it
  // has started.
  std::optional<base::Timestamp> started_at{}, finished_at{};
  std::optional<ExecutionError> error{};
  static constexpr auto JsonFields() {
    using R = NodeRun;
    constexpr auto o = base::json::kOmitEmpty;
    return base::json::Fields(
        base::json::Field("node_run_id", &R::node_run_id), base::json::Field("instance_id", &R::instance_id),
        base::json::Field("node_id", &R::node_id), base::json::Field("attempt", &R::attempt),
        base::json::Field("status", &R::status), base::json::Field("input", &R::input, o),
        base::json::Field("output", &R::output, o), base::json::Field("dispatch_id", &R::dispatch_id, o),
        base::json::Field("harness_task_id", &R::harness_task_id, o),
        base::json::Field("desktop_run_id", &R::desktop_run_id, o),
        base::json::Field("governance_receipt", &R::governance_receipt, o),
        base::json::Field("started_at", &R::started_at, o),
        base::json::Field("finished_at", &R::finished_at, o), base::json::Field("error", &R::error, o));
  }
};
BASE_JSON_RECORD_CODEC(NodeRun);

// The two defaults are not applied by the Artifact struct, whose type and content type start
// empty; the code that makes an artifact has to fill them in.
inline constexpr std::string_view kDefaultArtifactType = "workflow_result";
inline constexpr std::string_view kDefaultArtifactContentType = "application/json";

// A result kept for an instance. Content and storage_ref are both marked kOmitEmpty, so an
// artifact may carry its data inline, refer to it, or do both; the struct does not enforce a
// choice.
struct Artifact {
  std::string artifact_id{}, instance_id{}, node_id{}, type{}, title{}, content_type{}, storage_ref{};
  base::json::Object content{}, metadata{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    using R = Artifact;
    constexpr auto o = base::json::kOmitEmpty;
    // The member `type` is written as "artifact_type" here, while Event and Interaction write
    // theirs as "type".
    return base::json::Fields(
        base::json::Field("artifact_id", &R::artifact_id), base::json::Field("instance_id", &R::instance_id),
        base::json::Field("node_id", &R::node_id, o), base::json::Field("artifact_type", &R::type),
        base::json::Field("title", &R::title, o), base::json::Field("content_type", &R::content_type),
        base::json::Field("storage_ref", &R::storage_ref, o), base::json::Field("content", &R::content, o),
        base::json::Field("metadata", &R::metadata, o), base::json::Field("created_at", &R::created_at));
  }
};
BASE_JSON_RECORD_CODEC(Artifact);

// The status in which an answer is accepted. A second answer to a completed interaction fails with
// "workflow_interaction_not_pending".
inline constexpr std::string_view kInteractionPending = "pending";
inline constexpr std::string_view kInteractionCompleted = "completed";
inline constexpr std::string_view kInteractionSuperseded = "superseded";

// A question to a user, raised by a node of an instance. It is created pending at revision 1, and
// an answer sets the status, actor, response and completion time together or, when the durable
// write fails, none of them.
struct Interaction {
  std::string interaction_id{}, instance_id{}, node_id{};
  // An answer must name this number, so one prepared against another state of the interaction is
  // refused instead of overwriting it.
  int64_t core_interaction_revision = 0;
  std::string type{}, status{}, prompt{};
  base::json::Object business_context{}, review{};
  std::vector<std::string> allowed_actions{};
  std::vector<CapabilityArtifactRef> preview_refs{};
  base::json::Object input_schema{}, input{}, response{};
  // Empty while the interaction is pending; the answer records who gave it.
  std::string actor_id{};
  base::Timestamp created_at{};
  std::optional<base::Timestamp> completed_at{};
  static constexpr auto JsonFields() {
    using R = Interaction;
    constexpr auto o = base::json::kOmitEmpty;
    return base::json::Fields(
        base::json::Field("interaction_id", &R::interaction_id),
        base::json::Field("instance_id", &R::instance_id), base::json::Field("node_id", &R::node_id),
        base::json::Field("core_interaction_revision", &R::core_interaction_revision),
        base::json::Field("type", &R::type), base::json::Field("status", &R::status),
        base::json::Field("prompt", &R::prompt, o),
        base::json::Field("business_context", &R::business_context, o),
        base::json::Field("review", &R::review, o),
        base::json::Field("allowed_actions", &R::allowed_actions, o),
        base::json::Field("preview_refs", &R::preview_refs, o),
        base::json::Field("input_schema", &R::input_schema, o), base::json::Field("input", &R::input, o),
        base::json::Field("response", &R::response, o), base::json::Field("actor_id", &R::actor_id, o),
        base::json::Field("created_at", &R::created_at),
        base::json::Field("completed_at", &R::completed_at, o));
  }
};
BASE_JSON_RECORD_CODEC(Interaction);

// Ties an interaction to the node, attempt and invocation it came from. Interaction has no member
// that points to it, so whoever stores the two has to keep the link.
struct InteractionControl {
  CapabilityInteractionContractIdentity contract_identity{};
  CapabilityRemotePauseRef remote_pause_ref{};
  std::string source_node_id{};
  int64_t source_attempt = 0;
  std::string source_invocation_id{};
  // Compares all five members, and a member added later joins in by itself. Each member type needs
  // its own operator==, or this one is deleted.
  bool operator==(const InteractionControl&) const = default;
  static constexpr auto JsonFields() {
    using R = InteractionControl;
    // None of these fields is marked kOmitEmpty, unlike the optional parts of the other records.
    return base::json::Fields(base::json::Field("contract_identity", &R::contract_identity),
                              base::json::Field("remote_pause_ref", &R::remote_pause_ref),
                              base::json::Field("source_node_id", &R::source_node_id),
                              base::json::Field("source_attempt", &R::source_attempt),
                              base::json::Field("source_invocation_id", &R::source_invocation_id));
  }
};
BASE_JSON_RECORD_CODEC(InteractionControl);

}  // namespace workflow::runtimev1
