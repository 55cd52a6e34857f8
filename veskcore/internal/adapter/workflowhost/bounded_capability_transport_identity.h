// The desktop transport identity of the cloud calls that act for one workflow instance:
// the current authorization projection of the skill workspace with the authorization epoch
// pinned on the instance, checked against the configuration and the instance, and the
// three desktop identity headers built from it. The bounded capability call sends them,
// and so do node recovery and node re-execution.
//   auto id = currentBoundedCapabilityTransportIdentity(server, request);
//   if (!id) return fail(id.error());
//   setDesktopIdentityHeaders(http_request.headers, *id);
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http/headers.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/skillsync/skill_sync.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kHeaderDesktopInstanceCode = "X-Tessi-Desktop-Instance-Code";
inline constexpr std::string_view kHeaderSessionGeneration = "X-Tessi-Session-Generation";
inline constexpr std::string_view kHeaderAuthorizationEpoch = "X-Tessi-Authorization-Epoch";

inline constexpr std::string_view kErrCurrentAuthorizationUnavailable =
    "core_cloud_capability_current_authorization_unavailable";
inline constexpr std::string_view kErrCurrentIdentityMismatch =
    "core_cloud_capability_current_identity_mismatch";

using TransportIdentity = skillsync::AuthorizationIdentity;

// Non-empty, equal to its trimmed form, at most 512 bytes.
bool cleanToken(std::string_view value);

// Only rq.identity, rq.desktop_instance_code and rq.authorization_epoch are read. The
// identity is the projection's (its session generation, not the instance's) with the
// instance's epoch; every value compared byte for byte.
[[nodiscard]] base::Result<TransportIdentity> currentBoundedCapabilityTransportIdentity(
    Server& s, const workflow::runtimev1::NodeExecutionRequest& rq);
// The same rule over an identity already read (read error, or none when !present).
[[nodiscard]] base::Result<TransportIdentity> boundedCapabilityTransportIdentity(
    const base::Result<skillsync::StoredIdentity>& current, const Config& cfg,
    const workflow::runtimev1::NodeExecutionRequest& rq);

// Sets the three headers (one value each, replacing earlier ones), values unchanged.
void setDesktopIdentityHeaders(base::http::Headers& headers, const TransportIdentity& identity);

}  // namespace veskcore::adapter
