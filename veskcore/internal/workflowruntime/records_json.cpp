// The JSON codecs of the records in records.h, compiled once for the module.
#include "veskcore/internal/workflowruntime/records.h"

namespace veskcore::workflowruntime {

BASE_JSON_RECORD_CODEC_DEFINE(Step)
BASE_JSON_RECORD_CODEC_DEFINE(Definition)
BASE_JSON_RECORD_CODEC_DEFINE(Reference)
BASE_JSON_RECORD_CODEC_DEFINE(RunRequest)
BASE_JSON_RECORD_CODEC_DEFINE(StepResult)
BASE_JSON_RECORD_CODEC_DEFINE(Snapshot)
BASE_JSON_RECORD_CODEC_DEFINE(SyncResult)

}  // namespace veskcore::workflowruntime
