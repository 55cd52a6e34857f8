#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(systemExplorationState)
BASE_JSON_RECORD_CODEC_DEFINE(systemExplorationEdge)
BASE_JSON_RECORD_CODEC_DEFINE(systemCapabilityCandidate)
BASE_JSON_RECORD_CODEC_DEFINE(systemExplorationReport)

}  // namespace apps::marrowfin::domain::software_robot_authoring
