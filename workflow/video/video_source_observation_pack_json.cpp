// The JSON codecs of the records in video_source_observation_pack.h, compiled once for the module.
#include "workflow/video/video_source_observation_pack.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoEvidence)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceObservation)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceObservationPack)

}  // namespace workflow
