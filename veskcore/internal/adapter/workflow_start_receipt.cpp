#include "veskcore/internal/adapter/workflow_start_receipt.h"

#include "veskcore/internal/adapter/envelope.h"

namespace veskcore::adapter {

void handleWorkflowV1InstanceStart(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
                                   base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

void handleWorkflowStartReceipt(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
                                base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

}  // namespace veskcore::adapter
