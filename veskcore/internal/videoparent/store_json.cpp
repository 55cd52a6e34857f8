// The JSON codecs of the records in store.h, compiled once for the module.
#include "veskcore/internal/videoparent/store.h"

namespace veskcore::videoparent {

BASE_JSON_RECORD_CODEC_DEFINE(Identity)
BASE_JSON_RECORD_CODEC_DEFINE(Event)
BASE_JSON_RECORD_CODEC_DEFINE(Record)
BASE_JSON_RECORD_CODEC_DEFINE(SequenceCandidate)
BASE_JSON_RECORD_CODEC_DEFINE(SequenceShot)
BASE_JSON_RECORD_CODEC_DEFINE(SequenceRecord)

}  // namespace veskcore::videoparent
