#include "veskcore/internal/adapter/workflow_coordinator_runner.h"

namespace veskcore::adapter {

std::shared_ptr<WorkflowInstanceRunner> NewWorkflowCoordinatorRunner(WorkflowV1Host&) {
  // The coordinator's run loop is not part of this build yet.
  return std::make_shared<UnavailableInstanceRunner>();
}

}  // namespace veskcore::adapter
