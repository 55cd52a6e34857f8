// The JSON codecs of the records in video_shot_sequence.h, compiled once for the module.
#include "veskcore/internal/adapter/workflowhost/video_shot_sequence.h"

namespace veskcore::adapter {

BASE_JSON_RECORD_CODEC_DEFINE(videoShotSequenceStartRequest)

}  // namespace veskcore::adapter
