/*
 * Turns one capability requirement into a record of the provider and execution target that will
 * run it. The path first checks the requirement, its single route, the scope of both policies and
 * the authority, then gathers the route candidates whose conditions fit into a set of authorised
 * references, from which a selector picks. The picked reference is looked up in the profile and
 * passes capability, deployment, enabled, locality and readiness checks; the first failure ends
 * the run with its code. No state is kept between calls: the functions share a constant key list
 * and take the rest from their arguments.
 */
#include "application/provider_binding.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "application/route_resolution.h"
#include "base/text.h"

namespace application {

namespace json = base::json;

namespace {

// Entries must be lower case and without outer spaces, because the lookup trims and lower-cases
// each key first; an entry such as "Model" would never match.
const std::unordered_set<std::string_view> kForbiddenBindingFields = {"adapter",
                                                                      "adapter_ref",
                                                                      "binder",
                                                                      "binder_ref",
                                                                      "credential",
                                                                      "credential_ref",
                                                                      "endpoint",
                                                                      "execution_target",
                                                                      "execution_target_id",
                                                                      "execution_target_ref",
                                                                      "frame_count",
                                                                      "height",
                                                                      "model",
                                                                      "model_ref",
                                                                      "native_parameters",
                                                                      "provider",
                                                                      "provider_id",
                                                                      "provider_ref",
                                                                      "provider_type",
                                                                      "secret",
                                                                      "secret_ref",
                                                                      "width"};

// Builds an error with the binding flag true. The cause travels beside the code and never replaces
// it, so callers can compare codes exactly.
std::unexpected<ProviderBindingError> BindingFail(std::string code,
                                                  std::optional<base::Error> cause = std::nullopt,
                                                  std::vector<std::string> missing = {}) {
  return std::unexpected(ProviderBindingError{std::move(code), true, std::move(missing), std::move(cause)});
}

// Same error type with the flag false and neither cause nor missing list, used where the request,
// a policy or an observation does not fit together.
std::unexpected<ProviderBindingError> PlainFail(std::string code) {
  return std::unexpected(ProviderBindingError{std::move(code), false, {}, std::nullopt});
}

// The last item that matches and how many do: a profile must name each item once.
template <class T, class Match>
std::pair<const T*, int> Matching(const std::vector<T>& items, Match match) {
  // Points into the caller's vector, so the list must outlive the result. It is null exactly when
  // the count is 0; check the count before dereferencing.
  const T* found = nullptr;
  int count = 0;
  for (const auto& item : items) {
    if (match(item)) {
      found = &item;
      ++count;
    }
  }
  return {found, count};
}

// Used for comparing only; the text stored in results is not normalised this way.
std::string Norm(std::string_view v) { return base::FoldCase(base::TrimSpace(v)); }

// Finds the one routing policy for a code. None means not configured; two or more, a non-blank
// fallback or an empty candidate list count as ambiguous, since each leaves no single set of
// candidates to choose from.
BindingResult<const RoutingPolicy*> uniqueCapabilityRoute(const DeploymentProfile& profile,
                                                          const std::string& code) {
  const auto [found, count] = Matching(Items(profile.routing_policies),
                                       [&](const RoutingPolicy& r) { return r.capability_code == code; });
  if (count == 0) return BindingFail("selected_provider_not_configured");
  // The count test comes first; past it exactly one route matched, so found describes the whole
  // match.
  if (count > 1 || !base::IsBlank(found->fallback) || Items(found->candidates).empty()) {
    return BindingFail("provider_binding_ambiguous");
  }
  return found;
}

// Checks that the target fits the resolving authority. With core_local both the target kind
// "local" and the provider type "local_process" are needed. Otherwise a "local" target is refused,
// and "shared_gpu" passes only with allow_shared. Kinds are normalised, so " Local " counts as
// "local".
BindingResult<void> validateResolutionBoundary(std::string_view authority, const ExecutionTarget& target,
                                               const Provider& provider, bool allow_shared) {
  std::string kind = Norm(target.kind);
  if (authority == kAuthorityCoreLocal) {
    if (kind != "local" || Norm(provider.provider_type) != "local_process") {
      return PlainFail("local_provider_policy_projection_invalid");
    }
    return {};
  }
  // Reached for any authority other than core_local; the resolver has by then limited that to
  // cloud_remote.
  if (kind == "local") return PlainFail("local_provider_policy_projection_invalid");
  if (kind == "shared_gpu" && !allow_shared) return BindingFail("selected_provider_unauthorized");
  return {};
}

}  // namespace

// Walks depth first and tests a key before descending into its value. {"limits":[{" Width ":1}]}
// goes object, array, object and returns "width", the normalised key and not the written one.
// Scalars end the recursion with "".
std::string forbiddenProviderBindingField(const json::Value& value) {
  if (const json::Object* o = value.IfObject()) {
    for (const auto& m : *o) {
      std::string key = base::ToLowerASCII(base::TrimSpace(m.key));
      if (kForbiddenBindingFields.contains(key)) return key;
      if (std::string inner = forbiddenProviderBindingField(m.value); !inner.empty()) return inner;
    }
  } else if (const json::Array* a = value.IfArray()) {
    for (const auto& e : *a)
      if (std::string inner = forbiddenProviderBindingField(e); !inner.empty()) return inner;
  }
  return {};
}

// Accepts a requirement only when it has a code and an operation, is marked required, and its
// constraints name no provider detail at any depth. That keeps the choice of provider with the
// route and the policies.
base::Status ValidateCapabilityRequirement(const CapabilityRequirement& r) {
  if (base::IsBlank(r.code) || base::IsBlank(r.operation) || !r.required) {
    return base::Fail("capability_requirement_identity_invalid");
  }
  if (std::string key = forbiddenProviderBindingField(json::Value(r.constraints)); !key.empty()) {
    // The offending key becomes part of the code, as in
    // "capability_requirement_provider_field_forbidden:model", so match this one by prefix.
    return base::Fail("capability_requirement_provider_field_forbidden:" + key);
  }
  return {};
}

// An absent reference and a blank one both give "", which the resolver treats as not configured.
std::string providerParameterMappingContractRef(const Provider& provider) {
  const std::string* v = provider.config.FindString("parameter_mapping_contract_ref");
  return v ? base::TrimSpace(*v) : std::string();
}

// Works on a copy, so the caller's input keeps its own "model" value; with an empty model_ref that
// value also stays in the output.
json::Object BindProviderInvocation(const json::Object& input, const Provider& provider) {
  json::Object out = input;
  if (!provider.model_ref.empty()) out.Set("model", json::Value(provider.model_ref));
  return out;
}

// A user selection decides the outcome alone: if it is out of scope or not authorised the call
// fails and does not fall back to the admin default. The authorised set holds trimmed references,
// hence the trimming before each lookup.
BindingResult<ProviderSelection> selectProviderRef(const ProviderBindingRequest& rq,
                                                   const std::set<std::string>& authorised) {
  if (rq.UserSelection) {
    const auto& u = *rq.UserSelection;
    if (u.capability_code != rq.Requirement.code) return PlainFail("provider_selection_scope_invalid");
    // An empty operation code leaves the selection open to any operation of the capability.
    if (!u.operation_code.empty() && u.operation_code != rq.Requirement.operation) {
      return PlainFail("provider_selection_scope_invalid");
    }
    std::string ref = base::TrimSpace(u.provider_ref);
    if (rq.AdminPolicy.allow_user_selection && authorised.contains(ref)) {
      return ProviderSelection{ref, "user_explicit_selection"};
    }
    return BindingFail("selected_provider_unauthorized");
  }
  // Without a user selection the interaction policy decides; an action other than the two known
  // ones is an error, not a silent default.
  const std::string& action = rq.InteractionPolicy.missing_selection_action;
  if (action == "require_user_selection") return BindingFail("provider_selection_required");
  if (action == "use_admin_default") {
    std::string def = base::TrimSpace(rq.AdminPolicy.default_provider_ref);
    if (def.empty()) return BindingFail("selected_provider_not_configured");
    if (authorised.contains(def)) return ProviderSelection{def, "admin_default_authorized_by_fde_policy"};
    return BindingFail("selected_provider_unauthorized");
  }
  return PlainFail("provider_binding_interaction_policy_invalid");
}

// The order of checks decides which code is reported when several things are wrong. Readiness is
// observed late, so the observer is called only for a provider that passed the earlier checks.
BindingResult<ExecutionBindingResolution> resolveProviderBinding(const ProviderSelector& select,
                                                                 const ProviderBindingRequest& rq) {
  const CapabilityRequirement& need = rq.Requirement;
  if (auto st = ValidateCapabilityRequirement(need); !st) return PlainFail(st.error().text());
  auto route = uniqueCapabilityRoute(rq.Profile, need.code);
  if (!route) return std::unexpected(route.error());
  if (base::IsBlank(rq.RequirementID) || base::IsBlank(rq.BusinessActionRef)) {
    return PlainFail("capability_requirement_instance_identity_invalid");
  }
  // Both policies must be for this capability, and the admin policy needs a decision reference
  // because it is copied into the result. An empty operation code in the interaction policy covers
  // any operation.
  if (rq.AdminPolicy.capability_code != need.code || rq.InteractionPolicy.capability_code != need.code ||
      base::IsBlank(rq.AdminPolicy.policy_decision_ref) ||
      (!rq.InteractionPolicy.operation_code.empty() &&
       rq.InteractionPolicy.operation_code != need.operation)) {
    return PlainFail("provider_binding_policy_scope_invalid");
  }
  if (rq.ResolutionAuthority != kAuthorityCoreLocal && rq.ResolutionAuthority != kAuthorityCloudRemote) {
    return PlainFail("provider_binding_resolution_authority_invalid");
  }
  // Values are matched by position, so a change to the member order of ResolutionRequest must be
  // carried over here.
  ResolutionRequest ctx_rq{need.code,         need.operation, need.privacy_class,
                           need.quality_tier, false,          need.constraints};
  json::Object context = resolutionContext(ctx_rq);
  std::set<std::string> authorised;
  for (const auto& c : Items((*route)->candidates)) {
    if (!routeConditionsMatch(c.conditions, context)) continue;
    std::string ref = base::TrimSpace(c.provider_ref);
    // Only candidates whose conditions fit reach this test. If "p1" and " p1 " both fit, the
    // second insert fails and the route is ambiguous.
    if (ref.empty() || !authorised.insert(ref).second) return BindingFail("provider_binding_ambiguous");
  }
  // Testing select first turns an empty std::function into an error code; calling it would throw.
  auto chosen = select ? select(rq, authorised) : PlainFail("provider_binding_interaction_policy_invalid");
  if (!chosen) return std::unexpected(chosen.error());
  // The selector is supplied by the caller, so its answer is checked again: it cannot bind a
  // provider outside the set, and it must return the trimmed form.
  if (!authorised.contains(chosen->provider_ref)) return BindingFail("selected_provider_unauthorized");
  const auto [provider, providers] = Matching(
      Items(rq.Profile.providers), [&](const Provider& p) { return p.provider_id == chosen->provider_ref; });
  if (providers == 0) return BindingFail("selected_provider_not_configured");
  if (providers > 1) return BindingFail("provider_binding_ambiguous");
  const auto& codes = Items(provider->capability_codes);
  if (std::find(codes.begin(), codes.end(), need.code) == codes.end()) {
    return BindingFail("selected_provider_capability_unsupported");
  }
  const auto [target, targets] = Matching(Items(rq.Profile.execution_targets), [&](const ExecutionTarget& t) {
    return t.target_id == provider->execution_target_ref;
  });
  if (targets == 0) return BindingFail("selected_provider_not_configured");
  if (targets > 1) return BindingFail("provider_binding_ambiguous");
  // Validates the whole profile after the lookups, so a provider that is absent, duplicated or
  // lacks the capability gets its own code before a general profile error.
  if (auto st = ValidateDeployment(nullptr, rq.Profile); !st) {
    return BindingFail("selected_provider_not_configured", st.error());
  }
  if (!provider->enabled || !target->enabled) return BindingFail("selected_provider_unavailable");
  if (auto st = validateResolutionBoundary(rq.ResolutionAuthority, *target, *provider, rq.AllowSharedCompute);
      !st) {
    return std::unexpected(st.error());
  }
  // This matcher is optional; without it the capability code listed by the provider is enough.
  if (rq.CapabilityMatcher) {
    if (auto st = rq.CapabilityMatcher(need, *provider); !st) {
      return BindingFail("selected_provider_capability_unsupported", st.error());
    }
  }
  if (!rq.ObserveReadiness) {
    return BindingFail("selected_provider_dependency_not_ready", base::Error("readiness_observer_required"));
  }
  auto obs = rq.ObserveReadiness(*target, *provider, need);
  if (!obs) return BindingFail("selected_provider_unavailable", obs.error());
  // The observation must name this very provider, target and capability, so a result for another
  // pair cannot count as readiness.
  if (obs->provider_ref != provider->provider_id || obs->execution_target_ref != target->target_id ||
      obs->capability_code != need.code || base::IsBlank(obs->observation_ref)) {
    return PlainFail("provider_readiness_observation_identity_invalid");
  }
  // Compared exactly, so "Ready" does not pass. The missing names are sorted to give the same list
  // whatever order the observer used: {"b","a"} becomes {"a","b"}.
  if (obs->status != "ready") {
    std::vector<std::string> missing = obs->missing_dependencies;
    std::sort(missing.begin(), missing.end());
    return BindingFail("selected_provider_dependency_not_ready", std::nullopt, std::move(missing));
  }
  if (base::IsBlank(provider->adapter_ref)) {
    return BindingFail("selected_provider_not_configured", base::Error("provider_binder_required"));
  }
  std::string mapping = providerParameterMappingContractRef(*provider);
  if (mapping.empty()) {
    return BindingFail("selected_provider_not_configured",
                       base::Error("provider_parameter_mapping_contract_required"));
  }
  ExecutionBindingResolution out;
  out.schema = std::string(kExecutionBindingResolutionSchema);
  out.requirement_id = rq.RequirementID;
  out.capability_code = need.code;
  out.business_action_ref = rq.BusinessActionRef;
  out.provider_ref = provider->provider_id;
  out.execution_target_ref = target->target_id;
  // Kept as written in the profile, not in the normalised form used by the boundary check.
  out.execution_target_kind = target->kind;
  out.binder_ref = base::TrimSpace(provider->adapter_ref);
  out.parameter_mapping_contract_ref = std::move(mapping);
  out.resolution_authority = rq.ResolutionAuthority;
  out.policy_decision_ref = rq.AdminPolicy.policy_decision_ref;
  out.selection_reason = chosen->reason;
  // The literal is accurate because any other status has already returned.
  out.readiness_status = "ready";
  out.readiness_observation_ref = obs->observation_ref;
  return out;
}

// Fixes the selection step to selectProviderRef; resolveProviderBinding takes another one with the
// same checks around it.
BindingResult<ExecutionBindingResolution> ResolveProviderBinding(const ProviderBindingRequest& request) {
  return resolveProviderBinding(selectProviderRef, request);
}

}  // namespace application
