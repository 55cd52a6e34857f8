// Restart recovery of workflow instances, run once in the background after start-up.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_tracking.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_ai_audit.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "workflow/runtimev1/run_loop.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

namespace json = base::json;
namespace rt = workflow::runtimev1;

// Without an identity nothing is listed or written. With one, the full list is gathered first and
// handled afterwards, so starting runs or repairs cannot shift the pages still to be read.
void WorkflowV1Host::recoverWorkflowV1(const std::optional<WorkflowIdentity>& identity) {
  if (!identity) return;
  const rt::Identity id = workflowEngineIdentity(*identity);
  // Every instance of the identity, the most recently started first, a page at a time.
  std::vector<rt::InstanceRecord> instances;
  std::optional<rt::InstanceListCursor> cursor;
  do {
    auto page = service_.ListInstancesPage(id, rt::kMaxInstanceLimit, cursor ? &*cursor : nullptr);
    // An error on a later page also drops the pages already collected, and no instance is handled.
    if (!page) return;
    std::ranges::move(page->instances, std::back_inserter(instances));
    cursor = std::move(page->next);
  } while (cursor);
  startWorkflowLocalAIInvocationProjectionRetries(*this, id, instances);
  bool write = false;
  for (const auto& inst : instances) {
    // A re-execution being tracked or continued owns the instance for now.
    if (server_ && recoverReexecutionTracking(*server_, *identity, inst)) continue;
    if (server_ && recoverNodeReexecutionIntent(*server_, *identity, inst)) continue;
    if (inst.status == rt::kStatusFailed) {
      // The result has three outcomes: an error is recorded as an event on the instance, true asks
      // for a run, and false leads to neither.
      auto repaired = tryAutomaticQualityRepair(service_, clock_, id, inst.instance_id);
      if (!repaired) {
        rt::Event ev;
        ev.instance_id = inst.instance_id;
        ev.type = std::string(kEventQualityRepairRecoveryFailed);
        ev.status = std::string(rt::kStatusFailed);
        ev.payload = json::Object{{"reason", repaired.error().text()}};
        (void)service_.AppendEvent(id, std::move(ev));
      } else if (*repaired) {
        // The listed record still says failed here, so the status branch below would not start
        // this run.
        runWorkflowV1Async(id, inst.instance_id);
      }
      // Set for each failed instance that gets this far, even when no repair was made.
      write = true;
    } else if (inst.status == rt::kStatusQueued || inst.status == rt::kStatusRunning ||
               inst.status == rt::kStatusWaitingExternal) {
      runWorkflowV1Async(id, inst.instance_id);
    }
  }
  // One write after the loop covers the repairs and events of all the instances handled.
  if (write) (void)persistWorkflowV1();
}

}  // namespace veskcore::adapter
