// The JSON codecs of the records in video_production_source.h, compiled once for the module.
#include "workflow/video/video_production_source.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceRange)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionSourceUse)

}  // namespace workflow
