// The JSON codecs of the records in video_performance_choreography.h, compiled once for the module.
#include "workflow/video/video_performance_choreography.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoShotProductionContext)
BASE_JSON_RECORD_CODEC_DEFINE(VideoPerformanceBeat)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotPerformancePlan)
BASE_JSON_RECORD_CODEC_DEFINE(VideoPerformanceChoreographyPlan)

}  // namespace workflow
