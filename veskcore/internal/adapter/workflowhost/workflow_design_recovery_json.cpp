// The JSON codecs of the records in workflow_design_recovery.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/workflow_design_recovery.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(WorkflowDesignRecoveryEnvelope)

}  // namespace veskcore::adapter
