// The JSON codecs of the records in workflow_start_receipt.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(WorkflowStartReceipt)

}  // namespace veskcore::adapter
