// The JSON codecs of the records in definition.h, compiled once for the module.
#include "workflow/definition.h"

namespace workflow {

BASE_JSON_RECORD_CODEC_DEFINE(PreferenceProviderReference)
BASE_JSON_RECORD_CODEC_DEFINE(PreparationPreferenceScope)
BASE_JSON_RECORD_CODEC_DEFINE(PreparationConsentDeclaration)
BASE_JSON_RECORD_CODEC_DEFINE(PreparationContract)
BASE_JSON_RECORD_CODEC_DEFINE(Position)
BASE_JSON_RECORD_CODEC_DEFINE(Condition)
BASE_JSON_RECORD_CODEC_DEFINE(Node)
BASE_JSON_RECORD_CODEC_DEFINE(Edge)
BASE_JSON_RECORD_CODEC_DEFINE(RuntimePolicy)
BASE_JSON_RECORD_CODEC_DEFINE(Definition)

}  // namespace workflow
