#include "tessicore/skills/skill_call_service.h"

#include "tessicore/json/json_text.h"
#include "tessicore/skills/uia_bridge.h"

namespace tessicore {

SkillCallService SkillCallService::CreateWithBuiltins(std::shared_ptr<uia::SoftwareRobotUiaAdapter> adapter) {
  SkillCallService service;
  service.Register("desktop.echo", HandleEchoSkill);
  RegisterSoftwareRobotUiaBridge(&service, std::move(adapter));
  return service;
}

void SkillCallService::Register(const std::string& name, SkillHandler handler) {
  handlers_[name] = std::move(handler);
}

void SkillCallService::RegisterHidden(const std::string& name, SkillHandler handler) {
  hidden_names_[name] = true;
  Register(name, std::move(handler));
}

std::optional<SkillHandler> SkillCallService::FindHandler(const std::string& name) const {
  auto it = handlers_.find(name);
  if (it == handlers_.end()) return std::nullopt;
  return it->second;
}

SkillResult FailedSkillResult(const std::string& code) {
  return SkillResult{"failed", code, "{\"error_code\":" + json::JsonQuote(code) + "}"};
}

SkillResult SkillCallService::Invoke(const SkillInvocation& invocation) const {
  if (invocation.skill_name.empty()) return FailedSkillResult("skill_name_required");
  auto it = handlers_.find(invocation.skill_name);
  if (it == handlers_.end()) return FailedSkillResult("unsupported_skill");
  return it->second(invocation);
}

std::string SkillCallService::CapabilityInventoryJson() const {
  std::string out = "{\"schema\":\"veskcore.local_capability_inventory.v1\",\"skills\":[";
  bool first_skill = true;
  for (const auto& [name, handler] : handlers_) {
    if (hidden_names_.contains(name)) continue;
    if (!first_skill) out.push_back(',');
    first_skill = false;
    out += "{";
    bool first = true;
    json::WriteJsonStringMember(out, "skill_name", name, first);
    json::WriteJsonStringMember(out, "execution_scope", "local_desktop", first);
    out += "}";
  }
  out += "]}";
  return out;
}

}  // namespace tessicore
