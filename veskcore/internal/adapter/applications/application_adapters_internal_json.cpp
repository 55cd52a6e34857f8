// The JSON codecs of the records in application_adapters_internal.h, compiled once for the module.
#include "veskcore/internal/adapter/applications/application_adapters_internal.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(ManagedAdapterReady)

}  // namespace veskcore::adapter
