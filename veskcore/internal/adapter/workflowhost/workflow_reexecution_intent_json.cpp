// The JSON codecs of the records in workflow_reexecution_intent.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(coreReexecutionIntent)

}  // namespace veskcore::adapter
