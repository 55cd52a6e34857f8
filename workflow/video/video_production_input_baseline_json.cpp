// The JSON codecs of the records in video_production_input_baseline.h, compiled once for the module.
#include "workflow/video/video_production_input_baseline.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoPreservationRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoTransformationPermission)
BASE_JSON_RECORD_CODEC_DEFINE(VideoInputBaselineProfile)
BASE_JSON_RECORD_CODEC_DEFINE(VideoInputBaselineRule)
BASE_JSON_RECORD_CODEC_DEFINE(VideoInputBaselineRuleCatalog)

}  // namespace workflow
