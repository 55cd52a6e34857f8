// The JSON codecs of the orchestration session, turn view and workflow graph records,
// compiled once for the module.
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestration.h"
#include "base/json/reader.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;

BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotOrchestrationTurnView)
BASE_JSON_RECORD_CODEC_DEFINE(persistedOrchestrationSession)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotWorkflowDAGNode)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotWorkflowDAGEdge)
BASE_JSON_RECORD_CODEC_DEFINE(softwareRobotWorkflowDAG)

base::Result<std::string> encodeOrchestrationSession(const persistedOrchestrationSession& s) {
  return json::Encode(s);
}

base::Result<persistedOrchestrationSession> decodeOrchestrationSession(std::string_view text) {
  // A step's parameters, read from the model's answer at the default depth, sit three
  // levels down here (the file, "turns" or "history", the step), so the file may nest three
  // levels deeper than the parameters that were accepted.
  json::DecodeOptions o;
  o.members = json::Members::kLenient;
  o.read.max_depth = json::kDefaultMaxDepth + 3;
  return json::Decode<persistedOrchestrationSession>(text, o);
}

base::Result<json::Value> turnViewValue(const softwareRobotOrchestrationTurnView& v) {
  return json::ToValue(v);
}

base::Result<json::Value> workflowDAGValue(const softwareRobotWorkflowDAG& d) { return json::ToValue(d); }

base::Result<json::Value> capabilityOrchestrationDecisionValue(const CapabilityOrchestrationDecision& d) {
  return json::ToValue(d);
}

}  // namespace apps::marrowfin::adapter::coreapplication
