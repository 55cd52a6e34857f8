// The JSON codecs of the records in production_receipt.h, compiled once for the module.
#include "workflow/runtimev1/production_receipt.h"

namespace workflow::runtimev1 {

BASE_JSON_RECORD_CODEC_DEFINE(ProductionNodeLineage)
BASE_JSON_RECORD_CODEC_DEFINE(ProductionStageReviewEvidence)
BASE_JSON_RECORD_CODEC_DEFINE(ProductionArtifactReceipt)

}  // namespace workflow::runtimev1
