/*
 * Judges both halves of the core-cloud capability exchange: the request going out and the envelope
 * coming back. The two public validators walk their struct in a fixed order and return at the
 * first broken rule, so that order decides which code a caller sees when several rules are broken.
 * Small predicates in the unnamed namespace answer yes or no about nested records, and the
 * validators turn a no into a code. The decoder bounds the raw body, decodes it and runs the
 * envelope validator, so an envelope it returns has passed all three steps.
 */
#include "workflow/capability_invocation.h"

#include <set>
#include <tuple>

#include <re2/re2.h>

#include "base/text.h"
#include "base/timestamp.h"
#include "workflow/contract_util.h"

namespace json = base::json;

namespace workflow {

namespace {

using base::Fail;

// The static local is compiled on the first call and reused afterwards. One leading letter plus 1
// to 127 more characters gives a length of 2 to 128, so "a" fails and "a1" passes.
const re2::RE2& StableCodePattern() {
  static const re2::RE2 pattern("^[a-z][a-z0-9_]{1,127}$");
  return pattern;
}

// Fails closed: if JsonSize gives no size, the value counts as too large. The limit itself is
// allowed. Presence is a separate test, which callers make first where the map is required.
template <class T>
bool SizeAtMost(const T& value, size_t limit) {
  auto size = JsonSize(value);
  return size && *size <= limit;
}

bool ValidContractIdentity(const CapabilityInteractionContractIdentity& id) {
  return CanonicalBoundedIdentity(id.contract_id) && CanonicalBoundedRevision(id.revision_or_version) &&
         id.lifecycle_state == "published";
}

bool ValidCompletedAt(std::string_view value) {
  const std::string trimmed = base::TrimSpace(value);
  return !trimmed.empty() && base::ParseRFC3339(trimmed).has_value();
}

bool ValidArtifactRef(const CapabilityArtifactRef& a) {
  return CanonicalBoundedIdentity(a.role) && CanonicalBoundedIdentity(a.content_type) &&
         CanonicalBoundedIdentity(a.artifact_ref) && base::TrimSpace(a.title) == a.title;
}

bool ValidInteractionRequest(const CapabilityInteractionRequest& r) {
  if (!ValidContractIdentity(r.contract_identity) || !StableCapabilityErrorCode(r.interaction_kind) ||
      !r.business_context || !CanonicalBoundedIdentity(r.remote_pause_ref.harness_pause_token) ||
      r.remote_pause_ref.paused_attempt_revision < 1 ||
      !SizeAtMost(r.business_context, kMaxCapabilityMapBytes)) {
    return false;
  }
  if (r.allowed_actions.empty() || r.allowed_actions.size() > kMaxAllowedActions) return false;
  std::set<std::string_view> seen;
  for (const auto& a : r.allowed_actions) {
    // insert().second is false for a repeat: with approve, reject, approve the third action fails
    // the request.
    if (!StableCapabilityErrorCode(a) || !seen.insert(a).second) return false;
  }
  for (const auto& p : r.preview_refs) {
    if (!ValidArtifactRef(p)) return false;
  }
  return true;
}

bool ValidCheckpointReceipt(const CapabilityCheckpointReceipt& c) {
  return c.schema == kCheckpointReceiptSchema && CanonicalBoundedIdentity(c.checkpoint_id) &&
         CanonicalBoundedIdentity(c.node_id) && c.trigger == "after_success" && c.behavior == "return" &&
         c.payload && SizeAtMost(c.payload, kMaxCapabilityMapBytes);
}

bool ValidContinuation(const CapabilityInteractionContinuation& c) {
  return ValidContractIdentity(c.contract_identity) &&
         CanonicalBoundedIdentity(c.remote_pause_ref.harness_pause_token) &&
         c.remote_pause_ref.paused_attempt_revision >= 1 &&
         c.authority.authority_kind == "interactive_user" &&
         CanonicalBoundedIdentity(c.authority.authority_ref) && c.authority.authority_revision >= 1 &&
         ValidCompletedAt(c.authority.completed_at) && c.response &&
         SizeAtMost(c.response, kMaxCapabilityMapBytes);
}

bool OptionalIdentity(std::string_view value) { return value.empty() || CanonicalBoundedIdentity(value); }

}  // namespace

// Comparing the value with its trimmed form rejects outer white space but keeps inner spaces: "a
// b" passes, "a " fails. The limit counts bytes, so 256 two-byte characters fill it.
bool CanonicalBoundedIdentity(std::string_view value) {
  return !value.empty() && value.size() <= kMaxCapabilityIdentityBytes && base::TrimSpace(value) == value;
}

bool CanonicalBoundedRevision(std::string_view value) {
  return CanonicalBoundedIdentity(value) && base::ToLowerASCII(value) != "latest";
}

// Also used for interaction kinds and allowed actions. The piece is built with an explicit length
// because a string_view need not end in a null character.
bool StableCapabilityErrorCode(std::string_view value) {
  return re2::RE2::FullMatch(re2::StringPiece(value.data(), value.size()), StableCodePattern());
}

base::Status ValidateCoreCloudCapabilityInvocation(const CoreCloudCapabilityInvocation& inv) {
  if (inv.schema != kCapabilityInvocationSchema) return Fail(kInvocationSchemaInvalid);
  if (inv.prepared_start_ref && (!CanonicalBoundedIdentity(inv.prepared_start_ref->prepare_id) ||
                                 !CanonicalBoundedIdentity(inv.prepared_start_ref->start_request_id))) {
    return Fail(kPreparedStartRefInvalid);
  }
  const auto& id = inv.runtime_identity;
  if (!CanonicalBoundedIdentity(id.workflow_instance_id) || !CanonicalBoundedIdentity(id.node_run_id) ||
      !CanonicalBoundedIdentity(id.workflow_node_id) || id.attempt < 1 ||
      !CanonicalBoundedIdentity(id.invocation_id) || !CanonicalBoundedIdentity(id.idempotency_key)) {
    return Fail(kInvocationIdentityInvalid);
  }
  // For business_input only presence is tested here; its size is tested further down, so a missing
  // map and an oversized one give different codes.
  const auto& req = inv.requested_capability;
  if (!CanonicalBoundedIdentity(req.application_id) || !CanonicalBoundedIdentity(req.workflow_id) ||
      !CanonicalBoundedIdentity(req.capability_code) || !CanonicalBoundedIdentity(req.operation_code) ||
      !req.business_input) {
    return Fail(kCapabilityRequestInvalid);
  }
  const auto& closure = inv.application_design_closure_ref;
  // Runs first and hands back its own status unchanged, so the code returned here may be one that
  // the other validator chose.
  if (auto st = application::ValidateApplicationDesignClosureRef(closure); !st) return st;
  // Stricter than the closure check: the lifecycle state is compared as written.
  if (!CanonicalBoundedIdentity(closure.application_id) || !CanonicalBoundedIdentity(closure.object_id) ||
      !CanonicalBoundedRevision(closure.revision_or_version) || closure.lifecycle_state != "published") {
    return Fail(kClosureRefNoncanonical);
  }
  // The requested application_id is the anchor: closure, project, deployment policy and preference
  // scopes must all repeat it, so one invocation cannot mix applications.
  if (closure.application_id != req.application_id) return Fail(kClosureScopeMismatch);
  const auto& project = inv.harness_project;
  if (project.tenant_id < 0 || !CanonicalBoundedIdentity(project.project_id) ||
      project.application_id != req.application_id) {
    return Fail(kHarnessProjectInvalid);
  }
  const auto& policy = inv.workflow_node_execution_policy;
  const auto& deployment = policy.deployment_policy_ref;
  if (policy.schema != kNodeExecutionPolicySchema || policy.target_class != "remote" ||
      deployment.application_id != req.application_id ||
      !CanonicalBoundedIdentity(deployment.application_id) ||
      !CanonicalBoundedIdentity(deployment.profile_id) ||
      !CanonicalBoundedRevision(deployment.revision_or_version)) {
    return Fail(kNodeExecutionPolicyInvalid);
  }
  if (!SizeAtMost(req.business_input, kMaxCapabilityMapBytes)) return Fail(kBusinessInputInvalid);
  // An entry must carry the request's own scope before it reaches this set, so all keys that
  // arrive are equal. The first is inserted; a second well-formed entry finds its key taken and
  // returns the duplicate code.
  std::set<std::tuple<std::string, std::string, std::string>> scopes;
  for (const auto& p : inv.domain_operation_preferences) {
    const auto& s = p.scope;
    if (s.application_id != req.application_id || s.capability_code != req.capability_code ||
        s.operation_code != req.operation_code || !CanonicalBoundedIdentity(s.application_id) ||
        !CanonicalBoundedIdentity(s.capability_code) || !CanonicalBoundedIdentity(s.operation_code) ||
        p.values.empty()) {
      return Fail(kDomainPreferenceInvalid);
    }
    if (!scopes.emplace(s.application_id, s.capability_code, s.operation_code).second) {
      return Fail(kDomainPreferenceScopeDuplicate);
    }
    if (!SizeAtMost(p.values, kMaxCapabilitySmallMapBytes)) return Fail(kDomainPreferenceInvalid);
  }
  if (inv.interaction_continuation && !ValidContinuation(*inv.interaction_continuation)) {
    return Fail(kContinuationInvalid);
  }
  return {};
}

base::Status ValidateCoreCloudCapabilityResultEnvelope(const CoreCloudCapabilityResultEnvelope& env) {
  const auto& d = env.data;
  if (env.schema != kCapabilityResultSchema || !CanonicalBoundedIdentity(d.invocation_id))
    return Fail(kResultInvalid);

  const std::string& status = d.execution_status;
  // The outer code and msg must agree with the inner result. For example, code 0 with msg
  // "completed" fits status completed, while status failed needs a code such as 502 and a msg
  // equal to error.code.
  const bool success = env.code == 0 && env.msg == status;
  const bool failure = env.code >= 400 && env.code <= 599 && d.error && env.msg == d.error->code;
  // An unknown status sets neither flag, gets past the mismatch test and is rejected by the last
  // branch below, once receipt, artifacts and error have been checked.
  const bool wants_success = status == "completed" || status == "waiting_external" ||
                             status == "interaction_required" || status == "checkpoint_returned";
  const bool wants_failure = status == "failed" || status == "cancelled";
  if ((wants_success && !success) || (wants_failure && !failure)) return Fail(kEnvelopeStatusMismatch);

  const auto& r = d.execution_receipt;
  for (const std::string* f : {&r.provider_ref, &r.provider_type, &r.execution_target_ref, &r.target_kind,
                               &r.adapter_ref, &r.dispatch_id, &r.harness_task_id, &r.worker_task_id,
                               &r.external_task_id, &r.desktop_run_id, &r.audit_correlation_id}) {
    if (!OptionalIdentity(*f)) return Fail(kReceiptInvalid);
  }
  int route_fields = 0;
  for (const std::string* f :
       {&r.provider_ref, &r.provider_type, &r.execution_target_ref, &r.target_kind, &r.adapter_ref}) {
    route_fields += f->empty() ? 0 : 1;
  }
  // The route is all or nothing: 0 or 5 filled fields pass, while 3 would leave it half resolved
  // and fail.
  if (route_fields != 0 && route_fields != 5) return Fail(kReceiptInvalid);
  const bool route = route_fields == 5;
  // One reference is enough. audit_correlation_id is left out, so it cannot stand in for a task.
  const bool task = !r.dispatch_id.empty() || !r.harness_task_id.empty() || !r.worker_task_id.empty() ||
                    !r.external_task_id.empty() || !r.desktop_run_id.empty();

  for (const auto& a : d.artifact_refs) {
    if (!ValidArtifactRef(a)) return Fail(kArtifactInvalid);
  }
  // Runs whatever the status is, so a malformed error is reported as such before the branches
  // below decide whether an error is allowed at all.
  if (d.error) {
    const auto& e = *d.error;
    if (!StableCapabilityErrorCode(e.code) ||
        (!e.message.empty() &&
         (base::TrimSpace(e.message) != e.message || e.message.size() > kMaxCapabilityErrorMessageBytes)) ||
        !SizeAtMost(e.repair_metadata, kMaxCapabilitySmallMapBytes)) {
      return Fail(kCapabilityErrorInvalid);
    }
  }

  const bool out = d.business_output.has_value(), ask = d.interaction_request.has_value(),
             checkpoint = d.checkpoint_receipt.has_value(), err = d.error.has_value();
  if (status == "completed") {
    if (!out || ask || checkpoint || err || !route) return Fail(kBusinessOutputRequired);
  } else if (status == "waiting_external") {
    if (out || ask || checkpoint || err || !route || !task) return Fail(kWaitingReceiptRequired);
  } else if (status == "interaction_required") {
    // The order matters: !ask stops the chain before the optional is dereferenced. The checkpoint
    // branch relies on the same order.
    if (out || !ask || checkpoint || err || !route || !task ||
        !ValidInteractionRequest(*d.interaction_request)) {
      return Fail(kInteractionInvalid);
    }
  } else if (status == "checkpoint_returned") {
    if (out || ask || !checkpoint || err || !route || !task ||
        !ValidCheckpointReceipt(*d.checkpoint_receipt)) {
      return Fail(kCheckpointInvalid);
    }
  } else if (wants_failure) {
    // No route or task is asked for, so a run that failed before it was routed can still be
    // reported.
    if (out || ask || checkpoint || !err) return Fail(kCapabilityErrorInvalid);
  } else {
    return Fail(kExecutionStatusInvalid);
  }
  return {};
}

base::Result<CoreCloudCapabilityResultEnvelope> DecodeCoreCloudCapabilityResultEnvelope(
    std::string_view body) {
  // Tested before parsing, so an oversized body costs no decoding work.
  if (body.empty() || body.size() > kMaxCapabilityResultBytes) return Fail(kResultSizeInvalid);
  CoreCloudCapabilityResultEnvelope env;
  // The decoder's reason is not part of the contract's answer.
  if (!json::DecodeStrictContract(body, env)) return Fail(kResultJsonInvalid);
  if (auto st = ValidateCoreCloudCapabilityResultEnvelope(env); !st) return std::unexpected(st.error());
  return env;
}

}  // namespace workflow
