#include <string_view>
#include <utility>

#include "tessicore/json/json_text.h"
#include "tessicore/skills/skill_call_service.h"

namespace tessicore {

namespace {

// Every member but "output", and the output's key.
std::string ToolResultHead(const SkillInvocation& invocation, const SkillResult& result) {
  std::string out = "{";
  bool first = true;
  json::WriteJsonStringMember(out, "schema", "orvanta.ai_task_tool_result.v1", first);
  json::WriteJsonStringMember(out, "tenant_id", invocation.tenant_id, first);
  json::WriteJsonStringMember(out, "task_id", invocation.task_id, first);
  json::WriteJsonStringMember(out, "dispatch_id", invocation.dispatch_id, first);
  json::WriteJsonStringMember(out, "invocation_id", invocation.invocation_id, first);
  json::WriteJsonStringMember(out, "skill_name", invocation.skill_name, first);
  json::WriteJsonStringMember(out, "status", result.status, first);
  json::WriteJsonStringMember(out, "message", result.message, first);
  out += ",\"output\":";
  return out;
}

}  // namespace

std::string ToolResultJson(const SkillInvocation& invocation, SkillResult&& result) {
  if (!json::IsJsonContainerText(result.output)) return ToolResultJson(invocation, std::as_const(result));
  const std::string head = ToolResultHead(invocation, result);
  return json::WrapText(head, std::move(result.output), "}");
}

std::string ToolResultJson(const SkillInvocation& invocation, const SkillResult& result) {
  std::string out = ToolResultHead(invocation, result);
  const std::string_view output = result.output.empty() ? std::string_view("{}") : result.output;
  json::AppendJsonValueText(out, output);
  out += "}";
  return out;
}

}  // namespace tessicore
