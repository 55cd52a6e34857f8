/*
 * Builds the identity a cloud call sends for one workflow instance, and writes it into the request
 * headers. The stored identity must agree with the configuration first and with the request
 * second; the first failed check ends the work with an error and no identity.
 */
#include "veskcore/internal/adapter/workflowhost/bounded_capability_transport_identity.h"

#include <string>

#include "base/text.h"
#include "veskcore/internal/adapter/core/server.h"
#include "workflow/capability_invocation.h"

namespace veskcore::adapter {

bool cleanToken(std::string_view value) { return workflow::CanonicalBoundedIdentity(value); }

base::Result<TransportIdentity> boundedCapabilityTransportIdentity(
    const base::Result<skillsync::StoredIdentity>& current, const Config& cfg,
    const workflow::runtimev1::NodeExecutionRequest& rq) {
  // The read error is tested first because present can only be looked at on a successful result.
  if (!current || !current->present) return base::Fail(kErrCurrentAuthorizationUnavailable);
  const TransportIdentity& id = current->identity;
  // The configured values are used trimmed, as everywhere else.
  const std::string enterprise = base::TrimSpace(cfg.EnterpriseCode), user = base::TrimSpace(cfg.UserID),
                    instance = base::TrimSpace(cfg.InstanceCode);
  // Rejecting empty configured values here keeps an unset configuration from matching an equally
  // empty stored identity below.
  if (!cleanToken(enterprise) || !cleanToken(user) || !cleanToken(instance)) {
    return base::Fail(kErrCurrentIdentityMismatch);
  }
  if (id.EnterpriseCode != enterprise || id.UserID != user || id.DesktopInstanceCode != instance) {
    return base::Fail(kErrCurrentIdentityMismatch);
  }
  if (id.EnterpriseCode != rq.identity.enterprise_code || id.UserID != rq.identity.user_id ||
      id.DesktopInstanceCode != rq.desktop_instance_code) {
    return base::Fail(kErrCurrentIdentityMismatch);
  }
  // These two have no counterpart to be compared with, so only their form is checked.
  if (!cleanToken(id.SessionGeneration) || !cleanToken(rq.authorization_epoch)) {
    return base::Fail(kErrCurrentIdentityMismatch);
  }
  TransportIdentity out = id;
  // With a stored epoch of "e7" and a request pinned to "e5", the result carries "e5"; the stored
  // epoch is not compared.
  out.AuthorizationEpoch = rq.authorization_epoch;
  return out;
}

base::Result<TransportIdentity> currentBoundedCapabilityTransportIdentity(
    Server& s, const workflow::runtimev1::NodeExecutionRequest& rq) {
  return boundedCapabilityTransportIdentity(s.services().skills->CurrentAuthorizationIdentity(), s.cfg(), rq);
}

void setDesktopIdentityHeaders(base::http::Headers& headers, const TransportIdentity& identity) {
  headers.Set(std::string(kHeaderDesktopInstanceCode), identity.DesktopInstanceCode);
  headers.Set(std::string(kHeaderSessionGeneration), identity.SessionGeneration);
  headers.Set(std::string(kHeaderAuthorizationEpoch), identity.AuthorizationEpoch);
}

}  // namespace veskcore::adapter
