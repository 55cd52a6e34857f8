// The JSON codecs of the records in video_harness_stage_exchange.h, compiled once for the module.
#include "workflow/video/video_harness_stage_exchange.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessResponseSchemaPin)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessStageBudget)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessStageRequest)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessStageResult)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessOutputValidation)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessStageCommit)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessResultDecision)

}  // namespace workflow
