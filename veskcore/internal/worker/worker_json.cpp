#include "base/json/record.h"
#include "veskcore/internal/worker/worker.h"

namespace veskcore::worker {
BASE_JSON_RECORD_CODEC_DEFINE(Command)
BASE_JSON_RECORD_CODEC_DEFINE(Result)
BASE_JSON_RECORD_CODEC_DEFINE(Presence)
}  // namespace veskcore::worker
