// The JSON codecs of the records in runtime_routes.h, compiled once for the module.
#include "veskcore/internal/skillsync/runtime_routes.h"

namespace veskcore::skillsync {

BASE_JSON_RECORD_CODEC_DEFINE(RuntimeSyncRequest)
BASE_JSON_RECORD_CODEC_DEFINE(RuntimeSyncResult)

}  // namespace veskcore::skillsync
