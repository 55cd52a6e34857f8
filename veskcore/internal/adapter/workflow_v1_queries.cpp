/*
 * Answers the six workflow instance and interaction routes with the same route-unavailable
 * response. The handlers share no state and leave their server, host, identity and request
 * parameters unnamed, so nothing in a request can change the answer.
 */
#include "veskcore/internal/adapter/workflow_v1_queries.h"

#include "veskcore/internal/adapter/envelope.h"

namespace veskcore::adapter {

void handleWorkflowV1Instances(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowV1InstanceDetail(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowV1InstanceRuntime(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowV1InstanceEvents(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowV1RealJointAcceptances(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

// The POST body is not read here, so an interaction answer sent to this route completes nothing
// and leaves the interaction as it was.
void handleWorkflowV1InteractionComplete(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&, base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

}  // namespace veskcore::adapter
