// The JSON codecs of the records in application_adapters.h, compiled once for the module.
#include "veskcore/internal/adapter/applications/application_adapters.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(NativeResourceScope)
BASE_JSON_RECORD_CODEC_DEFINE(NativeResourceLocator)
BASE_JSON_RECORD_CODEC_DEFINE(NativeResourceElement)
BASE_JSON_RECORD_CODEC_DEFINE(NativeResourceRequest)
BASE_JSON_RECORD_CODEC_DEFINE(NativeResourceResult)

}  // namespace veskcore::adapter
