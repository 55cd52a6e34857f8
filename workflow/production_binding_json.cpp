// The JSON codecs of the records in production_binding.h, compiled once for the module.
#include "workflow/production_binding.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(ProductionCapabilityBinding)

}  // namespace workflow
