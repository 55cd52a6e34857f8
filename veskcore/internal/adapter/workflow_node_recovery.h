// Node recovery of one failed capability node through the cloud: inspect, preflight and
// start, checked against the instance's latest node runs, with the instance queued (or
// its re-execution moved to the new revision execution) after a start.
//   handleCoreNodeRecovery(server, id, rq, rs, instance, control);  // answers itself
#pragma once

#include "base/http/server.h"
#include "veskcore/internal/adapter/services.h"
#include "veskcore/internal/adapter/workflow_v1_control_request.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

// The control route's handler for "node_recovery_" actions; writes the answer itself.
void handleCoreNodeRecovery(Server& s, const WorkflowIdentity& id, base::http::Request& rq,
                            base::http::Response& rs, const workflow::runtimev1::InstanceRecord& instance,
                            const coreWorkflowControlRequest& control);

}  // namespace veskcore::adapter
