// The JSON codecs of the records in recovery.h, compiled once for the module.
#include "workflow/noderecovery/recovery.h"

namespace workflow::noderecovery {

BASE_JSON_RECORD_CODEC_DEFINE(NodeRecoveryTarget)
BASE_JSON_RECORD_CODEC_DEFINE(NodeRecoveryRequest)
BASE_JSON_RECORD_CODEC_DEFINE(NodeRecoveryNode)
BASE_JSON_RECORD_CODEC_DEFINE(NodeRecoveryResult)

}  // namespace workflow::noderecovery
