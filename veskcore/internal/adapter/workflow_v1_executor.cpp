/*
 * Builds an outcome with only its error set, copying the constant's string_view into an owned
 * string and reading neither argument.
 */
#include "veskcore/internal/adapter/workflow_v1_executor.h"

namespace veskcore::adapter {

workflow::runtimev1::NodeExecutionOutcome NullNodeExecutor::Execute(const base::Context&,
                                                                    workflow::runtimev1::NodeExecutionRequest) {
  return {.error = base::Error(std::string(kErrNodeExecutorRequired))};
}

}  // namespace veskcore::adapter
