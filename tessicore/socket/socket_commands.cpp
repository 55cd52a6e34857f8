#include "tessicore/socket/socket_commands.h"

#include "tessicore/json/flat_fields.h"
#include "tessicore/json/json_text.h"
#include "tessicore/socket/socket_frame.h"
#include "tessicore/workflow/local_workflow.h"

namespace tessicore::socket {
namespace {

std::string Field(std::string_view payload, std::string_view key) {
  return json::ExtractJsonStringField(payload, key, json::FieldVariant::kSocket);
}

std::string ObjectField(std::string_view payload, std::string_view key) {
  return json::ExtractJsonRawField(payload, key, json::FieldVariant::kSocket);
}

}  // namespace

SocketCommandResult SocketCommandResultJson(int32_t code, std::string_view cmd, std::string_view status,
                                            std::string_view message, std::string_view payload) {
  std::string out = "{";
  bool first = true;
  json::WriteJsonStringMember(out, "schema", "veskcore.socket_command_result.v1", first);
  json::WriteJsonStringMember(out, "cmd", cmd, first);
  json::WriteJsonStringMember(out, "status", status, first);
  json::WriteJsonStringMember(out, "message", message, first);
  json::WriteJsonValueMember(out, "payload", payload, first);
  out += "}";
  return SocketCommandResult{code, std::move(out)};
}

SocketCommandResult HandleListSkillsCommand(const SkillCallService& skills) {
  return SocketCommandResultJson(kRunSkillFrameCode, "list_skills_result", "success", "ok",
                                 skills.CapabilityInventoryJson());
}

SocketCommandResult HandleRunSkillCommand(const SkillCallService& skills, std::string_view payload) {
  SkillInvocation invocation;
  invocation.tenant_id = Field(payload, "tenant_id");
  invocation.task_id = Field(payload, "task_id");
  invocation.dispatch_id = Field(payload, "dispatch_id");
  invocation.invocation_id = Field(payload, "invocation_id");
  invocation.skill_name = Field(payload, "skill_name");
  if (invocation.skill_name.empty()) invocation.skill_name = Field(payload, "skill_code");
  if (invocation.skill_name.empty()) invocation.skill_name = Field(payload, "skill_id");
  invocation.input = ObjectField(payload, "input");
  const SkillResult result = skills.Invoke(invocation);
  return SocketCommandResultJson(kRunSkillFrameCode, "run_skill_result",
                                 result.IsSuccess() ? "success" : "failed", result.message,
                                 ToolResultJson(invocation, result));
}

SocketCommandResult HandleWorkflowRunCommand(const SkillCallService& skills, std::string_view payload) {
  LocalWorkflowRequest request;
  request.workflow_id = Field(payload, "workflow_id");
  request.tenant_id = Field(payload, "tenant_id");
  request.task_id = Field(payload, "task_id");
  LocalWorkflowStep step;
  step.step_id = Field(payload, "step_id");
  if (step.step_id.empty()) step.step_id = "step-1";
  step.skill_name = Field(payload, "skill_name");
  if (step.skill_name.empty()) step.skill_name = Field(payload, "skill_code");
  step.input = ObjectField(payload, "input");
  request.steps.push_back(std::move(step));
  const WorkflowSnapshot snapshot = RunLocalWorkflow(skills, request);
  return SocketCommandResultJson(kReplyFrameCode, "workflow_run_result",
                                 snapshot.IsSuccess() ? "success" : "failed", snapshot.message,
                                 WorkflowSnapshotJson(snapshot));
}

SocketCommandResult DispatchSocketCommand(const SkillCallService& skills, int32_t code,
                                          std::string_view payload) {
  const std::string cmd = Field(payload, "cmd");
  if (cmd == "list_skills") return HandleListSkillsCommand(skills);
  if (cmd == "run_skill" || code == kRunSkillFrameCode) return HandleRunSkillCommand(skills, payload);
  if (cmd == "workflow_run") return HandleWorkflowRunCommand(skills, payload);
  return SocketCommandResultJson(code, cmd.empty() ? "unknown" : cmd, "failed", "unsupported_socket_command",
                                 "{}");
}

}  // namespace tessicore::socket
