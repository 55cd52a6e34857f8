// The JSON codecs of the records in workflow_v1_change_projection.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(coreChangeAppliedProjection)

}  // namespace veskcore::adapter
