// The JSON codecs of the records in progress.h, compiled once for the module.
#include "veskcore/internal/videoparent/progress.h"

namespace veskcore::videoparent {

BASE_JSON_RECORD_CODEC_DEFINE(ProgressStage)
BASE_JSON_RECORD_CODEC_DEFINE(Progress)

}  // namespace veskcore::videoparent
