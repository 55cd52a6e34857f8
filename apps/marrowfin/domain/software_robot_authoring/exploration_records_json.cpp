#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(systemExplorationRequest)
BASE_JSON_RECORD_CODEC_DEFINE(systemExplorationAction)
BASE_JSON_RECORD_CODEC_DEFINE(systemCapabilityDiscovery)

}  // namespace apps::marrowfin::domain::software_robot_authoring
