// The instance control route: every operator command on a workflow instance (pause,
// resume, cancel, retry, input changes, reconciliation, quality and production changes,
// design recovery, node recovery and node re-execution) through one POST.
//   POST /orvanta/v1/workflow/instances/control {"instance_id":"wfi_1","action":"pause"}
#pragma once

#include "base/http/server.h"
#include "veskcore/internal/adapter/services.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

// POST "/orvanta/v1/workflow/instances/control".
void handleWorkflowV1InstanceControl(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                     base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
