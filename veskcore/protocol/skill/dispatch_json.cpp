// The JSON codecs of the records in dispatch.h, compiled once for the module.
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::skill {

BASE_JSON_RECORD_CODEC_DEFINE(Dispatch)
BASE_JSON_RECORD_CODEC_DEFINE(Result)

}  // namespace veskcore::skill
