/*
 * Decides whether a prepared workflow start may go ahead, failing with the code of the first rule
 * that does not hold. The main check takes the record's identity and time window first, then ties
 * definition, closure, authorization, project and deployment to one application, and then looks at
 * providers, node policies and readiness. After that the schema splits the path: an application
 * record goes through the application input check and yields an empty creation request, while a
 * video record has its request decoded and matched against the authorization. Nothing is kept
 * between calls, and the time comes in as an argument.
 */
#include "workflow/prepared_start.h"

#include <map>
#include <set>

#include "base/text.h"
#include "workflow/contract_util.h"
#include "workflow/scoped_execution_preference.h"
#include "workflow/validate.h"

namespace json = base::json;

namespace workflow {

namespace {

using base::AnyBlank;
using base::Fail;

// Matches the whole trimmed word in any letter case: " Latest " counts, "v2-latest" does not.
bool IsLatest(std::string_view revision) { return base::ToLowerASCII(base::TrimSpace(revision)) == "latest"; }

// Tests form only: the text is there and parses as JSON. What it says is left to other checks.
bool Present(const json::RawJson& raw) { return !base::IsBlank(raw.text) && IsWellFormedJSON(raw.text); }

}  // namespace

bool OrderedUniqueNonEmpty(const std::vector<std::string>& values) {
  for (size_t i = 0; i < values.size(); ++i) {
    const std::string trimmed = base::TrimSpace(values[i]);
    if (trimmed.empty()) return false;
    // Order is judged on the raw text and equality on the trimmed text. {"a", "a "} ascends as
    // written but fails because both trim to "a"; {"b", "a"} fails on order. An empty list passes,
    // so callers that need an entry must test for that themselves.
    if (i > 0 && (values[i] < values[i - 1] || trimmed == base::TrimSpace(values[i - 1]))) return false;
  }
  return true;
}

bool UniquePreparedStrings(const std::vector<std::string>& values) {
  std::set<std::string> seen;
  for (const auto& v : values) {
    std::string trimmed = base::TrimSpace(v);
    // The blank test comes first, so the string is still intact when it is read; insert may then
    // take it over, and reports a repeat through second.
    if (trimmed.empty() || !seen.insert(std::move(trimmed)).second) return false;
  }
  return true;
}

bool ContainsPreparedString(const std::vector<std::string>& values, std::string_view target) {
  for (const auto& v : values) {
    if (v == target) return true;
  }
  return false;
}

base::Status ValidateLocalWorkflowStartRequest(const LocalWorkflowStartRequest& request) {
  // Only presence is tested. Whether the credential fits the prepare id is not decided here.
  if (AnyBlank({request.start_request_id, request.prepare_id, request.start_credential})) {
    return Fail(kLocalStartRequestInvalid);
  }
  return {};
}

base::Status ValidatePreparedWorkflowNodeExecutionPolicies(
    const std::vector<PreparedWorkflowNodeExecutionPolicy>& policies, const Definition& def) {
  struct Expected {
    std::string capability, operation;
  };
  // Built first from the definition, so that each policy can then be looked up by node id. A
  // definition without nodes leaves it empty, and then only an empty policy list matches.
  std::map<std::string, Expected> expected;
  if (def.nodes) {
    for (const Node& n : *def.nodes) {
      if (n.type != "capability") continue;
      std::string cap = base::TrimSpace(ConfigString(n, "capability_ref"));
      std::string op = base::TrimSpace(ConfigString(n, "operation"));
      // A capability node lacking an id, capability or operation is the definition's fault, so it
      // gets a different code from a bad policy.
      if (base::IsBlank(n.id) || cap.empty() || op.empty()) return Fail(kPolicyDefinitionInvalid);
      expected.insert_or_assign(n.id, Expected{std::move(cap), std::move(op)});
    }
  }
  // Together with the distinct, known ids required below, equal counts mean that no capability
  // node is left without a policy. The loop alone would not notice a missing one.
  if (policies.size() != expected.size()) return Fail(kPolicySetMismatch);
  std::string previous;
  std::set<std::string> seen;
  for (const auto& p : policies) {
    // Ids must strictly ascend. Since previous starts as an empty string, a blank first id fails
    // too; "a", "b" passes, while "b", "a" and "a", "a" fail at the second entry.
    if (!(p.workflow_node_id > previous) || !seen.insert(p.workflow_node_id).second) {
      return Fail(kPolicyOrderInvalid);
    }
    previous = p.workflow_node_id;
    auto it = expected.find(p.workflow_node_id);
    // The policy's codes are compared as written with the trimmed definition values, so padding is
    // forgiven in the definition but not in the policy.
    if (it == expected.end() || p.capability_code != it->second.capability ||
        p.operation_code != it->second.operation ||
        (p.target_class != "local" && p.target_class != "remote")) {
      return Fail(kPolicyMismatch);
    }
  }
  return {};
}

base::Status ValidatePreparedApplicationInput(const PreparedWorkflowStartRecord& record) {
  const auto& policy = record.execution_policy_context;
  if (auto st = ValidateApplicationOperationPreferences(policy.domain_operation_preferences,
                                                        record.workflow_definition);
      !st) {
    return st;
  }
  // The schema is tested again because this function can be called on its own. A creation request
  // belongs to video records, so an application record must not carry one.
  if (record.schema != kPreparedApplicationStartSchema || !record.validated_creation_request.empty()) {
    return Fail(kApplicationInputContractInvalid);
  }
  // Scoped preferences, their declarations and the source view are inputs of the video branch; an
  // application record that carries any of them is refused instead of having them ignored.
  if (!policy.scoped_execution_preferences.empty() || !policy.preference_scope_declarations.empty() ||
      !record.control_context.accepted_source_relationship_view_ref.empty()) {
    return Fail(kApplicationInputContextInvalid);
  }
  const auto& refs = record.control_context.source_artifact_refs;
  if (refs.size() > kMaxApplicationSourceArtifactRefs || !UniquePreparedStrings(refs)) {
    return Fail(kPreparedControlContextInvalid);
  }
  return ValidateApplicationWorkflowInput(record.authorization_context.action, record.workflow_input.text,
                                          record.workflow_definition);
}

base::Result<application::VideoCreationRequest> ValidatePreparedWorkflowStartRecord(
    const PreparedWorkflowStartRecord& r, const base::Timestamp& now) {
  const bool video = r.schema == kPreparedVideoStartSchema;
  if ((!video && r.schema != kPreparedApplicationStartSchema) ||
      AnyBlank({r.prepare_id, r.prepare_request_id, r.start_request_id, r.enterprise_code, r.user_id,
                r.desktop_instance_code, r.session_generation, r.authorization_epoch, r.workflow_id})) {
    return Fail(kPreparedStartIdentityInvalid);
  }
  // The window excludes its end: with expiry at 12:00, a start at 11:59 passes and one at exactly
  // 12:00 fails. A zero time or an expiry not after creation gives the same code.
  if (r.created_at.IsZero() || r.expires_at.IsZero() || !r.expires_at.After(r.created_at) ||
      !now.Before(r.expires_at)) {
    return Fail(kPreparedStartExpired);
  }
  const Definition& def = r.workflow_definition;
  const auto& closure = r.application_design_closure_ref;
  // Makes the closure's application id the anchor: authorization is compared with it next, and
  // project and deployment are then compared with authorization.
  if (def.workflow_id != r.workflow_id || def.application_id != closure.application_id) {
    return Fail(kDesignClosureWorkflowMismatch);
  }
  const auto& policy = r.execution_policy_context;
  if (policy.capability_invocation_schema != kCapabilityInvocationSchema)
    return Fail(kPreparedInvocationSchemaInvalid);
  if (!Validate(def).valid) return Fail(kWorkflowDefinitionInvalid);
  if (auto st = application::ValidateApplicationDesignClosureRef(closure); !st)
    return std::unexpected(st.error());

  const auto& auth = r.authorization_context;
  // The action is fixed for video records only; an application's action is passed on to its input
  // check.
  if (auth.application_id != closure.application_id || (video && auth.action != kVideoCreationStartAction) ||
      auth.enterprise_code != r.enterprise_code || auth.user_id != r.user_id ||
      auth.desktop_instance_code != r.desktop_instance_code ||
      auth.authorization_epoch != r.authorization_epoch) {
    return Fail(kPreparedAuthorizationMismatch);
  }
  const auto& project = auth.harness_project;
  if (project.tenant_id < 0 || base::IsBlank(project.project_id) ||
      project.application_id != auth.application_id) {
    return Fail(kPreparedHarnessProjectInvalid);
  }
  const auto& deployment = policy.deployment_policy_ref;
  if (deployment.application_id != auth.application_id || base::IsBlank(deployment.profile_id) ||
      base::IsBlank(deployment.revision_or_version) || IsLatest(deployment.revision_or_version)) {
    return Fail(kPreparedExecutionPolicyInvalid);
  }
  // The emptiness test is needed because OrderedUniqueNonEmpty accepts an empty list.
  if (policy.authorized_provider_refs.empty() || !OrderedUniqueNonEmpty(policy.authorized_provider_refs)) {
    return Fail(kPreparedProviderRefsInvalid);
  }
  if (auto st = ValidatePreparedWorkflowNodeExecutionPolicies(policy.node_execution_policies, def); !st) {
    return std::unexpected(st.error());
  }

  // Scopes may name at most one provider between them. "p1", "" and " p1 " settle on "p1"; a
  // further "p2" is a conflict. If none names a provider, the authorization test below is skipped.
  std::optional<std::string> selected;
  for (const auto& p : policy.scoped_execution_preferences) {
    std::string provider = base::TrimSpace(p.preference.generation_provider_ref);
    if (provider.empty()) continue;
    if (selected && *selected != provider) return Fail(kProviderPreferenceConflict);
    selected = std::move(provider);
  }
  if (selected && !ContainsPreparedString(policy.authorized_provider_refs, *selected)) {
    return Fail(kSelectedProviderNotAuthorized);
  }

  const auto& ready = r.readiness_summary;
  const std::string_view required = video ? kVideoReadinessCheck : kApplicationReadinessCheck;
  if (ready.status != kReadinessDeferredStatus || ready.checked_at.IsZero() ||
      base::IsBlank(ready.checked_by) || !ready.unready.empty() ||
      !ContainsPreparedString(ready.deferred_checks, required)) {
    return Fail(kPreparedStartNotReady);
  }
  if (!UniquePreparedStrings(r.control_context.source_artifact_refs))
    return Fail(kPreparedControlContextInvalid);

  // Success here carries a default-constructed request, so callers must go by the record's schema,
  // not by the returned value, to tell the two kinds apart.
  if (!video) {
    if (auto st = ValidatePreparedApplicationInput(r); !st) return std::unexpected(st.error());
    return application::VideoCreationRequest{};
  }

  if (auth.application_id == kSourceRelationshipViewApplication &&
      !Present(r.control_context.accepted_source_relationship_view_ref)) {
    return Fail(kSourceRelationshipViewInvalid);
  }
  // Decodes against the same moment that was used for the expiry test. The comparisons below need
  // the decoded request, which is why they come last.
  auto request = application::DecodeVideoCreationRequest(r.validated_creation_request.text, now);
  if (!request) return std::unexpected(request.error());
  if (request->application_id != auth.application_id) return Fail(kCreationRequestMismatch);
  if (!Present(r.workflow_input)) return Fail(kPreparedWorkflowInputInvalid);
  if (auto st = ValidateScopedVideoCreationExecutionPreferences(request->execution_preference,
                                                                policy.scoped_execution_preferences,
                                                                policy.preference_scope_declarations, def);
      !st) {
    return std::unexpected(st.error());
  }
  return std::move(*request);
}

}  // namespace workflow
