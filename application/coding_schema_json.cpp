// The JSON codecs of the records in coding_schema.h, compiled once for the module.
#include "application/coding_schema.h"

namespace application {

BASE_JSON_RECORD_CODEC_DEFINE(CodingArtifactRef)

}  // namespace application
