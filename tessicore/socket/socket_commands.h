// The framed socket's commands: list_skills, run_skill and workflow_run, and the
// reply record "veskcore.socket_command_result.v1". Fields come from the payload
// through the socket variant of the flat extractors, never a JSON parser.
//   SocketCommandResult r = DispatchSocketCommand(skills, 0x5F, R"({"cmd":"list_skills"})");
//   std::string wire = EncodeSocketFrame(r.code, r.json);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessicore/skills/skill_call_service.h"

namespace tessicore::socket {

struct SocketCommandResult {
  int32_t code = 0;  // reply frame code; only the low 8 bits are sent
  std::string json;  // reply frame body
};

// The reply record; a payload that is not container text is written as a string.
SocketCommandResult SocketCommandResultJson(int32_t code, std::string_view cmd, std::string_view status,
                                            std::string_view message, std::string_view payload);

SocketCommandResult HandleListSkillsCommand(const SkillCallService& skills);
SocketCommandResult HandleRunSkillCommand(const SkillCallService& skills, std::string_view payload);
SocketCommandResult HandleWorkflowRunCommand(const SkillCallService& skills, std::string_view payload);

// First match wins: cmd "list_skills"; cmd "run_skill" or frame code 0x80; cmd
// "workflow_run"; else "unsupported_socket_command" under the request's own code.
SocketCommandResult DispatchSocketCommand(const SkillCallService& skills, int32_t code,
                                          std::string_view payload);

}  // namespace tessicore::socket
