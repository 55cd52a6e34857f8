// The video production progress route: the parent record of a production run turned into
// the view the desktop shows, with Chinese messages and four-digit codes for the user.
//   GET /orvanta/v1/video/production/progress?production_run_id=run-1
#pragma once

#include "base/http/server.h"
#include "veskcore/internal/adapter/core/services.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

// The answer to any method but GET, given before the route guard.
void writeVideoProductionProgressMethodNotAllowed(base::http::Response& rs);

// GET "/orvanta/v1/video/production/progress".
void handleVideoProductionProgress(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id,
                                   base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
