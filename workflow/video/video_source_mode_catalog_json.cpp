// The JSON codecs of the records in video_source_mode_catalog.h, compiled once for the module.
#include "workflow/video/video_source_mode_catalog.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceRoleDefinition)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceRoleRequirement)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceGenerationShape)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceModeDefinition)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceModeCatalog)

}  // namespace workflow
