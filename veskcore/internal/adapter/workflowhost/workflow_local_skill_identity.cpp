/*
 * Hands out the skill workspace's stored authorization identity only when the server configuration
 * and the node's request both agree with it; callers receive either that identity or one of two
 * error codes, one for no identity to compare and one for a failed comparison.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_local_skill_identity.h"

#include "base/text.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::adapter {

bool cleanIdentityValue(std::string_view v) {
  return !v.empty() && v.size() <= 512 && base::TrimSpace(v) == v;
}

base::Result<skillsync::AuthorizationIdentity> currentWorkflowLocalSkillIdentity(
    Server& s, const workflow::runtimev1::NodeExecutionRequest& rq) {
  auto stored = s.services().skills->CurrentAuthorizationIdentity();
  if (!stored || !stored->present) return base::Fail(kErrLocalSkillAuthorizationUnavailable);
  const skillsync::AuthorizationIdentity& id = stored->identity;
  const Config& cfg = s.cfg();
  // Only the configured codes are tested for cleanness; the equalities carry that over to the
  // stored identity and the request, so codes empty on every side do not count as a match.
  const bool matches = cleanIdentityValue(cfg.EnterpriseCode) && cleanIdentityValue(cfg.UserID) &&
                       cleanIdentityValue(cfg.InstanceCode) && id.EnterpriseCode == cfg.EnterpriseCode &&
                       id.UserID == cfg.UserID && id.DesktopInstanceCode == cfg.InstanceCode &&
                       id.EnterpriseCode == rq.identity.enterprise_code && id.UserID == rq.identity.user_id &&
                       id.DesktopInstanceCode == rq.desktop_instance_code &&
                       cleanIdentityValue(id.SessionGeneration) && cleanIdentityValue(id.AuthorizationEpoch);
  if (!matches) return base::Fail(kErrLocalSkillIdentityMismatch);
  return id;
}

}  // namespace veskcore::adapter
