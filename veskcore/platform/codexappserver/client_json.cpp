/*
 * Defines the JSON codecs of three client record types through one macro.
 */
#include "veskcore/platform/codexappserver/client.h"

namespace veskcore::codexappserver {

BASE_JSON_RECORD_CODEC_DEFINE(DynamicTool)
BASE_JSON_RECORD_CODEC_DEFINE(ImageGeneration)
BASE_JSON_RECORD_CODEC_DEFINE(ToolCall)

}  // namespace veskcore::codexappserver
