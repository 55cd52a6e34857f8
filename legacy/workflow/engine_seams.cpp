// Operations that persistence, cloud steps, cron and skill-output pipelines fill in.
// Until then they do nothing (or, for the cloud, fail), so a run still ends.
#include "legacy/workflow/workflow_engine_module.h"

namespace legacy::workflow {

bool CWorkflowEngineModule::PreparePipelineInput(const RuntimePtr&, const TaskState&, Json::Value&,
                                                 Json::Value&, std::string&) {
  return true;  // no pipeline: the step runs with its own parameters
}

}  // namespace legacy::workflow
