// Local steps: the skill security gate, dependency outputs merged into the parameters,
// the inferred init action and the automatic init call, then one run of the skill.
#include "legacy/skills/local_skill.h"
#include "legacy/skills/skill_http_proxy.h"
#include "legacy/skills/skill_security.h"
#include "legacy/workflow/json_rules.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/workflow/workspace_path.h"
#include "legacy/xmbs/text_utils.h"

namespace legacy::workflow {

namespace {

bool InfersInit(const std::string& step_id) {
  return step_id == "init" || step_id.rfind("init_", 0) == 0 || step_id.find("_init") != std::string::npos;
}

}  // namespace

Json::Value CWorkflowEngineModule::DispatchStep(const RuntimePtr& runtime, const TaskState& step,
                                                std::string& error) {
  if (step.task.execution_node == "localhost") return RunLocalStep(runtime, step, error);
  error = kErrUnsupportedExecutionNode + step.task.execution_node;
  return Json::Value(Json::objectValue);
}

Json::Value CWorkflowEngineModule::RunLocalStep(const RuntimePtr& runtime, const TaskState& step,
                                                std::string& error) {
  const std::string& workflow_id = runtime->definition.workflow_id;
  const std::string skill_workspace =
      WorkspaceDirFor(workflow_id.empty() ? runtime->session_id : workflow_id);
  if (!IsStrictWorkspaceDescendant(config_.root, skill_workspace)) {
    error = "skill_workspace_invalid";
    return Json::Value(Json::objectValue);
  }
  const std::string& skill = step.task.skill_name;
  skills::SkillSecurityRequest gate;
  if (!skills::SkillSecurity::CheckSkillAllowed(skill, gate, TraceLog(), error, config_.root))
    return Json::Value(Json::objectValue);

  Json::Value params =
      step.resolved_parameters.isObject() ? step.resolved_parameters : Json::Value(Json::objectValue);
  Json::Value pipeline_output;
  if (!PreparePipelineInput(runtime, step, params, pipeline_output, error))
    return Json::Value(Json::objectValue);
  if (!pipeline_output.isNull()) return pipeline_output;

  for (const std::string& dep : step.task.depends_on) {
    Json::Value out;
    {
      std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
      const auto it = runtime->tasks.find(dep);
      if (it != runtime->tasks.end()) out = it->second.output;
    }
    if (!IsObjectOrNull(out)) continue;
    const Json::Value* data = out.isObject() ? out.find("data", "data" + 4) : nullptr;
    if (data != nullptr && IsObjectOrNull(*data)) out = *data;
    MergeMissingMembers(params, out);
  }
  if (!params.isMember("action") && InfersInit(step.task.step_id)) {
    params["action"] = "init";
    Log("[Workflow] inferred init action step=%s skill=%s\n", step.task.step_id.c_str(), skill.c_str());
  }

  const bool approved = !step.task.requires_user_confirmation || step.auth_granted;
  const int32_t timeout =
      step.task.timeout_seconds < 1 ? kDefaultStepTimeoutSeconds : step.task.timeout_seconds;
  skills::LocalSkillOptions options;
  options.root = config_.root;
  options.entry = gate.entry;
  options.cancel = skill_stop_;
  skills::SkillHttpProxy& proxy = skills::SkillHttpProxy::Instance();
  if (proxy.EnsureStarted()) {
    options.proxy_socket = proxy.PipeName();
    options.proxy_token = proxy.IssueToken(gate.allowed_domains, gate.block_private_ip);
  }
  auto run = [&](const std::string& invocation, const Json::Value& p, Json::Value& answer, std::string& err) {
    (void)skills::LocalSkill(answer, runtime->session_id, invocation, workflow_id, skill, p, skill_workspace,
                             kTempDir, approved, timeout, gate.sandbox_level, gate.allowed_roots,
                             gate.allowed_domains, gate.block_private_ip, TraceLog(), err, options);
  };

  if (GetStringField(params, "action", "") != "init" && gate.require_init) {
    Json::Value init_params(Json::objectValue), answer;
    init_params["action"] = "init";
    std::string init_error;
    run(step.task.step_id + "_auto_init", init_params, answer, init_error);
    Json::Value reply = answer;
    if (answer.isObject() && answer["execution_result"].isObject()) reply = answer["execution_result"];
    const Json::Value* data = reply.isObject() ? reply.find("data", "data" + 4) : nullptr;
    if (reply.isObject() && GetStringField(reply, "status", "") == "success" && data != nullptr &&
        IsObjectOrNull(*data)) {
      MergeMissingMembers(params, *data);
      Log("[Workflow] auto-init merged step=%s skill=%s data=%s\n", step.task.step_id.c_str(), skill.c_str(),
          xmbs::MaskJsonSecrets(JsonToSingleLine(*data)).c_str());
    } else {
      Log("[Workflow] auto-init skipped step=%s skill=%s err=%s result=%s\n", step.task.step_id.c_str(),
          skill.c_str(), init_error.c_str(), xmbs::MaskJsonSecrets(JsonToSingleLine(reply)).c_str());
    }
  }

  Log("[Workflow] dispatch local step=%s skill=%s params=%s\n", step.task.step_id.c_str(), skill.c_str(),
      xmbs::MaskJsonSecrets(JsonToSingleLine(params)).c_str());
  Json::Value answer;
  error.clear();
  run(step.task.step_id, params, answer, error);
  if (!options.proxy_token.empty()) proxy.RevokeToken(options.proxy_token);

  if (answer.isObject() && answer.isMember("audit_log")) {
    std::lock_guard<std::recursive_mutex> lock(runtime->mutex);
    const auto it = runtime->tasks.find(step.task.step_id);
    if (it != runtime->tasks.end()) it->second.audit_log = answer["audit_log"];
  }
  if (answer.isObject() && error.empty() && GetStringField(answer, "status", "") == "failed") {
    const Json::Value& result = answer["execution_result"];
    // A failure report without a message still fails the step.
    error = result.isObject() ? GetStringField(result, "error_message", "") : std::string();
    if (error.empty()) error = skills::kLocalSkillFailed;
  }
  if (answer.isObject() && answer.isMember("execution_result")) return answer["execution_result"];
  return answer;
}

}  // namespace legacy::workflow
