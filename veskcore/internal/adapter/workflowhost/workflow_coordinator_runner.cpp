#include "veskcore/internal/adapter/workflowhost/workflow_coordinator_runner.h"

#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/video_services.h"
#include "workflow/video/video_production_contracts.h"

namespace veskcore::adapter {

namespace rt = workflow::runtimev1;

namespace {

// Marks the context a run hands the coordinator.
constexpr base::ContextKey<bool> kCoordinatorRun("workflow_coordinator_run");

class CoordinatorRunner final : public WorkflowInstanceRunner {
 public:
  explicit CoordinatorRunner(WorkflowV1Host& host)
      : coordinator_{.service = &host.service(),
                     .executor = &host.nodeExecutor(),
                     .clock = &host.clock(),
                     .checkpoint = [&host] { return host.persistWorkflowV1(); },
                     .node_video = &rt::VideoNodeServices(),
                     .production_video = &workflow::VideoProductionContracts()} {}

  base::Status Run(const base::Context& ctx, const rt::Identity& id, std::string_view instance_id) override {
    // A view of the run's context that ends with it but cannot be cancelled through a
    // copy: only the host ends a run (pause, cancel, deadline, stop), never a callee that
    // cancels a context it was handed.
    const base::Context view = base::Context::WithValue(ctx, kCoordinatorRun, true);
    return coordinator_.Run(view, id, instance_id);
  }

 private:
  const rt::Coordinator coordinator_;
};

}  // namespace

std::shared_ptr<WorkflowInstanceRunner> NewWorkflowCoordinatorRunner(WorkflowV1Host& host) {
  return std::make_shared<CoordinatorRunner>(host);
}

}  // namespace veskcore::adapter
