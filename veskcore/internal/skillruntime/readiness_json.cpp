// The JSON codecs of the records in readiness.h, compiled once for the module.
#include "veskcore/internal/skillruntime/readiness.h"

namespace veskcore::skillruntime {

BASE_JSON_RECORD_CODEC_DEFINE(dependencyReadinessDetail)
BASE_JSON_RECORD_CODEC_DEFINE(dependencyReadiness)

}  // namespace veskcore::skillruntime
