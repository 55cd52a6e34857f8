// The JSON codecs of the records in coding_consistency.h, compiled once for the module.
#include "application/coding_consistency.h"

namespace application {

BASE_JSON_RECORD_CODEC_DEFINE(CodingTraceRow)

}  // namespace application
