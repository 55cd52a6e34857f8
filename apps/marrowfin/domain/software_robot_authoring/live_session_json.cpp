/*
 * Defines the JSON codecs of the live views and outputs declared in the header, each built from
 * its record's JsonFields list.
 */
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(LiveExplorationStateView)
BASE_JSON_RECORD_CODEC_DEFINE(LiveExplorationEdgeView)
BASE_JSON_RECORD_CODEC_DEFINE(LiveExplorationCandidateView)
BASE_JSON_RECORD_CODEC_DEFINE(LiveExplorationTurnOutput)
BASE_JSON_RECORD_CODEC_DEFINE(LiveExplorationReportOutput)

}  // namespace apps::marrowfin::domain::software_robot_authoring
