// The JSON codecs of the records in provider_binding.h, compiled once for the module.
#include "application/provider_binding.h"

namespace application {

BASE_JSON_RECORD_CODEC_DEFINE(FDEProviderInteractionPolicy)
BASE_JSON_RECORD_CODEC_DEFINE(AuthorizedUserProviderSelection)
BASE_JSON_RECORD_CODEC_DEFINE(ProviderReadinessObservation)
BASE_JSON_RECORD_CODEC_DEFINE(ExecutionBindingResolution)

}  // namespace application
