#include "tessicore/skills/skill_call_service.h"

namespace tessicore {

SkillResult HandleEchoSkill(const SkillInvocation& invocation) {
  // The input goes in as it came: the front ends only ever hand over an object or array text.
  const std::string& input = invocation.input.empty() ? std::string("{}") : invocation.input;
  return SkillResult{"success", "ok", "{\"echo\":" + input + "}"};
}

}  // namespace tessicore
