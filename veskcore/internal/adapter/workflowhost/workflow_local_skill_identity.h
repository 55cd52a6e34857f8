// The authorization identity a local skill node runs under: the skill workspace's current
// identity, accepted only when it is exactly the configured desktop identity and the one
// the node's request names. The retry pre-checks probe skill entries under it.
//   auto id = currentWorkflowLocalSkillIdentity(server, request);
//   if (!id) return id.error();   // "workflow_local_skill_current_identity_mismatch", ...
#pragma once

#include <string_view>

#include "base/error.h"
#include "veskcore/internal/skillsync/skill_sync.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kErrLocalSkillIdentityMismatch =
    "workflow_local_skill_current_identity_mismatch";
inline constexpr std::string_view kErrLocalSkillAuthorizationUnavailable =
    "workflow_local_skill_current_authorization_unavailable";

// Not empty, without surrounding white space, at most 512 bytes.
bool cleanIdentityValue(std::string_view v);

// Reads only the request's identity and desktop instance code. The configured enterprise,
// user and instance codes must be clean, the current identity must equal them and the
// request's byte for byte, and its session generation and authorization epoch must be clean.
[[nodiscard]] base::Result<skillsync::AuthorizationIdentity> currentWorkflowLocalSkillIdentity(
    Server& s, const workflow::runtimev1::NodeExecutionRequest& rq);

}  // namespace veskcore::adapter
