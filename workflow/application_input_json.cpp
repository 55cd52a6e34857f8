// The JSON codecs of the records in application_input.h, compiled once for the module.
#include "workflow/application_input.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(OperationPreferenceScope)
BASE_JSON_RECORD_CODEC_DEFINE(OperationPreference)

}  // namespace workflow
