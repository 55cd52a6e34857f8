// The JSON codecs of the records in video_storyboard_plan.h, compiled once for the module.
#include "workflow/video/video_storyboard_plan.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoStoryboardShot)
BASE_JSON_RECORD_CODEC_DEFINE(VideoStoryboardTransition)
BASE_JSON_RECORD_CODEC_DEFINE(VideoStoryboardPlan)
BASE_JSON_RECORD_CODEC_DEFINE(VideoStoryboardValidationIssue)
BASE_JSON_RECORD_CODEC_DEFINE(VideoStoryboardValidationReport)

}  // namespace workflow
