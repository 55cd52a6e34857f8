// The JSON codecs of the records in checkpoint.h, compiled once for the module.
#include "cloudcontracts/executioncheckpoint/checkpoint.h"

namespace cloudcontracts::executioncheckpoint {

BASE_JSON_RECORD_CODEC_DEFINE(ResolveRequest)
BASE_JSON_RECORD_CODEC_DEFINE(checkpointRecord)

}  // namespace cloudcontracts::executioncheckpoint
