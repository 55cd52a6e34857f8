// The start of a workflow instance from a prepared start the cloud hands out, and the start
// receipt through which the desktop learns afterwards whether a start created an instance.
#pragma once

#include "base/http/server.h"
#include "veskcore/internal/adapter/services.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

// POST "/orvanta/v1/workflow/instances".
void handleWorkflowV1InstanceStart(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                   base::http::Request& rq, base::http::Response& rs);
// GET "/orvanta/v1/workflow/instances/start-receipt".
void handleWorkflowStartReceipt(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
