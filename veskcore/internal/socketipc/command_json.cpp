// The JSON codecs of the records in command.h, compiled once for the module.
#include "veskcore/internal/socketipc/command.h"

namespace veskcore::socketipc {

BASE_JSON_RECORD_CODEC_DEFINE(CommandRequest)

}  // namespace veskcore::socketipc
