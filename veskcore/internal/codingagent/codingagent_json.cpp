/*
 * Defines here, once, the JSON codecs that codingagent.h declares for its four record types.
 */
#include "veskcore/internal/codingagent/codingagent.h"

namespace veskcore::codingagent {
BASE_JSON_RECORD_CODEC_DEFINE(Check)
BASE_JSON_RECORD_CODEC_DEFINE(Project)
BASE_JSON_RECORD_CODEC_DEFINE(AnalysisRecord)
BASE_JSON_RECORD_CODEC_DEFINE(Record)
}  // namespace veskcore::codingagent
