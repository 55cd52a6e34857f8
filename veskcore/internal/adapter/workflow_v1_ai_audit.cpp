#include "veskcore/internal/adapter/workflow_v1_ai_audit.h"

namespace veskcore::adapter {

// Placeholder until the receipts land.
base::Result<std::optional<base::json::Object>> recordWorkflowLocalAIInvocation(
    Server&, std::string_view, std::string_view, const base::json::Object*,
    const workflow::runtimev1::NodeExecutionRequest&, std::string_view) {
  return std::optional<base::json::Object>();
}

}  // namespace veskcore::adapter
