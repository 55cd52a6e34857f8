// The JSON codecs of the records in workflow_v1_remote.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_remote.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(RemoteWorkflowNodeRequest)
BASE_JSON_RECORD_CODEC_DEFINE(RemoteWorkflowNodeAnswer)

}  // namespace veskcore::adapter
