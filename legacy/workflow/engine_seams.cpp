// Operations that persistence, cloud steps, cron and skill-output pipelines fill in.
// Until then they do nothing (or, for the cloud, fail), so a run still ends.
#include "legacy/workflow/workflow_engine_module.h"

namespace legacy::workflow {

// The cloud's final callback (0x402D00CE to the HTTP client) comes with cloud steps; the
// finish has logged its line.
void CWorkflowEngineModule::SendFinalCallback(const RuntimePtr&, const std::string&, const std::string&,
                                              const std::string&) {}

bool CWorkflowEngineModule::PreparePipelineInput(const RuntimePtr&, const TaskState&, Json::Value&,
                                                 Json::Value&, std::string&) {
  return true;  // no pipeline: the step runs with its own parameters
}

bool CWorkflowEngineModule::DispatchCloudStep(const RuntimePtr&, const TaskState&, std::string& error) {
  error = kErrCloudRequestFailed;
  return false;
}

}  // namespace legacy::workflow
