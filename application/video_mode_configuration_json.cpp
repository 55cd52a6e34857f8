// The JSON codecs of the records in video_mode_configuration.h, compiled once for the module.
#include "application/video_mode_configuration.h"

namespace application {

BASE_JSON_RECORD_CODEC_DEFINE(VideoCreationModeDecision)
BASE_JSON_RECORD_CODEC_DEFINE(VideoCreationModeResourceBinding)
BASE_JSON_RECORD_CODEC_DEFINE(VideoCreationModeConfiguration)

}  // namespace application
