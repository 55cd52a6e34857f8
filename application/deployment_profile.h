// Deployment profiles: for one application of one enterprise, the execution targets, the
// providers on them, one routing policy per capability and the administrator's provider
// selection policies. ValidateDeployment checks a profile before anything uses it; route
// resolution, provider binding and the local projection work on validated profiles.
//   auto p = base::json::Decode<application::DeploymentProfile>(body);
//   if (auto st = application::ValidateDeployment(nullptr, *p); !st) return st;  // "provider_invalid:p1"
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/providercontract/contract.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace application {

// A projection copies this string from its source profile, while a snapshot document carries
// kDeploymentPolicySnapshotSchema, so the two kinds of JSON can be told apart.
inline constexpr std::string_view kDeploymentProfileSchema = "tessiva.application_deployment_profile.v1";

// A list that tells absent (written null) from empty (written []).
template <class T>
using ProfileList = std::optional<std::vector<T>>;
using StringMap = std::map<std::string, std::string>;

// Every field has kOmitEmpty, so an interval or timeout of 0 is left out when written and cannot
// be told from one that was never set.
struct HealthCheck {
  std::string path;
  int64_t interval_seconds = 0;
  int64_t timeout_seconds = 0;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = HealthCheck;
    return dpj::Fields(dpj::Field("path", &R::path, dpj::kOmitEmpty),
                       dpj::Field("interval_seconds", &R::interval_seconds, dpj::kOmitEmpty),
                       dpj::Field("timeout_seconds", &R::timeout_seconds, dpj::kOmitEmpty));
  }
};
// The matching BASE_JSON_RECORD_CODEC_DEFINE stands in deployment_profile_json.cpp; a new record
// needs a line in both places.
BASE_JSON_RECORD_CODEC(HealthCheck);

// Providers point here by target_id through execution_target_ref. The projection compares the ids
// exactly, so case and white space count.
struct ExecutionTarget {
  std::string target_id;
  // The projection trims this and ignores case, so " Local " counts as "local"; a target of
  // another kind drops the routes that lead to it.
  std::string kind;
  std::string endpoint;
  std::string region;
  std::string resource_profile;
  // Starts false, so a target built in code stays out of the local projection until this is set.
  // It is written even when false.
  bool enabled = false;
  StringMap labels;
  // Has no kOmitEmpty, so the member is written even for a target without a check.
  HealthCheck health_check;
  // A member missing from this list does not reach the JSON. The snapshot copies targets through
  // that JSON, so such a member would vanish from the snapshot and a change to it would not change
  // the hash.
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = ExecutionTarget;
    return dpj::Fields(dpj::Field("target_id", &R::target_id), dpj::Field("kind", &R::kind),
                       dpj::Field("endpoint", &R::endpoint, dpj::kOmitEmpty),
                       dpj::Field("region", &R::region, dpj::kOmitEmpty),
                       dpj::Field("resource_profile", &R::resource_profile, dpj::kOmitEmpty),
                       dpj::Field("enabled", &R::enabled), dpj::Field("labels", &R::labels, dpj::kOmitEmpty),
                       dpj::Field("health_check", &R::health_check));
  }
};
BASE_JSON_RECORD_CODEC(ExecutionTarget);

// The middle link of a route: a candidate names provider_id, and execution_target_ref names the
// target. Both this record and its target must be enabled for the projection to keep the route.
struct Provider {
  std::optional<providercontract::Contract> contract;
  std::string provider_id;
  // The projection keeps only "local_process", compared after trimming and without regard to case.
  std::string provider_type;
  std::string display_name;
  // Without kOmitEmpty an absent list is written null and an empty one [], so the two states give
  // different snapshot hashes.
  ProfileList<std::string> capability_codes;
  std::string execution_target_ref;
  std::string adapter_ref;
  std::string model_ref;
  std::string invocation_kind;
  // A key into DeploymentProfile::secret_refs. The projection carries over just the entries that
  // its kept providers name; an empty string means that nothing is looked up.
  std::string secret_ref;
  bool enabled = false;
  std::string quality_tier;
  std::string privacy_class;
  std::string cost_class;
  // The snapshot holds a redacted copy and the projection the full one. A change to a sensitive
  // key alone therefore leaves the snapshot hash as it was, while a change to another key alters
  // it.
  base::json::Object config;
  StringMap labels;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = Provider;
    return dpj::Fields(
        dpj::Field("contract", &R::contract, dpj::kOmitEmpty), dpj::Field("provider_id", &R::provider_id),
        dpj::Field("provider_type", &R::provider_type),
        dpj::Field("display_name", &R::display_name, dpj::kOmitEmpty),
        dpj::Field("capability_codes", &R::capability_codes),
        dpj::Field("execution_target_ref", &R::execution_target_ref),
        dpj::Field("adapter_ref", &R::adapter_ref), dpj::Field("model_ref", &R::model_ref, dpj::kOmitEmpty),
        dpj::Field("invocation_kind", &R::invocation_kind, dpj::kOmitEmpty),
        dpj::Field("secret_ref", &R::secret_ref, dpj::kOmitEmpty), dpj::Field("enabled", &R::enabled),
        dpj::Field("quality_tier", &R::quality_tier, dpj::kOmitEmpty),
        dpj::Field("privacy_class", &R::privacy_class, dpj::kOmitEmpty),
        dpj::Field("cost_class", &R::cost_class, dpj::kOmitEmpty),
        dpj::Field("config", &R::config, dpj::kOmitEmpty), dpj::Field("labels", &R::labels, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(Provider);

struct RouteCandidate {
  std::string provider_ref;
  // Not read by the projection, which goes by list order: with priorities 5 and 1 in that order it
  // looks at the candidate with 5.
  int64_t priority = 0;
  base::json::Object conditions;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = RouteCandidate;
    return dpj::Fields(dpj::Field("provider_ref", &R::provider_ref),
                       dpj::Field("priority", &R::priority, dpj::kOmitEmpty),
                       dpj::Field("conditions", &R::conditions, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RouteCandidate);

// The projection does not copy this record whole. It builds a new one with the same
// capability_code, strategy "fixed" and one candidate, so fallback comes out empty and
// allow_harness false.
struct RoutingPolicy {
  std::string capability_code;
  std::string strategy;
  // Order matters, because the projection judges a route by the first element alone. An absent or
  // empty list drops the route there.
  ProfileList<RouteCandidate> candidates;
  std::string fallback;
  bool allow_harness = false;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = RoutingPolicy;
    return dpj::Fields(dpj::Field("capability_code", &R::capability_code),
                       dpj::Field("strategy", &R::strategy), dpj::Field("candidates", &R::candidates),
                       dpj::Field("fallback", &R::fallback, dpj::kOmitEmpty),
                       dpj::Field("allow_harness", &R::allow_harness, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(RoutingPolicy);

// Permits one provider for one operation; two providers for the same operation take two entries.
struct TechnicalSelectionAllowedChoice {
  std::string operation_code;
  std::string provider_ref;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = TechnicalSelectionAllowedChoice;
    return dpj::Fields(dpj::Field("operation_code", &R::operation_code),
                       dpj::Field("provider_ref", &R::provider_ref));
  }
};
BASE_JSON_RECORD_CODEC(TechnicalSelectionAllowedChoice);

struct DelegatedProviderSelectionPolicy {
  bool enabled = false;
  // Keeps absent and empty apart, as null and [], whatever the value of enabled.
  ProfileList<TechnicalSelectionAllowedChoice> allowed_choices;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = DelegatedProviderSelectionPolicy;
    return dpj::Fields(dpj::Field("enabled", &R::enabled),
                       dpj::Field("allowed_choices", &R::allowed_choices));
  }
};
BASE_JSON_RECORD_CODEC(DelegatedProviderSelectionPolicy);

struct AdminProviderSelectionPolicy {
  // Matched exactly against the capability_code of a kept route; policies for other capabilities
  // do not enter the projection.
  std::string capability_code;
  std::string default_provider_ref;
  bool allow_user_selection = false;
  std::string policy_decision_ref;
  // Left out of the JSON when unset, while a present policy with enabled false is still written,
  // so "not configured" and "switched off" stay distinct.
  std::optional<DelegatedProviderSelectionPolicy> delegated_selection;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = AdminProviderSelectionPolicy;
    return dpj::Fields(dpj::Field("capability_code", &R::capability_code),
                       dpj::Field("default_provider_ref", &R::default_provider_ref, dpj::kOmitEmpty),
                       dpj::Field("allow_user_selection", &R::allow_user_selection, dpj::kOmitEmpty),
                       dpj::Field("policy_decision_ref", &R::policy_decision_ref),
                       dpj::Field("delegated_selection", &R::delegated_selection, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(AdminProviderSelectionPolicy);

// The lists are flat and joined by string ids. A routing policy whose first candidate has
// provider_ref "p1" leads to the provider with provider_id "p1", and that provider's
// execution_target_ref "t1" leads to the target with target_id "t1". Renaming an id means changing
// each reference to it as well.
struct DeploymentProfile {
  std::string schema;
  std::string profile_id;
  std::string application_id;
  std::string enterprise_code;
  std::string instance_code;
  ProfileList<ExecutionTarget> execution_targets;
  ProfileList<Provider> providers;
  ProfileList<RoutingPolicy> routing_policies;
  // The projection leaves this unset, not empty, when no policy matches a kept route.
  ProfileList<AdminProviderSelectionPolicy> provider_selection_policies;
  // Not part of the snapshot document, so changing an entry does not change the snapshot hash.
  StringMap secret_refs;
  // Neither the snapshot nor the projection carries this member.
  base::json::Object configuration;
  // The projection starts with empty metadata and writes its own three keys; entries of the source
  // profile are not carried over.
  base::json::Object metadata;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = DeploymentProfile;
    return dpj::Fields(
        dpj::Field("schema", &R::schema), dpj::Field("profile_id", &R::profile_id),
        dpj::Field("application_id", &R::application_id), dpj::Field("enterprise_code", &R::enterprise_code),
        dpj::Field("instance_code", &R::instance_code, dpj::kOmitEmpty),
        dpj::Field("execution_targets", &R::execution_targets), dpj::Field("providers", &R::providers),
        dpj::Field("routing_policies", &R::routing_policies),
        dpj::Field("provider_selection_policies", &R::provider_selection_policies, dpj::kOmitEmpty),
        dpj::Field("secret_refs", &R::secret_refs, dpj::kOmitEmpty),
        dpj::Field("configuration", &R::configuration, dpj::kOmitEmpty),
        dpj::Field("metadata", &R::metadata, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(DeploymentProfile);

// What an application needs of a capability.
struct CapabilityRequirement {
  std::string code;
  std::string operation;
  bool required = false;
  std::string quality_tier;
  // A plain vector, unlike ProfileList, so it has no separate absent state.
  std::vector<std::string> input_modalities;
  std::vector<std::string> output_modalities;
  std::string privacy_class;
  // A value of 0 is left out when written, so it reads the same as no limit given.
  int64_t max_latency_seconds = 0;
  base::json::Object constraints;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = CapabilityRequirement;
    return dpj::Fields(dpj::Field("code", &R::code), dpj::Field("operation", &R::operation),
                       dpj::Field("required", &R::required),
                       dpj::Field("quality_tier", &R::quality_tier, dpj::kOmitEmpty),
                       dpj::Field("input_modalities", &R::input_modalities, dpj::kOmitEmpty),
                       dpj::Field("output_modalities", &R::output_modalities, dpj::kOmitEmpty),
                       dpj::Field("privacy_class", &R::privacy_class, dpj::kOmitEmpty),
                       dpj::Field("max_latency_seconds", &R::max_latency_seconds, dpj::kOmitEmpty),
                       dpj::Field("constraints", &R::constraints, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityRequirement);

// The two fields of an application manifest that validation reads.
struct Manifest {
  // No codec is declared for Manifest, so callers fill it in code. The snapshot and the projection
  // pass nullptr in its place.
  std::string application_id;
  std::vector<CapabilityRequirement> capability_needs;
};

// The elements of a possibly absent list (none when absent).
template <class T>
const std::vector<T>& Items(const ProfileList<T>& list) {
  // Static, so the returned reference stays valid after the call. When the list is present the
  // reference points into it, so the caller must keep the list alive and must not pass a
  // temporary.
  static const std::vector<T> kNone;
  return list ? *list : kNone;
}

// Not empty, at most 4096 bytes, no white space at either end, none of "*", "?", CR, LF,
// tab and NUL.
bool technicalSelectionID(std::string_view value);

// The first failing rule's code ("provider_invalid:p1", ...); changes nothing.
[[nodiscard]] base::Status ValidateDeployment(const Manifest* manifest, const DeploymentProfile& profile);

}  // namespace application
