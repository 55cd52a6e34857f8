// Checks of what crosses the boundary between the desktop and the cloud for governed
// capability nodes: the result envelope belongs to this invocation, the video governance
// receipt is complete and scoped to this node run, and the video evidence boundary holds
// before the call (no output) and after it (the result's output).
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

// expected_status: "waiting_external" or "completed".
[[nodiscard]] base::Status validateCoreGovernedCapabilityResultEnvelope(
    std::string_view expected_status, const workflow::runtimev1::NodeExecutionRequest& rq,
    const workflow::runtimev1::NodeExecutionResult& result);
[[nodiscard]] base::Status validateCoreVideoGovernanceReceipt(const workflow::runtimev1::NodeExecutionRequest& rq,
                                                              const workflow::runtimev1::NodeExecutionResult& result);
// output is null before the call.
[[nodiscard]] base::Status validateCoreVideoEvidenceBoundary(const base::json::Object* output,
                                                             const workflow::runtimev1::NodeExecutionRequest& rq);

}  // namespace veskcore::adapter
