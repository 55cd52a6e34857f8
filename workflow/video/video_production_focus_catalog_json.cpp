// The JSON codecs of the records in video_production_focus_catalog.h, compiled once for the module.
#include "workflow/video/video_production_focus_catalog.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusDefinition)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusCatalog)
BASE_JSON_RECORD_CODEC_DEFINE(VideoProductionFocusPreference)

}  // namespace workflow
