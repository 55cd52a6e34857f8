// The JSON codecs of the records in video_capability_requirement_plan.h, compiled once for the module.
#include "workflow/video/video_capability_requirement_plan.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoCapabilityRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoQualityGateRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHumanCheckpointRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoRepairPolicyRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoCapabilityRequirementPlan)

}  // namespace workflow
