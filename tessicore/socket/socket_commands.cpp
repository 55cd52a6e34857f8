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

// The payload's "input" object, in the payload's own buffer.
std::string TakeObjectField(std::string&& payload, std::string_view key) {
  return json::TakeJsonRawField(std::move(payload), key, json::FieldVariant::kSocket);
}

// Every member of the reply record before the payload's value.
std::string SocketResultHead(std::string_view cmd, std::string_view status, std::string_view message) {
  std::string out = "{";
  bool first = true;
  json::WriteJsonStringMember(out, "schema", "veskcore.socket_command_result.v1", first);
  json::WriteJsonStringMember(out, "cmd", cmd, first);
  json::WriteJsonStringMember(out, "status", status, first);
  json::WriteJsonStringMember(out, "message", message, first);
  out += ",\"payload\":";
  return out;
}

}  // namespace

SocketCommandResult SocketCommandResultJson(int32_t code, std::string_view cmd, std::string_view status,
                                            std::string_view message, std::string_view payload) {
  std::string out = SocketResultHead(cmd, status, message);
  if (json::IsJsonContainerText(payload)) {
    out += payload;
  } else {
    json::AppendJsonQuoted(out, payload);
  }
  out += "}";
  return SocketCommandResult{code, std::move(out)};
}

SocketCommandResult WrapSocketCommandResult(int32_t code, std::string_view cmd, std::string_view status,
                                            std::string_view message, std::string&& payload) {
  if (!json::IsJsonContainerText(payload))
    return SocketCommandResultJson(code, cmd, status, message, payload);
  return SocketCommandResult{code,
                             json::WrapText(SocketResultHead(cmd, status, message), std::move(payload), "}")};
}

SocketCommandResult HandleListSkillsCommand(const SkillCallService& skills) {
  return SocketCommandResultJson(kRunSkillFrameCode, "list_skills_result", "success", "ok",
                                 skills.CapabilityInventoryJson());
}

SocketCommandResult HandleRunSkillCommand(const SkillCallService& skills, std::string payload) {
  SkillInvocation invocation;
  invocation.tenant_id = Field(payload, "tenant_id");
  invocation.task_id = Field(payload, "task_id");
  invocation.dispatch_id = Field(payload, "dispatch_id");
  invocation.invocation_id = Field(payload, "invocation_id");
  invocation.skill_name = Field(payload, "skill_name");
  if (invocation.skill_name.empty()) invocation.skill_name = Field(payload, "skill_code");
  if (invocation.skill_name.empty()) invocation.skill_name = Field(payload, "skill_id");
  invocation.input = TakeObjectField(std::move(payload), "input");
  SkillResult result = skills.Invoke(invocation);
  std::string().swap(invocation.input);  // not part of the reply: let it go first
  const std::string status = result.IsSuccess() ? "success" : "failed";
  const std::string message = result.message;
  return WrapSocketCommandResult(kRunSkillFrameCode, "run_skill_result", status, message,
                                 ToolResultJson(invocation, std::move(result)));
}

SocketCommandResult HandleWorkflowRunCommand(const SkillCallService& skills, std::string payload) {
  LocalWorkflowRequest request;
  request.workflow_id = Field(payload, "workflow_id");
  request.tenant_id = Field(payload, "tenant_id");
  request.task_id = Field(payload, "task_id");
  LocalWorkflowStep step;
  step.step_id = Field(payload, "step_id");
  if (step.step_id.empty()) step.step_id = "step-1";
  step.skill_name = Field(payload, "skill_name");
  if (step.skill_name.empty()) step.skill_name = Field(payload, "skill_code");
  step.input = TakeObjectField(std::move(payload), "input");
  request.steps.push_back(std::move(step));
  WorkflowSnapshot snapshot = RunLocalWorkflow(skills, std::move(request));
  const std::string status = snapshot.IsSuccess() ? "success" : "failed";
  const std::string message = snapshot.message;
  return WrapSocketCommandResult(kReplyFrameCode, "workflow_run_result", status, message,
                                 WorkflowSnapshotJson(std::move(snapshot)));
}

SocketCommandResult DispatchSocketCommandInPlace(const SkillCallService& skills, int32_t code,
                                                 std::string&& payload) {
  const std::string cmd = Field(payload, "cmd");
  if (cmd == "list_skills") return HandleListSkillsCommand(skills);
  if (cmd == "run_skill" || code == kRunSkillFrameCode)
    return HandleRunSkillCommand(skills, std::move(payload));
  if (cmd == "workflow_run") return HandleWorkflowRunCommand(skills, std::move(payload));
  return SocketCommandResultJson(code, cmd.empty() ? "unknown" : cmd, "failed", "unsupported_socket_command",
                                 "{}");
}

SocketCommandResult DispatchSocketCommand(const SkillCallService& skills, int32_t code,
                                          std::string_view payload) {
  return DispatchSocketCommandInPlace(skills, code, std::string(payload));
}

}  // namespace tessicore::socket
