// The deployment policy snapshot and the local projection of a deployment profile. The
// snapshot deep-copies the profile's targets, providers, routes and selection policies,
// with sensitive provider configuration removed, and its hash stamps every projection.
// The projection keeps only routes whose first candidate is an enabled local process on
// an enabled local target: what this desktop may run.
//   auto local = application::ProjectForVeskCore(profile);   // metadata.provider_policy_hash = "sha256:..."
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "application/deployment_profile.h"
#include "base/error.h"

namespace application {

inline constexpr std::string_view kDeploymentPolicySnapshotSchema = "tessiva.deployment_policy_snapshot.v1";
inline constexpr std::string_view kLocalExecutionProjection = "veskcore.local_execution.v1";

struct DeploymentPolicySnapshotDocument {
  std::string schema;
  std::string profile_id;
  std::string application_id;
  std::string enterprise_code;
  std::string instance_code;
  ProfileList<ExecutionTarget> execution_targets;
  ProfileList<Provider> providers;
  ProfileList<RoutingPolicy> routing_policies;
  ProfileList<AdminProviderSelectionPolicy> provider_selection_policies;
  static constexpr auto JsonFields() {
    namespace dpj = base::json;
    using R = DeploymentPolicySnapshotDocument;
    return dpj::Fields(
        dpj::Field("schema", &R::schema), dpj::Field("profile_id", &R::profile_id),
        dpj::Field("application_id", &R::application_id), dpj::Field("enterprise_code", &R::enterprise_code),
        dpj::Field("instance_code", &R::instance_code, dpj::kOmitEmpty),
        dpj::Field("execution_targets", &R::execution_targets), dpj::Field("providers", &R::providers),
        dpj::Field("routing_policies", &R::routing_policies),
        dpj::Field("provider_selection_policies", &R::provider_selection_policies, dpj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(DeploymentPolicySnapshotDocument);

struct DeploymentPolicySnapshot {
  DeploymentPolicySnapshotDocument document;
  std::string hash;  // "sha256:" + 64 lower-case hex digits of the document's record JSON
};

// True when the key, trimmed and lower-cased, contains "secret", "token", "password",
// "credential", "api_key", "apikey", "endpoint", "base_url" or "private_key".
bool sensitiveConfigurationKey(std::string_view key);
// The configuration without sensitive keys at any object depth (lists are kept whole);
// nullopt when nothing is left.
std::optional<base::json::Object> redactConfiguration(const base::json::Object& config);

[[nodiscard]] base::Result<DeploymentPolicySnapshot> SnapshotDeploymentPolicy(
    const DeploymentProfile& profile);
[[nodiscard]] base::Result<DeploymentProfile> ProjectForVeskCore(const DeploymentProfile& profile);

}  // namespace application
