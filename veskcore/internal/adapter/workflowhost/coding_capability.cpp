#include "veskcore/internal/adapter/workflowhost/coding_capability.h"

#include <filesystem>
#include <map>
#include <system_error>

#include "application/coding_execution_contract.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/task_runner.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/codingagent/codingagent.h"
#include "veskcore/internal/codingagent/execution.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

namespace json = base::json;

namespace {

constexpr std::string_view kOtherCodingTools[] = {"coding_observation_read", "coding_change_candidate",
                                                  "coding_change_accept",    "coding_product_analyze",
                                                  "coding_product_specify",  "coding_implementation_plan",
                                                  "coding_tasks_decompose",  "coding_artifacts_check"};

constexpr std::string_view kExecutorControlKeys[] = {"_provider_policy_hash", "_workflow_content_hash",
                                                     "_application_version"};

struct CodingProviderConfig {
  std::string git_executable;
  std::map<std::string, codingagent::Project> projects;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = CodingProviderConfig;
    return j::Fields(j::Field("git_executable", &R::git_executable), j::Field("projects", &R::projects));
  }
};

skill::Result Failed(std::string_view code) {
  skill::Result r;
  r.status = "failed";
  r.error_code = r.error_message = std::string(code);
  return r;
}

// A confirmation is a completed interaction of the same workflow instance, enterprise and
// user; anything else leaves the planning chain waiting for a person.
class WorkflowInteractionConfirmations final : public codingagent::ConfirmationCheck {
 public:
  explicit WorkflowInteractionConfirmations(Server& server) : server_(server) {}
  base::Status Confirmed(const codingagent::Identity& who, std::string_view interaction_id) override {
    WorkflowV1Host* host = server_.workflowV1();
    if (!host) return base::Fail("workflow_host_unavailable");
    auto interactions = host->service().Interactions({who.Enterprise, who.User}, who.Workflow);
    if (!interactions) return base::Fail(interactions.error());
    for (const auto& it : *interactions) {
      if (it.interaction_id == interaction_id && it.instance_id == who.Workflow &&
          it.status == workflow::runtimev1::kInteractionCompleted) {
        return base::Ok();
      }
    }
    return base::Fail("workflow_interaction_not_completed");
  }

 private:
  Server& server_;
};

// The coding agent's background work on the server's task runner.
class RunnerTasks final : public codingagent::BackgroundTasks {
 public:
  explicit RunnerTasks(TaskRunner& runner) : runner_(runner) {}
  bool Start(Task task) override { return runner_.Start(std::move(task)); }

 private:
  TaskRunner& runner_;
};

struct CodingSessions {
  explicit CodingSessions(TaskRunner& runner) : tasks(runner), sessions(tasks) {}
  RunnerTasks tasks;
  codingagent::ExecutionSessions sessions;
};

}  // namespace

std::shared_ptr<codingagent::ExecutionSessions> newCodingExecutionSessions(TaskRunner& runner) {
  auto owner = std::make_shared<CodingSessions>(runner);
  return std::shared_ptr<codingagent::ExecutionSessions>(owner, &owner->sessions);
}

bool isCodingTool(std::string_view tool_name) {
  if (application::CodingExecutionContract(tool_name)) return true;
  for (std::string_view t : kOtherCodingTools) {
    if (t == tool_name) return true;
  }
  return false;
}

std::optional<skill::Result> executeCodingCapability(const base::Context& ctx, Server& server,
                                                     std::string_view application_id,
                                                     const std::string& workflow_instance_id,
                                                     const skill::Dispatch& dispatch,
                                                     const application::Provider& provider) {
  if (!isCodingTool(dispatch.tool_name)) return std::nullopt;
  if (application_id != kCodingApplicationID) return Failed(kErrCodingApplicationMismatch);
  auto bytes = json::Encode(provider.config);
  if (!bytes) return Failed(kErrCodingProviderConfigurationInvalid);
  auto settings = json::Decode<CodingProviderConfig>(*bytes);
  if (!settings) return Failed(kErrCodingProviderConfigurationInvalid);
  std::error_code ec;
  const std::filesystem::path runtime = std::filesystem::absolute(server.cfg().RuntimeDir, ec);
  if (ec) return Failed(codingagent::kErrStateUnavailable);
  codingagent::Config config{.StateRoot = (runtime / kCodingStateDirectory).string(),
                             .GitExecutable = std::move(settings->git_executable),
                             .Endpoint = server.cfg().CodexAppServerEndpoint,
                             .Token = server.cfg().CodexAppServerToken,
                             .Projects = std::move(settings->projects)};
  // The executor's control keywords are for the skill runtime, not arguments of the node:
  // the consistency check refuses any key of its own list, so they are taken off here.
  skill::Dispatch call = dispatch;
  if (call.arguments) {
    for (std::string_view key : kExecutorControlKeys) call.arguments->Erase(key);
  }
  WorkflowInteractionConfirmations confirmations(server);
  codingagent::Service agent(std::move(config), nullptr, &confirmations, server.codingSessions());
  return agent.Execute(ctx, workflow_instance_id, call);
}

}  // namespace veskcore::adapter
