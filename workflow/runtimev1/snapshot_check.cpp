/*
 * Judges one instance record by comparing the facts it carries with each other and returns the
 * first failure found. Both public validators call CheckSnapshot; they differ only in whether the
 * definition itself is validated. It compares the workflow ids, then the pin and the production
 * context, and stops with success when the record resolves to no bounded capability invocation.
 * Otherwise it goes on to the prepared start: versions, required parts, tokens, input, node
 * policies and provider refs. The order matters, because later steps dereference optionals whose
 * presence an earlier step has established.
 */
#include "workflow/runtimev1/snapshot_check.h"

#include <set>

#include "base/text.h"
#include "workflow/prepared_start.h"
#include "workflow/runtimev1/production_bindings.h"
#include "workflow/scoped_execution_preference.h"
#include "workflow/validate.h"

namespace json = base::json;

namespace workflow::runtimev1 {

namespace {

using base::Fail;

// True when the stored pin matches the pin computed from the production context in each field
// compared here; the capability bindings go through EqualCapabilityBindings. One difference, such
// as another provider_policy_hash, is enough for false.
bool SamePinAsDerived(const ExecutionPolicyPin& pin, const ExecutionPolicyPin& derived) {
  return pin.schema == derived.schema && pin.application_id == derived.application_id &&
         pin.application_version == derived.application_version && pin.workflow_id == derived.workflow_id &&
         pin.workflow_version == derived.workflow_version &&
         pin.workflow_content_hash == derived.workflow_content_hash &&
         pin.deployment_profile_id == derived.deployment_profile_id &&
         pin.deployment_profile_version == derived.deployment_profile_version &&
         pin.provider_policy_hash == derived.provider_policy_hash &&
         EqualCapabilityBindings(pin.selected_capability_bindings, derived.selected_capability_bindings) &&
         pin.execution_release == derived.execution_release;
}

// Rules 4 and 5: the pin, and the production context beside it.
base::Status CheckPolicyAndContext(const InstanceRecord& r, const std::string& package_version,
                                   const ProductionVideoContracts& video) {
  // Without a pin the production context is not looked at either, since it is only judged beside
  // one.
  if (!r.execution_policy) return {};
  const ExecutionPolicyPin& pin = *r.execution_policy;
  const Definition& def = r.definition;
  if (auto st = ValidateExecutionPolicyPin(pin); !st) return st;
  // An empty package_version switches off the version comparison alone; the application and
  // workflow ids and the workflow version must still match. With package version "2.0.0" a pin of
  // "1.0.0" fails, while with an empty one it gets through.
  if (pin.application_id != def.application_id ||
      (!package_version.empty() && pin.application_version != package_version) ||
      pin.workflow_id != r.workflow_id || pin.workflow_version != r.workflow_version) {
    return Fail(kPolicyBindingMismatch);
  }
  if (!r.production_context) return {};
  const ProductionRunContext& ctx = *r.production_context;
  if (auto st = ValidateProductionRunContext(ctx, video); !st) return st;
  const ProductionRunBinding& b = ctx.binding;
  // The context gets the same comparisons with the record as the pin, under a code of its own, so
  // the error tells which of the two disagrees.
  if (b.application_id != def.application_id ||
      (!package_version.empty() && b.application_version != package_version) ||
      b.workflow_id != r.workflow_id || b.workflow_version != r.workflow_version) {
    return Fail(kProductionBindingMismatch);
  }
  // Both sides agree with the record by now. Deriving the pin again from the context catches
  // differences in what the tests above leave out, such as the content hash, the deployment
  // profile or the capability bindings.
  if (!SamePinAsDerived(pin, ExecutionPolicyPinFromProductionRunContext(ctx)))
    return Fail(kProviderPolicyMismatch);
  return {};
}

// Rules 11 and 12: the application input or the video creation context.
base::Status CheckPreparedInput(const InstanceRecord& r) {
  const Definition& def = r.definition;
  if (!r.application_prepare_action.empty()) {
    // Absent operation preferences are validated as an empty list, not skipped.
    if (auto st = ValidateApplicationOperationPreferences(
            r.domain_operation_preferences.value_or(std::vector<OperationPreference>{}), def);
        !st) {
      return st;
    }
    // An application start must not carry the facts of a video start as well; one of the three is
    // enough to fail.
    if (r.creation_request || !r.scoped_execution_preferences.empty() ||
        !r.preference_scope_declarations.empty()) {
      return Fail(kApplicationInputContextInvalid);
    }
    // The input validator is given encoded JSON, so a value that cannot be encoded fails here with
    // the encoder's own error.
    auto input = json::Encode(r.input);
    if (!input) return Fail(input.error());
    return ValidateApplicationWorkflowInput(r.application_prepare_action, *input, def);
  }
  // Needs a creation request: the branch above has returned for a non-empty prepare action, and
  // CheckSnapshot has refused records with neither. A new caller must make that test first.
  const application::VideoCreationRequest& req = *r.creation_request;
  // Judged at the start: a projection that expired since then still holds.
  if (auto st = application::ValidateVideoCreationRequest(req, r.started_at); !st) return st;
  const auto& projection = req.creation_experience_projection_ref;
  // Ties the projection to this start: it must name the definition's application and the record's
  // desktop, session generation and authorization epoch. Changing only the record's epoch is a
  // mismatch.
  if (req.application_id != def.application_id || projection.application_id != def.application_id ||
      projection.desktop_instance_code != r.desktop_instance_code ||
      projection.session_generation != r.session_generation ||
      projection.authorization_epoch != r.authorization_epoch) {
    return Fail(kProjectionMismatch);
  }
  return ValidateScopedVideoCreationExecutionPreferences(
      req.execution_preference, r.scoped_execution_preferences, r.preference_scope_declarations, def);
}

base::Status CheckProviderRefs(const InstanceRecord& r) {
  if (r.authorized_provider_refs.empty()) return Fail(kAuthorizedProviderRefsInvalid);
  // The views point into r.authorized_provider_refs, so that list must not change while the set is
  // in use. insert().second is false for a ref already seen, which makes a duplicate an error.
  std::set<std::string_view> seen;
  for (const std::string& ref : r.authorized_provider_refs) {
    if (!IsBoundedToken(ref) || !seen.insert(ref).second) return Fail(kAuthorizedProviderRefsInvalid);
  }
  for (const auto& scoped : r.scoped_execution_preferences) {
    // The preference is trimmed before the lookup because the authorized refs were just proved
    // unpadded. A blank preference selects no provider and passes.
    const std::string provider = base::TrimSpace(scoped.preference.generation_provider_ref);
    if (!provider.empty() && !seen.contains(provider)) return Fail(kSelectedProviderNotAuthorized);
  }
  return {};
}

// Declared here so that the two public functions can call it ahead of its definition.
base::Status CheckSnapshot(const InstanceRecord* record, const ProductionVideoContracts& video,
                           bool validate_definition);

}  // namespace

bool IsBoundedToken(std::string_view value) {
  return !value.empty() && value.size() <= kMaxBoundedTokenBytes && base::TrimSpace(value) == value;
}

// Keep this in step with CheckSnapshot: if another rule starts to use video, the records it
// applies to must give true here.
bool SnapshotCheckUsesVideoContracts(const InstanceRecord& record) {
  // CheckPolicyAndContext reaches the contracts only through the context beside a pin.
  return record.execution_policy.has_value() && record.production_context.has_value();
}

base::Status ValidateInstanceSnapshot(const InstanceRecord* record, const ProductionVideoContracts& video) {
  return CheckSnapshot(record, video, /*validate_definition=*/true);
}

base::Status ValidateStoredInstanceSnapshot(const InstanceRecord* record,
                                            const ProductionVideoContracts& video) {
  return CheckSnapshot(record, video, /*validate_definition=*/false);
}

namespace {

base::Status CheckSnapshot(const InstanceRecord* record, const ProductionVideoContracts& video,
                           bool validate_definition) {
  if (!record) return Fail(kSnapshotRequired);
  const InstanceRecord& r = *record;
  const Definition& def = r.definition;
  // The blank test is needed because two equal blank ids would pass the comparison. Nothing is
  // trimmed, so "wf" and "wf " differ.
  if (base::IsBlank(r.workflow_id) || r.workflow_id != def.workflow_id)
    return Fail(kDefinitionIdentityMismatch);
  if (validate_definition && !Validate(def).valid) return Fail(kValidationErrorText);
  const std::string package_version = ApplicationPackageVersion(def);
  // Runs before the bounded test, so a plain instance with a pin is checked too.
  if (auto st = CheckPolicyAndContext(r, package_version, video); !st) return st;

  auto bounded = ResolveBoundedCapabilityInvocation(r);
  // Two levels: a failed result is an error in the invocation facts, while a successful but empty
  // one means a plain instance, to which the remaining rules do not apply.
  if (!bounded) return Fail(bounded.error());
  if (!*bounded) return {};

  // A blank application id is refused first, since the application comparisons below would
  // otherwise accept blanks on both sides.
  if (base::IsBlank(def.application_id) || r.workflow_version != def.version) {
    return Fail(kDefinitionIdentityMismatch);
  }
  // Presence comes before content: the closure and deployment refs are dereferenced right below,
  // and CheckPreparedInput relies on one of the two start forms being there.
  if (!r.application_design_closure_ref || !r.harness_project || !r.deployment_policy_ref ||
      (!r.creation_request && r.application_prepare_action.empty())) {
    return Fail(kRuntimeAuthorityIncomplete);
  }
  if (auto st = application::ValidateApplicationDesignClosureRef(*r.application_design_closure_ref); !st)
    return st;
  const PreparedWorkflowDeploymentPolicyRef& deployment = *r.deployment_policy_ref;
  if (r.application_design_closure_ref->application_id != def.application_id ||
      deployment.application_id != def.application_id || !IsBoundedToken(deployment.profile_id) ||
      !IsBoundedToken(deployment.revision_or_version) || !IsBoundedToken(r.desktop_instance_code) ||
      !IsBoundedToken(r.session_generation) || !IsBoundedToken(r.authorization_epoch)) {
    return Fail(kRuntimeAuthorityInvalid);
  }
  if (auto st = CheckPreparedInput(r); !st) return st;
  if (auto st = ValidatePreparedWorkflowNodeExecutionPolicies(r.node_execution_policies, def); !st) return st;
  return CheckProviderRefs(r);
}

}  // namespace

base::Error RecoverySnapshotValidationError(const std::vector<RecoverySnapshotFailure>& failures) {
  // front() needs an element, so the empty list returns first. Later failures show up only in the
  // count.
  if (failures.empty()) return base::Error(std::string(kRecoverySnapshotInvalid));
  return base::Error(std::string(kRecoverySnapshotInvalid) + ":" + std::to_string(failures.size()) + ":" +
                     failures.front().instance_id + ":" + failures.front().code);
}

}  // namespace workflow::runtimev1
