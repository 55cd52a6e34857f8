// The node executor the coordinator calls for skill, capability and harness_task nodes.
// Until the desktop executor is composed, the null executor stands in and answers every
// call as an absent executor does: the node fails with "workflow_node_executor_required".
//   NullNodeExecutor executor;
//   auto outcome = executor.Execute(ctx, request);   // outcome.error: the code above
#pragma once

#include <string_view>

#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrNodeExecutorRequired = "workflow_node_executor_required";

class NullNodeExecutor final : public workflow::runtimev1::NodeExecutor {
 public:
  workflow::runtimev1::NodeExecutionOutcome Execute(const base::Context& ctx,
                                                    workflow::runtimev1::NodeExecutionRequest request) override;
};

}  // namespace veskcore::adapter
