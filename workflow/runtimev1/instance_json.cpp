// The JSON codecs of the records in instance.h, compiled once for the module.
#include "workflow/runtimev1/instance.h"

namespace workflow::runtimev1 {

BASE_JSON_RECORD_CODEC_DEFINE(ExecutionError)
BASE_JSON_RECORD_CODEC_DEFINE(DefinitionRecord)
BASE_JSON_RECORD_CODEC_DEFINE(VersionRecord)
BASE_JSON_RECORD_CODEC_DEFINE(InstanceRecord)
BASE_JSON_RECORD_CODEC_DEFINE(Event)
BASE_JSON_RECORD_CODEC_DEFINE(NodeRun)
BASE_JSON_RECORD_CODEC_DEFINE(Artifact)
BASE_JSON_RECORD_CODEC_DEFINE(Interaction)
BASE_JSON_RECORD_CODEC_DEFINE(InteractionControl)

}  // namespace workflow::runtimev1
