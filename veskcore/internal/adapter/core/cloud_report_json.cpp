// The JSON codecs of the records in cloud_report.h, compiled once for the module.
#include "veskcore/internal/adapter/core/cloud_report.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(RuntimeAuditPayload)

}  // namespace veskcore::adapter
