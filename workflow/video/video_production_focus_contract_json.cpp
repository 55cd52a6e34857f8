// The JSON codecs of the records in video_production_focus_contract.h, compiled once for the module.
#include "workflow/video/video_production_focus_contract.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusTargetCandidate)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusCandidateSet)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusSemanticProposal)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusProposal)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusTargetBinding)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusContract)

}  // namespace workflow
