// The JSON codecs of the records in software_robot_catalog.h, compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"

namespace apps::marrowfin::adapter::coreapplication {

BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotParameterDefinition)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotStepView)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotShellCatalogItem)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotModuleGroup)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotApplicationGroup)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotDefinitionSaveRequest)

}  // namespace apps::marrowfin::adapter::coreapplication
