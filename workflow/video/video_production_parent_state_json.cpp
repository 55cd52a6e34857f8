// The JSON codecs of the records in video_production_parent_state.h, compiled once for the module.
#include "workflow/video/video_production_parent_state.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoParentStageDefinition)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionParentStagePlan)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessArtifactPin)
BASE_JSON_RECORD_CODEC_DEFINE(VideoHarnessStageRuntimeState)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionParentState)

}  // namespace workflow
