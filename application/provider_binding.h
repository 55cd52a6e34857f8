// Provider binding: one capability requirement of a running business action bound to
// exactly one provider on one execution target, under the administrator's selection
// policy, the user's explicit choice and a readiness observation of the chosen provider.
// The authorised providers are the route's candidates whose conditions fit; the selection
// step picks one of them.
//   auto b = application::ResolveProviderBinding(request);
//   if (!b) return b.error().code;   // "selected_provider_dependency_not_ready", ...
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "application/deployment_profile.h"
#include "base/error.h"
#include "base/json/record.h"

namespace application {

inline constexpr std::string_view kExecutionBindingResolutionSchema =
    "tessiva.execution_binding_resolution.v1";
inline constexpr std::string_view kAuthorityCoreLocal = "core_local";
inline constexpr std::string_view kAuthorityCloudRemote = "cloud_remote";

struct FDEProviderInteractionPolicy {
  std::string capability_code;
  std::string operation_code;
  std::string missing_selection_action;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = FDEProviderInteractionPolicy;
    return dpj::Fields(dpj::Field("capability_code", &R::capability_code),
                       dpj::Field("operation_code", &R::operation_code, dpj::kOmitEmpty),
                       dpj::Field("missing_selection_action", &R::missing_selection_action));
  }
};
BASE_JSON_RECORD_CODEC(FDEProviderInteractionPolicy);

struct AuthorizedUserProviderSelection {
  std::string capability_code;
  std::string operation_code;
  std::string provider_ref;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = AuthorizedUserProviderSelection;
    return dpj::Fields(dpj::Field("capability_code", &R::capability_code),
                       dpj::Field("operation_code", &R::operation_code, dpj::kOmitEmpty),
                       dpj::Field("provider_ref", &R::provider_ref));
  }
};
BASE_JSON_RECORD_CODEC(AuthorizedUserProviderSelection);

struct ProviderReadinessObservation {
  std::string provider_ref;
  std::string execution_target_ref;
  std::string capability_code;
  std::string status;
  std::string observation_ref;
  std::vector<std::string> missing_dependencies;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = ProviderReadinessObservation;
    return dpj::Fields(dpj::Field("provider_ref", &R::provider_ref),
                       dpj::Field("execution_target_ref", &R::execution_target_ref),
                       dpj::Field("capability_code", &R::capability_code), dpj::Field("status", &R::status),
                       dpj::Field("observation_ref", &R::observation_ref),
                       dpj::Field("missing_dependencies", &R::missing_dependencies, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ProviderReadinessObservation);

struct ExecutionBindingResolution {
  std::string schema;
  std::string requirement_id;
  std::string capability_code;
  std::string business_action_ref;
  std::string provider_ref;
  std::string execution_target_ref;
  std::string execution_target_kind;
  std::string binder_ref;
  std::string parameter_mapping_contract_ref;
  std::string resolution_authority;
  std::string policy_decision_ref;
  std::string selection_reason;
  std::string readiness_status;
  std::string readiness_observation_ref;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = ExecutionBindingResolution;
    return dpj::Fields(dpj::Field("schema", &R::schema), dpj::Field("requirement_id", &R::requirement_id),
                       dpj::Field("capability_code", &R::capability_code),
                       dpj::Field("business_action_ref", &R::business_action_ref),
                       dpj::Field("provider_ref", &R::provider_ref),
                       dpj::Field("execution_target_ref", &R::execution_target_ref),
                       dpj::Field("execution_target_kind", &R::execution_target_kind),
                       dpj::Field("binder_ref", &R::binder_ref),
                       dpj::Field("parameter_mapping_contract_ref", &R::parameter_mapping_contract_ref),
                       dpj::Field("resolution_authority", &R::resolution_authority),
                       dpj::Field("policy_decision_ref", &R::policy_decision_ref),
                       dpj::Field("selection_reason", &R::selection_reason),
                       dpj::Field("readiness_status", &R::readiness_status),
                       dpj::Field("readiness_observation_ref", &R::readiness_observation_ref));
  }
};
BASE_JSON_RECORD_CODEC(ExecutionBindingResolution);

// A failed binding. Its text is the code alone; a binding error may carry the underlying
// cause (never shown as the text) and, when the provider is not ready, what is missing.
struct ProviderBindingError {
  std::string code;
  // False for the plain errors (identity, scope, authority, observation identity).
  bool binding = true;
  std::vector<std::string> missing_dependencies;
  std::optional<base::Error> cause;
  const std::string& text() const { return code; }
};

template <class T>
using BindingResult = std::expected<T, ProviderBindingError>;

using ProviderCapabilityMatcher = std::function<base::Status(const CapabilityRequirement&, const Provider&)>;
using ProviderReadinessObserver = std::function<base::Result<ProviderReadinessObservation>(
    const ExecutionTarget&, const Provider&, const CapabilityRequirement&)>;

struct ProviderBindingRequest {
  std::string RequirementID;
  std::string BusinessActionRef;
  CapabilityRequirement Requirement;
  DeploymentProfile Profile;
  AdminProviderSelectionPolicy AdminPolicy;
  FDEProviderInteractionPolicy InteractionPolicy;
  std::optional<AuthorizedUserProviderSelection> UserSelection;
  std::string ResolutionAuthority;
  bool AllowSharedCompute = false;
  ProviderCapabilityMatcher CapabilityMatcher;  // optional
  ProviderReadinessObserver ObserveReadiness;   // binding fails without it
};

// The chosen provider reference and why it was chosen.
struct ProviderSelection {
  std::string provider_ref;
  std::string reason;
};
using ProviderSelector = std::function<BindingResult<ProviderSelection>(const ProviderBindingRequest&,
                                                                        const std::set<std::string>&)>;

[[nodiscard]] base::Status ValidateCapabilityRequirement(const CapabilityRequirement& requirement);
// The first forbidden provider-binding key at any depth (trimmed, lower-cased), or "".
std::string forbiddenProviderBindingField(const base::json::Value& value);
// "parameter_mapping_contract_ref" of the provider's config when it is a string, trimmed.
std::string providerParameterMappingContractRef(const Provider& provider);
// The input with "model" set to the provider's model_ref when that is not empty.
base::json::Object BindProviderInvocation(const base::json::Object& input, const Provider& provider);

// The system's selection step: the user's authorised choice, else the admin default
// when the interaction policy allows it.
[[nodiscard]] BindingResult<ProviderSelection> selectProviderRef(const ProviderBindingRequest& request,
                                                                 const std::set<std::string>& authorised);
[[nodiscard]] BindingResult<ExecutionBindingResolution> resolveProviderBinding(
    const ProviderSelector& select, const ProviderBindingRequest& request);
[[nodiscard]] BindingResult<ExecutionBindingResolution> ResolveProviderBinding(
    const ProviderBindingRequest& request);

}  // namespace application
