// The JSON codecs of the records in video_source_geometry_evidence.h, compiled once for the module.
#include "workflow/video/video_source_geometry_evidence.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceRegionEvidence)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceGeometryEvidence)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductControlAttribute)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductTextureFeature)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductFeatureEvidence)

}  // namespace workflow
