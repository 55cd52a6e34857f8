/*
 * Expands the record codec macro for the decision and for the selected capability, giving each its
 * JSON codec.
 */
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_decision.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(webAuthoringDecision)
BASE_JSON_RECORD_CODEC_DEFINE(selectedExplorationCapability)

}  // namespace apps::marrowfin::domain::software_robot_authoring
