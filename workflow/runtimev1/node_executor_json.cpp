// The JSON codecs of the records in node_executor.h, compiled once for the module.
#include "workflow/runtimev1/node_executor.h"

namespace workflow::runtimev1 {

BASE_JSON_RECORD_CODEC_DEFINE(NodeOutputArtifact)
BASE_JSON_RECORD_CODEC_DEFINE(NodeExecutionResult)

}  // namespace workflow::runtimev1
