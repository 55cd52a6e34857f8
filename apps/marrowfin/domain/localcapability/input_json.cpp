// The JSON codecs of the records in input.h, compiled once for the module.
#include "apps/marrowfin/domain/localcapability/input.h"

namespace apps::marrowfin::domain::localcapability {

BASE_JSON_RECORD_CODEC_DEFINE(NormalizedCapabilityInput)

}  // namespace apps::marrowfin::domain::localcapability
