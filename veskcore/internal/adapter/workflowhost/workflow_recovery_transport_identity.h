// The desktop identity node recovery and node re-execution send to the cloud: the bounded
// capability transport identity of the instance, confirmed against the shell creation
// experience projection of the instance's application, carrying that projection's
// authorization epoch instead of the one pinned on the instance. Reads only; a failure
// keeps the caller from sending its request.
//   auto id = currentNodeRecoveryTransportIdentity(server, workflow_identity, instance);
//   if (!id) return base::Fail(id.error());
//   setDesktopIdentityHeaders(request.headers, *id);
#pragma once

#include <string_view>

#include "base/error.h"
#include "veskcore/internal/adapter/core/services.h"
#include "veskcore/internal/adapter/workflowhost/bounded_capability_transport_identity.h"
#include "workflow/runtimev1/instance.h"

namespace veskcore::adapter {

class Server;

// No deployment policy reference or design closure, or their application ids differ or
// are not clean tokens.
inline constexpr std::string_view kErrNodeRecoveryApplicationIdentityMissing =
    "node_recovery_application_identity_missing";
// The creation experience projection belongs to another identity, session or application,
// or its authorization epoch is not a clean token.
inline constexpr std::string_view kErrNodeRecoveryCurrentApplicationIdentityMismatch =
    "node_recovery_current_application_identity_mismatch";

// The identity errors of currentBoundedCapabilityTransportIdentity and the projection load
// errors of the capability store pass through unchanged. On success the enterprise code,
// user id, desktop instance code and session generation are the current authorization's
// and the authorization epoch is the projection's.
[[nodiscard]] base::Result<TransportIdentity> currentNodeRecoveryTransportIdentity(
    Server& s, const WorkflowIdentity& identity, const workflow::runtimev1::InstanceRecord& instance);

}  // namespace veskcore::adapter
