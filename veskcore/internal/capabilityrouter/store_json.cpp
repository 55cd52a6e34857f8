// The JSON codecs of the records in store.h, compiled once for the module.
#include "veskcore/internal/capabilityrouter/store.h"

namespace veskcore::capabilityrouter {

BASE_JSON_RECORD_CODEC_DEFINE(ApplicationSyncError)
BASE_JSON_RECORD_CODEC_DEFINE(SyncResult)
BASE_JSON_RECORD_CODEC_DEFINE(ResolveRequest)
BASE_JSON_RECORD_CODEC_DEFINE(ExecutionPlan)

}  // namespace veskcore::capabilityrouter
