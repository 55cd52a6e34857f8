#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(webParameterDefinition)

}  // namespace apps::marrowfin::domain::software_robot_authoring
