// The JSON codecs of the records in video_shot_requirements.h, compiled once for the module.
#include "workflow/video/video_shot_requirements.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoShotSourceBinding)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotControlBinding)
BASE_JSON_RECORD_CODEC_DEFINE(VideoControlledTransformRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoEffectRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoInteractionRequirement)

}  // namespace workflow
