// Capability route resolution: which provider, on which execution target, runs a
// capability now. The capability's routing policy orders its candidates by strategy and
// priority; the first candidate whose conditions fit the request decides, checked for
// availability, harness and shared-compute permission, privacy, quality and health.
//   auto r = application::Resolve(profile, {.CapabilityCode = "image.generate"}, nullptr);
//   if (!r) return r.error();   // "capability_provider_unavailable:image.generate"
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "application/deployment_profile.h"
#include "base/error.h"
#include "base/json/value.h"

namespace application {

struct ResolutionRequest {
  std::string CapabilityCode;
  std::string Operation;
  std::string PrivacyClass;
  std::string QualityTier;
  bool AllowSharedCompute = false;
  base::json::Object Context;
};

struct Resolution {
  std::string CapabilityCode;
  Provider provider;
  ExecutionTarget target;
  std::string Strategy;
  bool UsedFallback = false;
};

// Whether a target with its provider is healthy now; called at most once per resolution.
using HealthProbe = std::function<bool(const ExecutionTarget&, const Provider&)>;

// Rank tables: lower is better, 40 for an unknown value (trimmed, lower-cased first).
int qualityRank(std::string_view tier);
int costRank(std::string_view cost);
bool knownQualityTier(std::string_view tier);
int strategyRank(std::string_view strategy, const Provider& provider, const ExecutionTarget& target);
// A provider of an equal or better tier satisfies the request; empty on either side does.
bool qualitySatisfies(std::string_view provider_tier, std::string_view requested_tier);
bool isHarnessRoute(const Provider& provider, const ExecutionTarget& target);
bool isSharedComputeRoute(const Provider& provider, const ExecutionTarget& target);

// The request's Context, plus "operation", "privacy_class", "quality_tier" from the
// request (trimmed, when not blank) where the Context has no such member.
base::json::Object resolutionContext(const ResolutionRequest& request);
// Every condition present in the context with a deeply equal value.
bool routeConditionsMatch(const base::json::Object& conditions, const base::json::Object& context);

// Never changes the profile; probe may be empty (no health check).
[[nodiscard]] base::Result<Resolution> Resolve(const DeploymentProfile& profile,
                                               const ResolutionRequest& request, const HealthProbe& probe);

}  // namespace application
