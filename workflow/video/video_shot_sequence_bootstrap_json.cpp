// The JSON codecs of the records in video_shot_sequence_bootstrap.h, compiled once for the module.
#include "workflow/video/video_shot_sequence_bootstrap.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoShotPreparedWorkflow)
BASE_JSON_RECORD_CODEC_DEFINE(VideoAuthorizedAudioInput)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotSequenceEntry)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotSequenceBootstrap)

}  // namespace workflow
