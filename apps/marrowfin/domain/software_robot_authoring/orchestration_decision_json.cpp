// The JSON codecs of the orchestration decision records, compiled once for the module.
#include "apps/marrowfin/domain/software_robot_authoring/orchestration_decision.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;

// CapabilityOrchestrationDecision and rawOrchestrationDecision have separate codecs because model
// text is decoded into the raw record, while the finished decision is encoded from the other.
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityParameterContract)
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityOrchestrationSpec)
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityOrchestrationTurnRecord)
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityOrchestrationRequest)
BASE_JSON_RECORD_CODEC_DEFINE(CapabilityOrchestrationDecision)
BASE_JSON_RECORD_CODEC_DEFINE(rawOrchestrationDecision)

base::Result<json::Value> orchestrationRecordValue(const CapabilityOrchestrationRequest& r) {
  return json::ToValue(r);
}

// Decodes the text as given. A caller with prose around the JSON must cut the object out first.
base::Result<rawOrchestrationDecision> decodeRawOrchestrationDecision(std::string_view text) {
  json::DecodeOptions o;
  // Lenient member handling applies to this decode only, since the text is written by a model.
  o.members = json::Members::kLenient;
  return json::Decode<rawOrchestrationDecision>(text, o);
}

base::Result<json::Value> orchestrationDecisionValue(const CapabilityOrchestrationDecision& r) {
  return json::ToValue(r);
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
