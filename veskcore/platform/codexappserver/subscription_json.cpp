/*
 * Generates the JSON record codec of Notification in its own unit.
 */
#include "veskcore/platform/codexappserver/subscription.h"

namespace veskcore::codexappserver {

BASE_JSON_RECORD_CODEC_DEFINE(Notification)

}  // namespace veskcore::codexappserver
