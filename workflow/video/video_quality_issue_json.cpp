// The JSON codecs of the records in video_quality_issue.h, compiled once for the module.
#include "workflow/video/video_quality_issue.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoTimeRange)
BASE_JSON_RECORD_CODEC_DEFINE(VideoRegionRef)
BASE_JSON_RECORD_CODEC_DEFINE(VideoRepairBudget)
BASE_JSON_RECORD_CODEC_DEFINE(VideoQualityIssue)
BASE_JSON_RECORD_CODEC_DEFINE(VideoQualityHumanAcceptance)

}  // namespace workflow
