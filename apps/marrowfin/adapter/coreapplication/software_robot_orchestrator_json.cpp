// The JSON codec of the run/grant request record, compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"

namespace apps::marrowfin::adapter::coreapplication {

BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotRunGrantRequest)

}  // namespace apps::marrowfin::adapter::coreapplication
