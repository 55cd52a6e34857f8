// The JSON codecs of the records in video_production_method_snapshot.h, compiled once for the module.
#include "workflow/video/video_production_method_snapshot.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoReviewGateDefinition)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionMethodSnapshot)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionMethodSlice)

}  // namespace workflow
