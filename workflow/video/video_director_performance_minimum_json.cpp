// The JSON codecs of the records in video_director_performance_minimum.h, compiled once for the module.
#include "workflow/video/video_director_performance_minimum.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoDirectorPerformanceMinimum)

}  // namespace workflow
