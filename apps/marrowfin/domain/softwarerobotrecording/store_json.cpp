// The JSON codecs of the records in store.h, compiled once for the module.
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"

namespace apps::marrowfin::domain::softwarerobotrecording {

BASE_JSON_RECORD_CODEC_DEFINE(TargetScope)
BASE_JSON_RECORD_CODEC_DEFINE(Session)
BASE_JSON_RECORD_CODEC_DEFINE(StepEdit)
BASE_JSON_RECORD_CODEC_DEFINE(NormalizedEvidence)
BASE_JSON_RECORD_CODEC_DEFINE(DerivedArtifact)

}  // namespace apps::marrowfin::domain::softwarerobotrecording
