// The JSON codecs of the records in dispatch.h, compiled once for the module.
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::tool {

BASE_JSON_RECORD_CODEC_DEFINE(ResultCallbackRef)
BASE_JSON_RECORD_CODEC_DEFINE(ToolDispatch)

}  // namespace veskcore::tool
