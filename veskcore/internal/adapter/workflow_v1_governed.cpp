/*
 * Returns a value-initialized base::Status from each of the three checks; the parameters are
 * unnamed because no body reads them. The functions keep no state and don't call one another, so
 * the order in which they are called makes no difference here.
 */
#include "veskcore/internal/adapter/workflow_v1_governed.h"

namespace veskcore::adapter {

// Placeholders until the checks land; each is replaced by its real body.
base::Status validateCoreGovernedCapabilityResultEnvelope(std::string_view,
                                                          const workflow::runtimev1::NodeExecutionRequest&,
                                                          const workflow::runtimev1::NodeExecutionResult&) {
  return {};
}
base::Status validateCoreVideoGovernanceReceipt(const workflow::runtimev1::NodeExecutionRequest&,
                                                const workflow::runtimev1::NodeExecutionResult&) {
  return {};
}
base::Status validateCoreVideoEvidenceBoundary(const base::json::Object*,
                                               const workflow::runtimev1::NodeExecutionRequest&) {
  return {};
}

}  // namespace veskcore::adapter
