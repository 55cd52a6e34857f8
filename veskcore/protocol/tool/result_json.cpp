// The JSON codecs of the records in result.h, compiled once for the module.
#include "veskcore/protocol/tool/result.h"

namespace veskcore::tool {

BASE_JSON_RECORD_CODEC_DEFINE(ToolResult)

}  // namespace veskcore::tool
