// Prepared workflow starts: the local start request the desktop shell posts, the record the
// cloud returns when the start is consumed, and the checks that decide whether that record
// may start an instance (video-creation and application records).
//   if (auto st = workflow::ValidateLocalWorkflowStartRequest(req); !st) return st;
//   auto request = workflow::ValidatePreparedWorkflowStartRecord(record, base::Timestamp::Now(clock));
//   if (!request) return request.error();    // else the creation request (empty for applications)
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
#include "workflow/definition.h"
#include "workflow/execution_policy.h"

namespace workflow {

// The schema picks the branch of the record check. A record with any other schema is refused with
// the identity code before anything else is looked at.
inline constexpr std::string_view kPreparedVideoStartSchema = "veskcloud.prepared_workflow_start_record.v1";
inline constexpr std::string_view kPreparedApplicationStartSchema =
    "veskcloud.prepared_application_workflow_start_record.v1";
// The execution policy context must name exactly this schema, whichever kind of record it belongs
// to.
inline constexpr std::string_view kCapabilityInvocationSchema = "tessiva.core_cloud_capability_invocation.v1";
// Required as the authorization's action on video records. Application records may carry other
// actions.
inline constexpr std::string_view kVideoCreationStartAction = "video_creation.start";
// The only readiness status the record check accepts. It goes with a deferred provider check, so
// the record must also list that check by name.
inline constexpr std::string_view kReadinessDeferredStatus =
    "authorization_ready_provider_readiness_deferred";
// The name that deferred_checks must contain depends on the kind of record. The match is exact: a
// video record listing only "capability_provider_readiness" fails, because its required name has
// the ":p12" ending.
inline constexpr std::string_view kApplicationReadinessCheck = "capability_provider_readiness";
inline constexpr std::string_view kVideoReadinessCheck = "capability_provider_readiness:p12";
// The one application whose video starts must carry the accepted source relationship view.
inline constexpr std::string_view kSourceRelationshipViewApplication = "sorrelwing_video_workshop";
// The limit is inclusive: 1024 refs pass and 1025 fail. It is applied to application records only.
inline constexpr size_t kMaxApplicationSourceArtifactRefs = 1024;

inline constexpr std::string_view kLocalStartRequestInvalid = "local_workflow_start_request_invalid";
// Covers an unknown schema as well as a blank identity field.
inline constexpr std::string_view kPreparedStartIdentityInvalid =
    "prepared_workflow_start_record_identity_invalid";
// Also returned for a missing creation or expiry time and for an expiry that is not after
// creation, so it does not always mean that time ran out.
inline constexpr std::string_view kPreparedStartExpired = "prepared_start_expired";
// Returned when the definition's workflow id differs from the record's, and also when its
// application id differs from the closure's.
inline constexpr std::string_view kDesignClosureWorkflowMismatch =
    "application_design_closure_workflow_mismatch";
inline constexpr std::string_view kPreparedInvocationSchemaInvalid =
    "prepared_capability_invocation_schema_invalid";
inline constexpr std::string_view kWorkflowDefinitionInvalid = "workflow_definition_invalid";
// Any one of the repeated identity values, the application id or a video record's action can cause
// this; the code does not say which.
inline constexpr std::string_view kPreparedAuthorizationMismatch =
    "prepared_start_authorization_context_mismatch";
inline constexpr std::string_view kPreparedHarnessProjectInvalid = "prepared_start_harness_project_invalid";
// Concerns the deployment policy reference only. Faults in the providers and node policies have
// codes of their own below.
inline constexpr std::string_view kPreparedExecutionPolicyInvalid = "prepared_start_execution_policy_invalid";
inline constexpr std::string_view kPreparedProviderRefsInvalid =
    "prepared_start_authorized_provider_refs_invalid";
// The four node policy codes are tried in this order: a definition that cannot be matched, a wrong
// number of policies, ids out of order, then a policy that disagrees with its node.
inline constexpr std::string_view kPolicyDefinitionInvalid =
    "prepared_start_node_execution_policy_definition_invalid";
inline constexpr std::string_view kPolicySetMismatch = "prepared_start_node_execution_policy_set_mismatch";
inline constexpr std::string_view kPolicyOrderInvalid = "prepared_start_node_execution_policy_order_invalid";
inline constexpr std::string_view kPolicyMismatch = "prepared_start_node_execution_policy_mismatch";
inline constexpr std::string_view kProviderPreferenceConflict = "prepared_start_provider_preference_conflict";
inline constexpr std::string_view kSelectedProviderNotAuthorized = "selected_provider_not_authorized";
inline constexpr std::string_view kPreparedStartNotReady = "prepared_start_not_ready";
// Shared by two faults: blank or repeated source artifact refs on either kind of record, and too
// many refs on an application record.
inline constexpr std::string_view kPreparedControlContextInvalid = "prepared_start_control_context_invalid";
// Given only for the one application named above, when its accepted view is blank or does not
// parse as JSON.
inline constexpr std::string_view kSourceRelationshipViewInvalid =
    "prepared_start_source_relationship_view_invalid";
inline constexpr std::string_view kCreationRequestMismatch = "prepared_start_creation_request_mismatch";
inline constexpr std::string_view kPreparedWorkflowInputInvalid = "prepared_start_workflow_input_invalid";
inline constexpr std::string_view kApplicationInputContractInvalid =
    "prepared_application_input_contract_invalid";
inline constexpr std::string_view kApplicationInputContextInvalid =
    "prepared_application_input_context_invalid";

// All three are required, and the check looks only for blanks. The credential is a secret held as
// plain text here, so keep encoded requests out of logs.
struct LocalWorkflowStartRequest {
  std::string start_request_id{}, prepare_id{}, start_credential{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = LocalWorkflowStartRequest;
    return json::Fields(json::Field("start_request_id", &R::start_request_id),
                        json::Field("prepare_id", &R::prepare_id),
                        json::Field("start_credential", &R::start_credential))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(LocalWorkflowStartRequest);

// Describes the started instance. Its field table is not marked CaseInsensitive, unlike that of
// the request, and no key has an omission rule, so current_node_ids is written even when the list
// is empty.
struct LocalWorkflowStartResult {
  std::string workflow_instance_id{}, workflow_id{};
  application::ApplicationDesignClosureRef application_design_closure_ref{};
  std::string status{};
  std::vector<std::string> current_node_ids{};
  // A signed 64-bit position that starts at 0 and is written even then.
  int64_t runtime_cursor = 0;
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = LocalWorkflowStartResult;
    return json::Fields(
        json::Field("workflow_instance_id", &R::workflow_instance_id),
        json::Field("workflow_id", &R::workflow_id),
        json::Field("application_design_closure_ref", &R::application_design_closure_ref),
        json::Field("status", &R::status), json::Field("current_node_ids", &R::current_node_ids),
        json::Field("runtime_cursor", &R::runtime_cursor), json::Field("created_at", &R::created_at));
  }
};
BASE_JSON_RECORD_CODEC(LocalWorkflowStartResult);

// Ties the start to a project. The record check wants a non-blank project id and the same
// application id as the authorization around it.
struct HarnessProjectRef {
  // Zero is accepted and only negative values are refused, so an unset tenant passes the record
  // check.
  int64_t tenant_id = 0;
  std::string project_id{}, application_id{};
  bool operator==(const HarnessProjectRef&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = HarnessProjectRef;
    return json::Fields(json::Field("tenant_id", &R::tenant_id), json::Field("project_id", &R::project_id),
                        json::Field("application_id", &R::application_id))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(HarnessProjectRef);

// Enterprise, user, desktop instance and authorization epoch repeat the record's top-level values
// and must equal them exactly, without trimming. The copy shows that the authorization was given
// for this very record, so whoever builds a record must fill both places from the same source.
struct PreparedWorkflowAuthorizationContext {
  std::string application_id{}, action{}, enterprise_code{}, user_id{}, desktop_instance_code{},
      authorization_epoch{};
  // Its application id has to equal the one above, which in turn has to equal the design
  // closure's.
  HarnessProjectRef harness_project{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparedWorkflowAuthorizationContext;
    return json::Fields(json::Field("application_id", &R::application_id), json::Field("action", &R::action),
                        json::Field("enterprise_code", &R::enterprise_code),
                        json::Field("user_id", &R::user_id),
                        json::Field("desktop_instance_code", &R::desktop_instance_code),
                        json::Field("authorization_epoch", &R::authorization_epoch),
                        json::Field("harness_project", &R::harness_project))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PreparedWorkflowAuthorizationContext);

// Names the deployment policy the start was prepared under. The record check needs a matching
// application and non-blank profile and revision.
struct PreparedWorkflowDeploymentPolicyRef {
  // The revision may not be "latest" in any letter case or padding, since that names no fixed
  // revision: what it points to could change between preparation and start. "3" or "v1.2" passes.
  std::string application_id{}, profile_id{}, revision_or_version{};
  bool operator==(const PreparedWorkflowDeploymentPolicyRef&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparedWorkflowDeploymentPolicyRef;
    return json::Fields(json::Field("application_id", &R::application_id),
                        json::Field("profile_id", &R::profile_id),
                        json::Field("revision_or_version", &R::revision_or_version))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PreparedWorkflowDeploymentPolicyRef);

// Says where one capability node's operation runs. The codes must equal the trimmed capability_ref
// and operation of the node with this id, and the target class has to be "local" or "remote" in
// exactly that spelling.
struct PreparedWorkflowNodeExecutionPolicy {
  std::string workflow_node_id{}, capability_code{}, operation_code{}, target_class{};
  bool operator==(const PreparedWorkflowNodeExecutionPolicy&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparedWorkflowNodeExecutionPolicy;
    return json::Fields(json::Field("workflow_node_id", &R::workflow_node_id),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("operation_code", &R::operation_code),
                        json::Field("target_class", &R::target_class))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PreparedWorkflowNodeExecutionPolicy);

// Gathers what the start may use. Most of it is checked for both kinds of record, but the
// preference lists are split: domain operation preferences are validated for application records,
// and scoped preferences with their declarations for video records.
struct PreparedWorkflowExecutionPolicyContext {
  std::vector<OperationPreference> domain_operation_preferences{};
  std::string capability_invocation_schema{};
  PreparedWorkflowDeploymentPolicyRef deployment_policy_ref{};
  // Must be sorted by node id. The check does not sort, so a complete set in the wrong order is
  // refused.
  std::vector<PreparedWorkflowNodeExecutionPolicy> node_execution_policies{};
  // At least one entry, in ascending order and without repeats. A provider chosen by a scoped
  // preference must appear here exactly as trimmed, so an entry written with padding would not
  // match it.
  std::vector<std::string> authorized_provider_refs{};
  // Has to be empty on an application record. On a video record the entries may repeat one
  // provider across scopes but not name two different ones.
  std::vector<application::ScopedVideoCreationExecutionPreference> scoped_execution_preferences{};
  std::vector<application::VideoCreationExecutionPreferenceScopeDeclaration> preference_scope_declarations{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparedWorkflowExecutionPolicyContext;
    return json::Fields(json::Field("domain_operation_preferences", &R::domain_operation_preferences,
                                    json::kOmitEmpty),
                        json::Field("capability_invocation_schema", &R::capability_invocation_schema),
                        json::Field("deployment_policy_ref", &R::deployment_policy_ref),
                        json::Field("node_execution_policies", &R::node_execution_policies),
                        json::Field("authorized_provider_refs", &R::authorized_provider_refs),
                        json::Field("scoped_execution_preferences", &R::scoped_execution_preferences),
                        json::Field("preference_scope_declarations", &R::preference_scope_declarations))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PreparedWorkflowExecutionPolicyContext);

// What was known about readiness when the record was prepared. It passes only with the deferred
// status, a check time and a non-blank checker.
struct PreparedWorkflowReadinessSummary {
  std::string status{};
  base::Timestamp checked_at{};
  std::string checked_by{};
  // The two lists work in opposite ways: a single entry in unready blocks the start, while
  // deferred_checks must contain the name required for the kind of record and may hold others.
  std::vector<std::string> unready{}, deferred_checks{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparedWorkflowReadinessSummary;
    return json::Fields(json::Field("status", &R::status), json::Field("checked_at", &R::checked_at),
                        json::Field("checked_by", &R::checked_by),
                        json::Field("unready", &R::unready, json::kOmitEmpty),
                        json::Field("deferred_checks", &R::deferred_checks, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PreparedWorkflowReadinessSummary);

// Inputs that come from earlier work. Both keys are left out when empty, so a start without such
// inputs writes an empty object.
struct PreparedWorkflowControlContext {
  // Blank or repeated refs are refused after trimming, but the order is free, unlike that of the
  // provider refs.
  std::vector<std::string> source_artifact_refs{};
  // Kept as raw JSON text. An application record must leave it empty, while the one application
  // named by kSourceRelationshipViewApplication must supply it on video starts.
  base::json::RawJson accepted_source_relationship_view_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparedWorkflowControlContext;
    return json::Fields(json::Field("source_artifact_refs", &R::source_artifact_refs, json::kOmitEmpty),
                        json::Field("accepted_source_relationship_view_ref",
                                    &R::accepted_source_relationship_view_ref, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PreparedWorkflowControlContext);

// The full record that the start is decided on. Identity and application ids occur in several of
// its parts on purpose, and the record check compares them; changing one part of a record without
// the others makes it fail.
struct PreparedWorkflowStartRecord {
  // Held in memory only; never read from or written to JSON and read by no check here.
  // The prepared application state is the application plug-in interface's record; it is
  // kept opaque until that interface exists.
  std::optional<base::json::Value> application_state{};
  // Like application_state, this and the version below are not in the field table. Encoding a
  // record and decoding it again loses them, so they have to be set anew on the decoded copy.
  std::optional<WorkflowExecutionReleasePin> execution_release{};
  std::string application_version{};

  // Apart from schema, which is compared with the two known names, none of these may be blank.
  std::string schema{}, prepare_id{}, prepare_request_id{}, enterprise_code{}, user_id{},
      desktop_instance_code{}, session_generation{}, authorization_epoch{}, workflow_id{};
  Definition workflow_definition{};
  application::ApplicationDesignClosureRef application_design_closure_ref{};
  // Both stay as unparsed text until the record check reads them. A video record needs both, since
  // its creation request is decoded and its input must be well-formed JSON; an application record
  // must leave the creation request empty and has its input checked against the definition.
  base::json::RawJson validated_creation_request{}, workflow_input{};
  PreparedWorkflowAuthorizationContext authorization_context{};
  PreparedWorkflowExecutionPolicyContext execution_policy_context{};
  PreparedWorkflowReadinessSummary readiness_summary{};
  PreparedWorkflowControlContext control_context{};

  // Not to be confused with the reference of nearly the same name in control_context, which is
  // written to JSON and is the one the record check looks at.
  base::json::RawJson accepted_source_relationship_view{};  // memory only
  std::string start_credential_digest{};                    // memory only

  // Left out of the JSON when empty, yet the record check refuses a blank one, so a record read
  // without this key needs it filled in before it can pass.
  std::string start_request_id{};
  // The start is allowed strictly before expires_at. Both times must be set, and expiry has to be
  // later than creation.
  base::Timestamp created_at{}, expires_at{};
  // Unset until a consumption time is known; the key is then left out instead of being written as
  // null.
  std::optional<base::Timestamp> consumed_at{};

  // The members marked as memory only are absent from this table on purpose. Listing
  // start_credential_digest here, for example, would put the digest into every encoded record.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = PreparedWorkflowStartRecord;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("prepare_id", &R::prepare_id),
               json::Field("prepare_request_id", &R::prepare_request_id),
               json::Field("enterprise_code", &R::enterprise_code), json::Field("user_id", &R::user_id),
               json::Field("desktop_instance_code", &R::desktop_instance_code),
               json::Field("session_generation", &R::session_generation),
               json::Field("authorization_epoch", &R::authorization_epoch),
               json::Field("workflow_id", &R::workflow_id),
               json::Field("workflow_definition", &R::workflow_definition),
               json::Field("application_design_closure_ref", &R::application_design_closure_ref),
               json::Field("validated_creation_request", &R::validated_creation_request, json::kOmitEmpty),
               json::Field("workflow_input", &R::workflow_input),
               json::Field("authorization_context", &R::authorization_context),
               json::Field("execution_policy_context", &R::execution_policy_context),
               json::Field("readiness_summary", &R::readiness_summary),
               json::Field("control_context", &R::control_context),
               json::Field("start_request_id", &R::start_request_id, json::kOmitEmpty),
               json::Field("created_at", &R::created_at), json::Field("expires_at", &R::expires_at),
               json::Field("consumed_at", &R::consumed_at, json::kOmitEmpty))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(PreparedWorkflowStartRecord);

// Fails with "local_workflow_start_request_invalid" when any of the three is blank.
[[nodiscard]] base::Status ValidateLocalWorkflowStartRequest(const LocalWorkflowStartRequest& request);

// The whole record check at `now` (UTC). A valid video-creation record gives its decoded
// creation request; a valid application record gives an empty one.
[[nodiscard]] base::Result<application::VideoCreationRequest> ValidatePreparedWorkflowStartRecord(
    const PreparedWorkflowStartRecord& record, const base::Timestamp& now);

// Exactly one policy per capability node, ascending by node id, naming the node's trimmed
// capability_ref and operation and a target class "local" or "remote".
[[nodiscard]] base::Status ValidatePreparedWorkflowNodeExecutionPolicies(
    const std::vector<PreparedWorkflowNodeExecutionPolicy>& policies, const Definition& def);

// The application-record half of the record check.
[[nodiscard]] base::Status ValidatePreparedApplicationInput(const PreparedWorkflowStartRecord& record);

// Entries as written in ascending byte order; trimmed, none empty and none equal to the one before.
bool OrderedUniqueNonEmpty(const std::vector<std::string>& values);
// No entry blank and no two equal after trimming.
bool UniquePreparedStrings(const std::vector<std::string>& values);
// Compares entries exactly, with no trimming or change of letter case on either side; an empty
// list contains nothing.
bool ContainsPreparedString(const std::vector<std::string>& values, std::string_view target);

}  // namespace workflow
