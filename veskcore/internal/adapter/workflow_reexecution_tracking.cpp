#include "veskcore/internal/adapter/workflow_reexecution_tracking.h"

namespace veskcore::adapter {

bool recoverReexecutionTracking(Server&, const WorkflowIdentity&, const workflow::runtimev1::InstanceRecord&) {
  return false;
}

}  // namespace veskcore::adapter
