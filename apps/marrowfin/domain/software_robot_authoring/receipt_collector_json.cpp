/*
 * Instantiates the webAuthoringAction JSON codec in one translation unit, from the header's field
 * list.
 */
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"

namespace apps::marrowfin::domain::software_robot_authoring {

BASE_JSON_RECORD_CODEC_DEFINE(webAuthoringAction)

}  // namespace apps::marrowfin::domain::software_robot_authoring
