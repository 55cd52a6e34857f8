// The commands of the adapter's framed socket: one framed request, one framed reply per
// connection. handleConn reads the frame, decodes the request, runs the command against
// the dispatch server and writes the reply (packet type 0x5F).
//   socketipc::handleConn(fd, *adapter);     // replies, then closes fd
//   {"cmd":"health"} → {"schema":"veskcore.socket_command_result.v1","cmd":"health_result",...}
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::socketipc {

inline constexpr std::string_view kCommandResultSchema = "veskcore.socket_command_result.v1";
inline constexpr std::string_view kRuntimeControlAckSchema = "veskcore.runtime_control_ack.v1";
inline constexpr std::string_view kErrCommandUnsupported = "socket_command_unsupported";
inline constexpr std::string_view kErrRuntimeControlSessionActionRequired =
    "runtime_control_session_action_required";

// The request body; members not declared here are ignored, names match in any case.
struct CommandRequest {
  std::string cmd;
  tool::ToolDispatch dispatch;  // "run_dispatch"
  int64_t tenant_id = 0;        // "run_skill"
  std::string task_id;
  std::string skill_name;
  std::optional<base::json::Object> input;
  std::string session_id;  // "runtime_control"
  std::string job_id;
  std::string workflow_id;
  std::string skill_code;
  std::string runtime_type;
  std::string action;
  std::string reason;
  std::optional<base::json::Object> input_data;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = CommandRequest;
    return j::Fields(j::Field("cmd", &R::cmd), j::Field("dispatch", &R::dispatch),
                     j::Field("tenant_id", &R::tenant_id), j::Field("task_id", &R::task_id),
                     j::Field("skill_name", &R::skill_name), j::Field("input", &R::input),
                     j::Field("session_id", &R::session_id), j::Field("job_id", &R::job_id),
                     j::Field("workflow_id", &R::workflow_id), j::Field("skill_code", &R::skill_code),
                     j::Field("runtime_type", &R::runtime_type), j::Field("action", &R::action),
                     j::Field("reason", &R::reason), j::Field("input_data", &R::input_data))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(CommandRequest);

// The reply. payload is encoded JSON text; nullopt leaves the member out.
struct CommandResult {
  std::string cmd;
  std::string status;  // "success" or "failed"
  std::string message;
  std::optional<std::string> payload;
};

// Compact JSON of the reply: schema, cmd, status, message (left out when empty), payload.
std::string EncodeCommandResult(const CommandResult& r);
// Writes the reply frame (type 0x5F) in one call.
[[nodiscard]] base::Status writeCommandResult(int fd, const CommandResult& r);

// The tool dispatch of a "run_skill" request (its input moved into the arguments).
tool::ToolDispatch legacySkillDispatch(CommandRequest rq);
// The acknowledgement of a "runtime_control" request, or the failure reply's error.
[[nodiscard]] base::Result<std::string> runtimeControlAck(const CommandRequest& rq);

// Runs one decoded request (taken over: a dispatch's arguments are moved, not copied).
CommandResult execute(adapter::Server& adapter, CommandRequest rq);

// How long a connection has to deliver its request frame, from accept; then it is
// answered "socket_frame_read_timeout" and closed.
inline constexpr std::chrono::milliseconds kFrameReadTimeout = std::chrono::seconds(30);

// Serves one connection: decode, execute, reply, close fd (on every way out).
void handleConn(int fd, adapter::Server& adapter,
                std::chrono::milliseconds frame_timeout = kFrameReadTimeout);

}  // namespace veskcore::socketipc
