// The JSON codecs of the records in video_source_mode_selection.h, compiled once for the module.
#include "workflow/video/video_source_mode_selection.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceModeSelection)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceExtractionTask)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceExtractionPlan)

}  // namespace workflow
