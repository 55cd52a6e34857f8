// Remote execution of skill, capability and harness-task nodes in the cloud: the bounded
// capability invocation and the governed node request on "/api/v1/core/workflow-node/execute".
#pragma once

#include "base/context.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

class Server;

// The outcome the coordinator receives: no error (succeeded), waiting for an external task,
// waiting for an interaction or a returned checkpoint (bounded path only), or the failure.
[[nodiscard]] workflow::runtimev1::NodeExecutionOutcome executeRemote(
    Server& s, const base::Context& ctx, const workflow::runtimev1::NodeExecutionRequest& rq);

}  // namespace veskcore::adapter
