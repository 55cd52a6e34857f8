// The JSON codecs of the records in video_source_temporal_evidence.h, compiled once for the module.
#include "workflow/video/video_source_temporal_evidence.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceMediaFacts)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceTemporalSample)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceTemporalSampleSet)

}  // namespace workflow
