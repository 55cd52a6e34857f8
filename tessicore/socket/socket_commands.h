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
// The same record built around the payload in its own buffer when it is container text
// and has the room (json::WrapText), so a large payload is not copied again.
SocketCommandResult WrapSocketCommandResult(int32_t code, std::string_view cmd, std::string_view status,
                                            std::string_view message, std::string&& payload);

SocketCommandResult HandleListSkillsCommand(const SkillCallService& skills);
// The run_skill and workflow_run commands take the payload: once its fields are read,
// its own buffer becomes the skill's input, so a large input is held once.
SocketCommandResult HandleRunSkillCommand(const SkillCallService& skills, std::string payload);
SocketCommandResult HandleWorkflowRunCommand(const SkillCallService& skills, std::string payload);

// First match wins: cmd "list_skills"; cmd "run_skill" or frame code 0x80; cmd
// "workflow_run"; else "unsupported_socket_command" under the request's own code.
SocketCommandResult DispatchSocketCommand(const SkillCallService& skills, int32_t code,
                                          std::string_view payload);
// The same, taking the payload (the listener's path: nothing of it is copied).
SocketCommandResult DispatchSocketCommandInPlace(const SkillCallService& skills, int32_t code,
                                                 std::string&& payload);

}  // namespace tessicore::socket
