// The JSON codecs of the records in video_shot_authorization.h, compiled once for the module.
#include "workflow/video/video_shot_authorization.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoShotCandidateSetAuthorization)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotGenerationAuthorization)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotCandidateComparisonRecord)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotCandidateSelectionReceipt)
BASE_JSON_RECORD_CODEC_DEFINE(VideoShotCandidateReview)

}  // namespace workflow
