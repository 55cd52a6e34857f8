#include "tessicore/skills/skill_call_service.h"

#include <string_view>

namespace tessicore {

SkillResult HandleEchoSkill(const SkillInvocation& invocation) {
  // The input goes in as it came: the front ends only ever hand over an object or array text.
  const std::string_view input = invocation.input.empty() ? std::string_view("{}") : invocation.input;
  std::string output;
  output.reserve(input.size() + 9 + kReplyHeadroom);
  output.append("{\"echo\":").append(input).append("}");
  return SkillResult{"success", "ok", std::move(output)};
}

}  // namespace tessicore
