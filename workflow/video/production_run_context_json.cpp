// The JSON codecs of the records in production_run_context.h, compiled once for the module.
#include "workflow/video/production_run_context.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(ProductionRunBinding)
BASE_JSON_RECORD_CODEC_DEFINE(ProductionRunContext)

}  // namespace workflow
