// The JSON codecs of the records in joint_acceptance_repository.h, compiled once for the module.
#include "workflow/runtimev1/joint_acceptance_repository.h"

namespace workflow::runtimev1 {

BASE_JSON_RECORD_CODEC_DEFINE(StoredRealJointAcceptance)

}  // namespace workflow::runtimev1
