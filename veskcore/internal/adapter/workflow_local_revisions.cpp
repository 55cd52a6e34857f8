/*
 * Answers the five local-revision routes alike: each handler hands its response to
 * writeRouteUnavailable and reads neither the request nor the identity.
 */
#include "veskcore/internal/adapter/workflow_local_revisions.h"

#include "veskcore/internal/adapter/envelope.h"

namespace veskcore::adapter {

// The other parameters stay unnamed because the answer depends on none of them: a request with a
// workflow_instance_id gets the same one as a request without.
void handleWorkflowLocalRevisionReadiness(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
    base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowLocalRevisions(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
    base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowLocalRevisionPreflight(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
    base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowLocalRevisionStartCandidate(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
    base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowLocalRevisionDecision(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
    base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

}  // namespace veskcore::adapter
