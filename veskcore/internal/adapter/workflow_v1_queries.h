// The read routes of workflow instances (list, detail, runtime view, events, joint
// acceptance records) and the interaction answer.
#pragma once

#include "base/http/server.h"
#include "veskcore/internal/adapter/services.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

// GET "/orvanta/v1/workflow/instances".
void handleWorkflowV1Instances(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                               base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/detail".
void handleWorkflowV1InstanceDetail(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                    base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/runtime".
void handleWorkflowV1InstanceRuntime(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                     base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/events".
void handleWorkflowV1InstanceEvents(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                    base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/real-joint-acceptances".
void handleWorkflowV1RealJointAcceptances(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs);
// POST "/orvanta/v1/workflow/interactions/complete".
void handleWorkflowV1InteractionComplete(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                         base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
