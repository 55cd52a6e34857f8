// The JSON codecs of the records in deployment_snapshot.h, compiled once for the module.
#include "application/deployment_snapshot.h"

namespace application {

BASE_JSON_RECORD_CODEC_DEFINE(DeploymentPolicySnapshotDocument)

}  // namespace application
