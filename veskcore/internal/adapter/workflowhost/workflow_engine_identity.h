// The workflow engine's identity of a workflow route's identity (enterprise and user),
// shared by the host and the routes that call the engine directly.
//   const workflow::runtimev1::Identity who = workflowEngineIdentity(id);
#pragma once

#include "veskcore/internal/adapter/core/services.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

inline workflow::runtimev1::Identity workflowEngineIdentity(const WorkflowIdentity& id) {
  return {id.enterprise_code, id.user_id};
}

}  // namespace veskcore::adapter
