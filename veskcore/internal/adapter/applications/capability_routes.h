// Application deployments and capability resolution over HTTP: the deployment route
// stores a profile's local projection in the capability store, the resolve route turns a
// capability of an application into an execution plan, checking provider health with
// capabilityProviderHealthy (which the MCP resolve tool uses too).
//   sv.capabilities = NewCapabilityRouting(*server);
#pragma once

#include <memory>

#include "application/deployment_profile.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/services.h"

namespace veskcore::adapter {

// s must outlive the service (it owns it).
std::shared_ptr<CapabilityRouting> NewCapabilityRouting(Server& s);

// GET of the target's health address (or the provider's config "health_endpoint") under
// the target's time-out (2 s when unset, at most 10 s), redirects followed: healthy for a
// 2xx or 3xx answer. Nothing to probe is healthy; a health path without an address is not.
bool capabilityProviderHealthy(const Server& s, const application::ExecutionTarget& target,
                               const application::Provider& provider);

}  // namespace veskcore::adapter
