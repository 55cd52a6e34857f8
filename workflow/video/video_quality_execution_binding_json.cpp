// The JSON codecs of the records in video_quality_execution_binding.h, compiled once for the module.
#include "workflow/video/video_quality_execution_binding.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoQualityThresholdProfilePin)
BASE_JSON_RECORD_CODEC_DEFINE(VideoQualityPolicyGate)
BASE_JSON_RECORD_CODEC_DEFINE(VideoQualityPolicyPackage)

}  // namespace workflow
