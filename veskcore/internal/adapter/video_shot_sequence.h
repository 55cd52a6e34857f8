// The whole-video shot sequence: a production run's shots made one by one through child
// workflows, candidates and selections, then a finish workflow whose delivery evidence is
// checked; its route starts and reads a sequence, and unfinished ones resume at start-up.
//   POST /orvanta/v1/video/production/shot-sequence {...}   // 202, runs in the background
#pragma once

#include "base/http/server.h"
#include "veskcore/internal/adapter/services.h"

namespace veskcore::adapter {

class Server;
class WorkflowV1Host;

// "/orvanta/v1/video/production/shot-sequence": every method reaches it after the guard.
void handleVideoShotSequence(Server& s, WorkflowV1Host& host, const WorkflowIdentity& id, base::http::Request& rq,
                             base::http::Response& rs);

// Called once by NewServer: resumes every sequence that has not finished.
void recoverVideoShotSequences(Server& s, WorkflowV1Host& host);

}  // namespace veskcore::adapter
