// The JSON codecs of the records in video_repair_plan.h, compiled once for the module.
#include "workflow/video/video_repair_plan.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoRepairPlan)

}  // namespace workflow
