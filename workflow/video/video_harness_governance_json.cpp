// The JSON codecs of the records in video_harness_governance.h, compiled once for the module.
#include "workflow/video/video_harness_governance.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessReviewQuestion)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessReviewContract)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessReviewAnswer)

}  // namespace workflow
