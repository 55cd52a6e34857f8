// The JSON codecs of the records in video_structured_review.h, compiled once for the module.
#include "workflow/video/video_structured_review.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoReviewResultEntry)
BASE_JSON_RECORD_CODEC_DEFINE(VideoStructuredReviewReport)
BASE_JSON_RECORD_CODEC_DEFINE(VideoDeterministicReviewResult)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHumanReviewResult)

}  // namespace workflow
