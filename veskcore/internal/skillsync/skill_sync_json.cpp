// The JSON codecs of the records in skill_sync.h, compiled once for the module.
#include "veskcore/internal/skillsync/skill_sync.h"

namespace veskcore::skillsync {

BASE_JSON_RECORD_CODEC_DEFINE(SyncResult)

}  // namespace veskcore::skillsync
