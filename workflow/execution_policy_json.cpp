// The JSON codecs of the records in execution_policy.h, compiled once for the module.
#include "workflow/execution_policy.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(WorkflowExecutionReleasePin)
BASE_JSON_RECORD_CODEC_DEFINE(ExecutionPolicyPin)
BASE_JSON_RECORD_CODEC_DEFINE(GovernedCapabilityContextRef)

}  // namespace workflow
