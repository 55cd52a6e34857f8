#include "base/json/record.h"
#include "veskcore/internal/runtimehost/host.h"

namespace veskcore::runtimehost {
BASE_JSON_RECORD_CODEC_DEFINE(WorkerConnectRequest)
}  // namespace veskcore::runtimehost
