// The JSON codecs of the records in reexecution_approval.h, compiled once for the module.
#include "workflow/runtimev1/reexecution_approval.h"

namespace workflow::runtimev1 {

BASE_JSON_RECORD_CODEC_DEFINE(ReexecutionApprovalNode)
BASE_JSON_RECORD_CODEC_DEFINE(ReexecutionApprovalInteraction)
BASE_JSON_RECORD_CODEC_DEFINE(ReexecutionApprovalSnapshot)

}  // namespace workflow::runtimev1
