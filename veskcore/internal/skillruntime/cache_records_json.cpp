// The JSON codecs of the records in cache_records.h, compiled once for the module.
#include "veskcore/internal/skillruntime/cache_records.h"

namespace veskcore::skillruntime {

BASE_JSON_RECORD_CODEC_DEFINE(authorizationProjection)
BASE_JSON_RECORD_CODEC_DEFINE(executionWorkspaceSkill)
BASE_JSON_RECORD_CODEC_DEFINE(executionWorkspaceCache)
BASE_JSON_RECORD_CODEC_DEFINE(catalogSkill)
BASE_JSON_RECORD_CODEC_DEFINE(manifestCache::Manifest)
BASE_JSON_RECORD_CODEC_DEFINE(manifestCache)
BASE_JSON_RECORD_CODEC_DEFINE(skillFileCache)
BASE_JSON_RECORD_CODEC_DEFINE(skillAssetCache)

}  // namespace veskcore::skillruntime
