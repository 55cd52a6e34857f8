// The JSON codecs of the records in video_shot_execution_manifest.h, compiled once for the module.
#include "workflow/video/video_shot_execution_manifest.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoShotGenerationControl)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotRelayContract)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotReviewContract)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotExecutionSelection)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotExecutionManifest)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotRelayInput)

}  // namespace workflow
