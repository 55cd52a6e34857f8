// The capability router: this desktop's application deployment profiles and shell
// creation-experience projections, one JSON file per application in two cache directories
// under the runtime directory, synced from VeskCloud as one set (staged, then both
// directories swapped in under one lock), resolved to local execution plans, and bound to
// providers under a projection's policies. A Store is a value holding only the runtime
// directory; every state lives in the files.
//   capabilityrouter::Store store{runtime_dir};
//   auto out = store.Sync(ctx, base_url, "E1", "desk-1", "u1", "gen-3", token);
//   auto plan = store.Resolve({.application_id = "app", .capability_code = "image.generate"}, probe);
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/creation_experience.h"
#include "application/deployment_profile.h"
#include "application/provider_binding.h"
#include "application/route_resolution.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"

namespace veskcore::capabilityrouter {

inline constexpr std::string_view kSyncResultSchema = "veskcore.application_deployment_sync.v1";
inline constexpr std::string_view kExecutionPlanSchema = "veskcore.capability_execution_plan.v1";
inline constexpr std::string_view kDeploymentsDir = "application_deployments";
inline constexpr std::string_view kProjectionsDir = "shell_creation_experiences";
inline constexpr std::string_view kSyncRoute = "/api/v1/vesk/applications/deployments";

inline constexpr std::string_view kErrApplicationIDInvalid = "application_id_invalid";
inline constexpr std::string_view kErrDeploymentNotFound = "application_deployment_not_found";
inline constexpr std::string_view kErrDeploymentInvalidJSON = "application_deployment_invalid_json";
inline constexpr std::string_view kErrProjectionNotFound = "shell_creation_experience_projection_not_found";
inline constexpr std::string_view kErrProjectionInvalidJSON =
    "shell_creation_experience_projection_invalid_json";
inline constexpr std::string_view kErrBaseURLNotConfigured = "veskcloud_base_url_not_configured";
inline constexpr std::string_view kErrSyncBadStatus = "veskcloud_application_sync_bad_status";
inline constexpr std::string_view kErrIdentityRequired = "capability_resolution_identity_required";
inline constexpr std::string_view kErrRouteNotLocal = "capability_route_not_local";
inline constexpr std::string_view kErrLocalPolicyProjectionInvalid =
    "local_provider_policy_projection_invalid";

struct ApplicationSyncError {
  std::string application_id;
  std::string error;
  static constexpr auto JsonFields() {
    namespace crj = base::json;
    using R = ApplicationSyncError;
    return crj::Fields(crj::Field("application_id", &R::application_id), crj::Field("error", &R::error));
  }
};
BASE_JSON_RECORD_CODEC(ApplicationSyncError);

struct SyncResult {
  std::string schema{kSyncResultSchema};
  std::string enterprise_code;
  std::string instance_code;
  std::optional<std::vector<std::string>> applications;
  std::optional<std::vector<application::ShellCreationExperienceProjection>> creation_experience_projections;
  std::string error;
  int64_t http_status = 0;
  std::vector<ApplicationSyncError> application_errors;
  static constexpr auto JsonFields() {
    namespace crj = base::json;
    using R = SyncResult;
    return crj::Fields(crj::Field("schema", &R::schema), crj::Field("enterprise_code", &R::enterprise_code),
                       crj::Field("instance_code", &R::instance_code, crj::kOmitEmpty),
                       crj::Field("applications", &R::applications),
                       crj::Field("creation_experience_projections", &R::creation_experience_projections),
                       crj::Field("error", &R::error, crj::kOmitEmpty),
                       crj::Field("http_status", &R::http_status, crj::kOmitEmpty),
                       crj::Field("application_errors", &R::application_errors, crj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(SyncResult);

// What Sync gives back: the result gathered so far, in every case.
struct SyncOutcome {
  SyncResult result;
  base::Status status;
};

// The body of the capability-resolve route and of the MCP resolve tool.
struct ResolveRequest {
  std::string application_id;
  std::string capability_code;
  std::string operation;
  std::string privacy_class;
  std::string quality_tier;
  base::json::Object context;
  static constexpr auto JsonFields() {
    namespace crj = base::json;
    using R = ResolveRequest;
    return crj::Fields(crj::Field("application_id", &R::application_id),
                       crj::Field("capability_code", &R::capability_code),
                       crj::Field("operation", &R::operation, crj::kOmitEmpty),
                       crj::Field("privacy_class", &R::privacy_class, crj::kOmitEmpty),
                       crj::Field("quality_tier", &R::quality_tier, crj::kOmitEmpty),
                       crj::Field("context", &R::context, crj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ResolveRequest);

struct ExecutionPlan {
  std::string schema{kExecutionPlanSchema};
  std::string application_id;
  std::string capability_code;
  std::string execution_mode{"direct"};
  std::string adapter_ref;
  application::Provider provider;
  application::ExecutionTarget execution_target;
  std::string strategy;
  bool used_fallback = false;
  std::string provider_policy_hash;
  static constexpr auto JsonFields() {
    namespace crj = base::json;
    using R = ExecutionPlan;
    return crj::Fields(
        crj::Field("schema", &R::schema), crj::Field("application_id", &R::application_id),
        crj::Field("capability_code", &R::capability_code), crj::Field("execution_mode", &R::execution_mode),
        crj::Field("adapter_ref", &R::adapter_ref), crj::Field("provider", &R::provider),
        crj::Field("execution_target", &R::execution_target), crj::Field("strategy", &R::strategy),
        crj::Field("used_fallback", &R::used_fallback, crj::kOmitEmpty),
        crj::Field("provider_policy_hash", &R::provider_policy_hash, crj::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(ExecutionPlan);

// In process only.
struct LocalProviderBindingRequest {
  std::string ApplicationID;
  application::ShellCreationExperienceProjectionRef ProjectionRef;
  std::string RequirementID;
  std::string BusinessActionRef;
  application::CapabilityRequirement Requirement;
  application::AdminProviderSelectionPolicy AdminPolicy;
  application::FDEProviderInteractionPolicy InteractionPolicy;
  std::optional<application::AuthorizedUserProviderSelection> UserSelection;
  application::ProviderCapabilityMatcher CapabilityMatcher;
};

struct Store {
  std::string RuntimeDir;

  // The runtime directory (trimmed, ".runtime" when blank) and its data/ directory.
  std::filesystem::path runtimeRoot() const;
  std::filesystem::path dataDir() const;

  // Fetches the authorised profiles and projections and replaces both caches with them.
  // Any failure leaves both cache directories as they were.
  [[nodiscard]] SyncOutcome Sync(const base::Context& ctx, std::string_view base_url,
                                 std::string_view enterprise_code, std::string_view instance_code,
                                 std::string_view user_id, std::string_view session_generation,
                                 std::string_view credential) const;
  // Both cache directories exist and are empty afterwards.
  [[nodiscard]] base::Status Invalidate() const;
  [[nodiscard]] base::Result<application::ShellCreationExperienceProjection> LoadCreationExperienceProjection(
      std::string_view application_id) const;
  [[nodiscard]] base::Status SaveCreationExperienceProjection(
      const application::ShellCreationExperienceProjection& projection) const;

  // Stores the profile's local projection (not the profile as posted).
  [[nodiscard]] base::Status Save(const application::DeploymentProfile& profile) const;
  [[nodiscard]] base::Result<application::DeploymentProfile> Load(std::string_view application_id) const;
  // probe may be empty: no health check.
  [[nodiscard]] base::Result<ExecutionPlan> Resolve(const ResolveRequest& request,
                                                    const application::HealthProbe& probe) const;
  [[nodiscard]] application::BindingResult<application::ExecutionBindingResolution>
  ResolveLocalProviderBinding(const LocalProviderBindingRequest& request,
                              const application::ProviderReadinessObserver& observer) const;

  // Puts back the previous pair of cache directories where a process died during a swap.
  // NewServer runs it before any request; every replacement runs it first as well.
  [[nodiscard]] base::Status RecoverInterruptedCommits() const;

  // Replaces both cache directories with exactly these sets (nothing is written when the
  // files already hold them).
  [[nodiscard]] base::Status replaceApplicationSyncCaches(
      const std::vector<application::DeploymentProfile>& profiles,
      const std::vector<application::ShellCreationExperienceProjection>& projections) const;
};

// The cache file of an application: (dir)/(trimmed id).json, or "application_id_invalid"
// for an empty id or one holding \ / : * ? " < > | or "..".
[[nodiscard]] base::Result<std::filesystem::path> applicationDataPath(const std::filesystem::path& dir,
                                                                      std::string_view application_id);

}  // namespace veskcore::capabilityrouter
