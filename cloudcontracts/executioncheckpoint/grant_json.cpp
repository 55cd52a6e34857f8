// The JSON codecs of the records in grant.h, compiled once for the module.
#include "cloudcontracts/executioncheckpoint/grant.h"

namespace cloudcontracts::executioncheckpoint {

BASE_JSON_RECORD_CODEC_DEFINE(Attempt)
BASE_JSON_RECORD_CODEC_DEFINE(Reexecution)
BASE_JSON_RECORD_CODEC_DEFINE(Grant)

}  // namespace cloudcontracts::executioncheckpoint
