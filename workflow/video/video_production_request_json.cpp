// The JSON codecs of the records in video_production_request.h, compiled once for the module.
#include "workflow/video/video_production_request.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoRequestedDelivery)
BASE_JSON_RECORD_CODEC_DEFINE(VideoRightsAndSensitivity)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionRequest)

}  // namespace workflow
