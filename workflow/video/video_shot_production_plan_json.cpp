// The JSON codecs of the records in video_shot_production_plan.h, compiled once for the module.
#include "workflow/video/video_shot_production_plan.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoShotAssemblyPlan)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotProductionPlan)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotProductionValidationIssue)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotProductionValidationReport)

}  // namespace workflow
