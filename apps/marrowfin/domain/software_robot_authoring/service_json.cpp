/*
 * Defines the JSON codec functions that service.h declares for Readiness.
 */
#include "apps/marrowfin/domain/software_robot_authoring/service.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(Readiness)

}  // namespace apps::marrowfin::domain::software_robot_authoring
