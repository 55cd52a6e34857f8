// AI invocation receipts of local model calls: recorded as instance events and projected to
// the cloud's runtime audit, and attached to direct tool results.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

class Server;

// After every run of a local skill node. No receipt and no error when the plan's provider
// is not a model provider. request_status: "succeeded" or "failed". The receipt in its JSON form.
[[nodiscard]] base::Result<std::optional<base::json::Object>> recordWorkflowLocalAIInvocation(
    Server& s, std::string_view dispatch_id, std::string_view request_status, const base::json::Object* output,
    const workflow::runtimev1::NodeExecutionRequest& rq, std::string_view plan_provider);

}  // namespace veskcore::adapter
