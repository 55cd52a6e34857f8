// The JSON codecs of the records in video_source_mode_preference.h, compiled once for the module.
#include "workflow/video/video_source_mode_preference.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceRoleAssignment)
BASE_JSON_RECORD_CODEC_DEFINE(VideoSourceModePreference)

}  // namespace workflow
