// The JSON codecs of the records in delegation.h, compiled once for the module.
#include "veskcore/protocol/tool/delegation.h"

namespace veskcore::tool {

BASE_JSON_RECORD_CODEC_DEFINE(NativeResourceDelegationView)

}  // namespace veskcore::tool
