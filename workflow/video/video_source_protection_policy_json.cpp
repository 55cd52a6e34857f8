// The JSON codecs of the records in video_source_protection_policy.h, compiled once for the module.
#include "workflow/video/video_source_protection_policy.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceProtectionConstraint)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceProtectionPolicy)

}  // namespace workflow
