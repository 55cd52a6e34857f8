// The JSON codecs of the records in workflow_v1_control_request.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_control_request.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(coreWorkflowControlRequest)

}  // namespace veskcore::adapter
