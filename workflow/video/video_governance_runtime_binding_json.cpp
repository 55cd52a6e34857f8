// The JSON codecs of the records in video_governance_runtime_binding.h, compiled once for the module.
#include "workflow/video/video_governance_runtime_binding.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoGovernancePackagePin)
BASE_JSON_RECORD_CODEC_DEFINE(VideoGovernanceCapabilityPin)
BASE_JSON_RECORD_CODEC_DEFINE(VideoGovernanceRuntimeBinding)

}  // namespace workflow
