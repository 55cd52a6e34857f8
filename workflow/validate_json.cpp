// The JSON codecs of the records in validate.h, compiled once for the module.
#include "workflow/validate.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(ValidationIssue)
BASE_JSON_RECORD_CODEC_DEFINE(ValidationResult)

}  // namespace workflow
