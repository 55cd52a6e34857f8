// The JSON codecs of the records in acceptance.h, compiled once for the module.
#include "apps/marrowfin/domain/localcapability/acceptance.h"

namespace apps::marrowfin::domain::localcapability {

BASE_JSON_RECORD_CODEC_DEFINE(CapabilityAcceptanceRequest)
BASE_JSON_RECORD_CODEC_DEFINE(AcceptanceCaseResult)
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityAcceptanceReport)

}  // namespace apps::marrowfin::domain::localcapability
