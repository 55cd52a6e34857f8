/*
 * Emits the out-of-line JSON codec definitions for systemExplorationDecision through the record
 * macro.
 */
#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(systemExplorationDecision)

}  // namespace apps::marrowfin::domain::software_robot_authoring
