// The JSON codecs of the records in deployment_profile.h, compiled once for the module.
#include "application/deployment_profile.h"

namespace application {

BASE_JSON_RECORD_CODEC_DEFINE(HealthCheck)
BASE_JSON_RECORD_CODEC_DEFINE(ExecutionTarget)
BASE_JSON_RECORD_CODEC_DEFINE(Provider)
BASE_JSON_RECORD_CODEC_DEFINE(RouteCandidate)
BASE_JSON_RECORD_CODEC_DEFINE(RoutingPolicy)
BASE_JSON_RECORD_CODEC_DEFINE(TechnicalSelectionAllowedChoice)
BASE_JSON_RECORD_CODEC_DEFINE(DelegatedProviderSelectionPolicy)
BASE_JSON_RECORD_CODEC_DEFINE(AdminProviderSelectionPolicy)
BASE_JSON_RECORD_CODEC_DEFINE(DeploymentProfile)
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityRequirement)

}  // namespace application
