/*
 * Both functions answer without looking at their input: decoding a body yields the error
 * invalid_json, and the route handler writes the route-unavailable answer, leaving host and
 * instance untouched.
 */
#include "veskcore/internal/adapter/workflow_v1_control.h"

#include "veskcore/internal/adapter/envelope.h"
#include "veskcore/internal/adapter/workflow_v1_control_request.h"

namespace veskcore::adapter {

base::Result<coreWorkflowControlRequest> decodeCoreWorkflowControlRequest(std::string_view) {
  return std::unexpected(base::Error("invalid_json"));
}

void handleWorkflowV1InstanceControl(Server&, WorkflowV1Host&, const WorkflowIdentity&, base::http::Request&,
                                     base::http::Response& rs) {
  writeRouteUnavailable(rs);
}

}  // namespace veskcore::adapter
