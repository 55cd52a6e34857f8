// Re-execution tracking at restart: a projected re-execution whose node run failed only
// because the cloud was unreachable or answered unusably is asked about again; while the
// cloud still runs it, the run waits again and the instance is queued.
//   if (recoverReexecutionTracking(server, id, instance)) continue;  // tracking started
#pragma once

#include "veskcore/internal/adapter/services.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

// Starts a tracking task for the instance when it has a tracked re-execution whose
// latest run is a tracking failure; true when one was started.
bool recoverReexecutionTracking(Server& s, const WorkflowIdentity& id,
                                const workflow::runtimev1::InstanceRecord& instance);

}  // namespace veskcore::adapter
