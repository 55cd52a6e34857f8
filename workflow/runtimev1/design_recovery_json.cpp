// The JSON codecs of the records in design_recovery.h, compiled once for the module.
#include "workflow/runtimev1/design_recovery.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(WaitingDesignRecoveryTarget)
BASE_JSON_RECORD_CODEC_DEFINE(DesignRecoveryRequest)
BASE_JSON_RECORD_CODEC_DEFINE(DesignRecoveryReceipt)

}  // namespace workflow
