// The JSON codecs of the records in native_runtime.h, compiled once for the module.
#include "apps/marrowfin/domain/localcapability/native_runtime.h"

namespace apps::marrowfin::domain::localcapability {

BASE_JSON_RECORD_CODEC_DEFINE(SoftwareRobotRecordingTarget)
BASE_JSON_RECORD_CODEC_DEFINE(SoftwareRobotWindowCandidate)
BASE_JSON_RECORD_CODEC_DEFINE(SoftwareRobotRecordedAction)

}  // namespace apps::marrowfin::domain::localcapability
