// The reading side of the capability router and the one local write of a profile.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "application/deployment_snapshot.h"
#include "base/clock.h"
#include "base/json/record.h"
#include "base/text.h"
#include "veskcore/internal/capabilityrouter/cache_internal.h"
#include "veskcore/internal/capabilityrouter/store.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace veskcore::capabilityrouter {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// Takes no lock itself, so the caller must hold applicationSyncMu; Load does this with a shared
// lock. The profile is decoded and validated on every read, so a file altered on disk is rejected
// here and never reaches Resolve.
base::Result<application::DeploymentProfile> load(const fs::path& data, std::string_view application_id) {
  auto path = applicationDataPath(data / kDeploymentsDir, application_id);
  if (!path) return std::unexpected(path.error());
  auto bytes = readFile(*path);
  if (!bytes) {
    // Only a missing file counts as "not found"; other read failures, such as a permission error,
    // keep their own error.
    if (bytes.error().SystemErrno() == ENOENT) return base::Fail(kErrDeploymentNotFound);
    return std::unexpected(bytes.error());
  }
  auto profile = json::Decode<application::DeploymentProfile>(*bytes);
  if (!profile) return base::Fail(kErrDeploymentInvalidJSON);
  if (auto st = application::ValidateDeployment(nullptr, *profile); !st) return std::unexpected(st.error());
  return profile;
}

}  // namespace

// Holds the lock exclusively because a swap renames the whole live directory: a write running
// beside it could land in the folder being moved to backup/ and vanish with it. The saved file
// lasts until the next replacement, which keeps only the applications in its own set.
base::Status Store::Save(const application::DeploymentProfile& profile) const {
  std::unique_lock lock(applicationSyncMu());
  auto projected = application::ProjectForVeskCore(profile);
  if (!projected) return std::unexpected(projected.error());
  const fs::path dir = dataDir() / kDeploymentsDir;
  // The file is named after the projected profile's id, with outer spaces trimmed: " app " is
  // stored as app.json.
  auto path = applicationDataPath(dir, projected->application_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail("application_cache_mkdir_failed:" + ec.message());
  auto text = json::EncodeIndented(*projected);
  if (!text) return std::unexpected(text.error());
  text->push_back('\n');
  return atomicfile::WriteFile(*path, *text, {.mode = 0600});
}

// The shared lock ends on return and the caller works on its own copy. Don't call this with
// applicationSyncMu already held, since std::shared_mutex is not recursive.
base::Result<application::DeploymentProfile> Store::Load(std::string_view application_id) const {
  std::shared_lock lock(applicationSyncMu());
  return load(dataDir(), application_id);
}

base::Result<ExecutionPlan> Store::Resolve(const ResolveRequest& rq,
                                           const application::HealthProbe& probe) const {
  if (base::IsBlank(rq.application_id) || base::IsBlank(rq.capability_code))
    return base::Fail(kErrIdentityRequired);
  auto profile = Load(rq.application_id);
  if (!profile) return std::unexpected(profile.error());
  // Filled by position, so the values must stay in the order of ResolutionRequest's members.
  application::ResolutionRequest r{rq.capability_code, rq.operation, rq.privacy_class,
                                   rq.quality_tier,    false,        rq.context};
  auto res = application::Resolve(*profile, r, probe);
  if (!res) return std::unexpected(res.error());
  // Both the provider and its target must be local: "local_process" with a target kind of "remote"
  // is refused, while " Local " passes as a kind.
  if (!base::EqualFold(base::TrimSpace(res->provider.provider_type), "local_process") ||
      !base::EqualFold(base::TrimSpace(res->target.kind), "local")) {
    return base::Fail(kErrRouteNotLocal);
  }
  ExecutionPlan plan;
  plan.application_id = rq.application_id;
  plan.capability_code = rq.capability_code;
  // Copied before the next line moves the provider out of the result.
  plan.adapter_ref = res->provider.adapter_ref;
  plan.provider = std::move(res->provider);
  plan.execution_target = std::move(res->target);
  plan.strategy = res->Strategy;
  plan.used_fallback = res->UsedFallback;
  // Without this metadata entry the hash stays empty and is left out of the plan's JSON.
  if (const std::string* h = profile->metadata.FindString("provider_policy_hash")) {
    plan.provider_policy_hash = base::TrimSpace(*h);
  }
  return plan;
}

application::BindingResult<application::ExecutionBindingResolution> Store::ResolveLocalProviderBinding(
    const LocalProviderBindingRequest& rq, const application::ProviderReadinessObserver& observer) const {
  // Every failure up to the identity check returns this one code, dropping the underlying cause;
  // errors from the binding itself pass through unchanged.
  auto invalid = [] {
    return std::unexpected(
        application::ProviderBindingError{std::string(kErrLocalPolicyProjectionInvalid), false});
  };
  auto projection = LoadCreationExperienceProjection(rq.ApplicationID);
  if (!projection) return invalid();
  auto now = base::Timestamp::Now(base::RealClock());
  if (!application::ValidateShellCreationExperienceProjectionRefForProjection(rq.ProjectionRef, *projection,
                                                                              now)) {
    return invalid();
  }
  auto profile = Load(rq.ApplicationID);
  if (!profile) return invalid();
  // Neither load compares the ids inside a file with the one asked for, so the pair is matched
  // here: a projection for "desk-1" with a profile for "desk-2" is refused.
  if (projection->application_id != profile->application_id ||
      projection->enterprise_code != profile->enterprise_code ||
      projection->desktop_instance_code != profile->instance_code) {
    return invalid();
  }
  application::ProviderBindingRequest b;
  b.RequirementID = rq.RequirementID;
  b.BusinessActionRef = rq.BusinessActionRef;
  b.Requirement = rq.Requirement;
  // The profile is moved out here, so any check that needs it must come earlier.
  b.Profile = std::move(*profile);
  b.AdminPolicy = rq.AdminPolicy;
  b.InteractionPolicy = rq.InteractionPolicy;
  b.UserSelection = rq.UserSelection;
  // Authority and shared compute are fixed here; the request has no field to change them.
  b.ResolutionAuthority = std::string(application::kAuthorityCoreLocal);
  b.AllowSharedCompute = false;
  b.CapabilityMatcher = rq.CapabilityMatcher;
  b.ObserveReadiness = observer;
  return application::resolveProviderBinding(application::selectProviderRef, b);
}

}  // namespace veskcore::capabilityrouter
