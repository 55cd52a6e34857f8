#include "veskcore/internal/adapter/workflow_v1_remote.h"

namespace veskcore::adapter {

// Placeholder until remote execution lands: every remote node fails.
workflow::runtimev1::NodeExecutionOutcome executeRemote(Server&, const base::Context&,
                                                        const workflow::runtimev1::NodeExecutionRequest&) {
  workflow::runtimev1::NodeExecutionOutcome out;
  out.error = base::Error("workflow_remote_execution_unavailable");
  return out;
}

}  // namespace veskcore::adapter
