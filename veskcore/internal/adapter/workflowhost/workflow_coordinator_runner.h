// The run of a workflow instance behind the host's background runs: the coordinator over
// the host's instance service and node executor, with the host's state-file write as its
// checkpoint.
//   host.SetRunner(NewWorkflowCoordinatorRunner(host));
#pragma once

#include <memory>

#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"

namespace veskcore::adapter {

// host must outlive the runner.
std::shared_ptr<WorkflowInstanceRunner> NewWorkflowCoordinatorRunner(WorkflowV1Host& host);

}  // namespace veskcore::adapter
