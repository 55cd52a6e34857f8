/*
 * Answers node recovery through writeRouteUnavailable alone; neither the instance nor the control
 * request is read, so no instance changes here.
 */
#include "veskcore/internal/adapter/workflow_node_recovery.h"

#include "veskcore/internal/adapter/envelope.h"

namespace veskcore::adapter {

void handleCoreNodeRecovery(Server&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs,
                            const workflow::runtimev1::InstanceRecord&, const coreWorkflowControlRequest&) {
  writeRouteUnavailable(rs);
}

}  // namespace veskcore::adapter
