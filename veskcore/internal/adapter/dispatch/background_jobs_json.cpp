// The JSON codecs of the records in background_jobs.h, compiled once for the module.
#include "veskcore/internal/adapter/dispatch/background_jobs.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(BackgroundJobRecord)

}  // namespace veskcore::adapter
