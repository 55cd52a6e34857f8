// Local revisions of a video production: the cloud's readiness, list, preflight, candidate
// start and decision for an instance the desktop owns, answered through five routes.
//   GET /orvanta/v1/workflow/local-revisions?workflow_instance_id=wfi_1
#pragma once

#include "base/http/server.h"
#include "veskcore/internal/adapter/services.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

void handleWorkflowLocalRevisionReadiness(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisions(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                  base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisionPreflight(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                          base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisionStartCandidate(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                               base::http::Request& rq, base::http::Response& rs);
void handleWorkflowLocalRevisionDecision(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                         base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
