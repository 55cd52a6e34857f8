// The JSON codecs of the records in contract.h, compiled once for the module.
#include "apps/marrowfin/domain/localcapability/contract.h"

namespace apps::marrowfin::domain::localcapability {

BASE_JSON_RECORD_CODEC_DEFINE(ContractFieldSpec)
BASE_JSON_RECORD_CODEC_DEFINE(ContractVerificationSpec)
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityContract)

}  // namespace apps::marrowfin::domain::localcapability
