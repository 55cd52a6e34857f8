/*
 * Narrows the instance's pinned identity to one the current session may send, through three gates
 * that return at the first failure. The bounded capability check yields the current
 * authorization's identity, the instance's two application references must agree on an id, and the
 * projection loaded under that id must match the identity from the first gate. The order is fixed
 * by the last gate, which needs the results of both others.
 */
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_transport_identity.h"

#include <string>

#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

base::Result<TransportIdentity> currentNodeRecoveryTransportIdentity(
    Server& s, const WorkflowIdentity& identity, const workflow::runtimev1::InstanceRecord& instance) {
  workflow::runtimev1::NodeExecutionRequest rq;
  rq.identity = workflowEngineIdentity(identity);
  rq.desktop_instance_code = instance.desktop_instance_code;
  rq.authorization_epoch = instance.authorization_epoch;
  auto current = currentBoundedCapabilityTransportIdentity(s, rq);
  if (!current) return current;

  const auto& policy = instance.deployment_policy_ref;
  const auto& closure = instance.application_design_closure_ref;
  // The null tests come first so the dereferences after them are valid. Equality makes one
  // clean-token test cover both ids.
  if (!policy || !closure || !cleanToken(policy->application_id) ||
      policy->application_id != closure->application_id) {
    return base::Fail(kErrNodeRecoveryApplicationIdentityMissing);
  }
  const std::string& application_id = policy->application_id;

  auto projection = s.capabilityStore().LoadCreationExperienceProjection(application_id);
  if (!projection) return base::Fail(projection.error());

  // The projection must have been issued to this very session of this desktop.
  if (projection->enterprise_code != current->EnterpriseCode || projection->user_id != current->UserID ||
      projection->desktop_instance_code != current->DesktopInstanceCode ||
      projection->session_generation != current->SessionGeneration ||
      projection->application_id != application_id || !cleanToken(projection->authorization_epoch)) {
    return base::Fail(kErrNodeRecoveryCurrentApplicationIdentityMismatch);
  }
  // Only the epoch is swapped; the other fields stay as the first gate returned them.
  TransportIdentity out = *current;
  out.AuthorizationEpoch = projection->authorization_epoch;
  return out;
}

}  // namespace veskcore::adapter
