// The JSON codecs of the records in idempotency.h, compiled once for the module.
#include "veskcore/internal/adapter/core/idempotency.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(IdempotencyRecord)

}  // namespace veskcore::adapter
