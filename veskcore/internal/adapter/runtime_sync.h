// The runtime endpoints of the skill runtime: "/orvanta/v1/runtime/sync",
// "/orvanta/v1/runtime/session/invalidate", the start-up sync and the cloud skill
// inventory of health, all on the server's one skill runtime (so syncs share its locks);
// the sync also refreshes the step-list workflow cache on the server's workflow runtime.
//   installRuntimeSync(server, runtime, workflows);  // from installDispatchPath
#pragma once

#include <memory>

#include "veskcore/internal/adapter/server.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/workflowruntime/runtime.h"

namespace veskcore::adapter {

void installRuntimeSync(Server& s, std::shared_ptr<skillruntime::Runtime> runtime,
                        std::shared_ptr<workflowruntime::Runtime> workflows);

}  // namespace veskcore::adapter
