#include "veskcore/internal/socketipc/command.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "base/json/writer.h"
#include "base/text.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace veskcore::socketipc {

namespace json = base::json;

namespace {

CommandResult Failed(std::string cmd, std::string message) {
  return CommandResult{std::move(cmd), "failed", std::move(message), std::nullopt};
}

std::string EncodeToolResult(const tool::ToolResult& r) {
  auto text = json::Encode(r);
  return text ? *text : std::string("null");
}

// The dispatch is the request's own: the run may take its arguments over.
CommandResult RunDispatch(adapter::Server& adapter, std::string reply_cmd, tool::ToolDispatch& d) {
  auto [result, status] = adapter.ExecuteDispatchTakingArguments(d);
  if (!status)
    return CommandResult{std::move(reply_cmd), "failed", status.error().text(), EncodeToolResult(result)};
  return CommandResult{std::move(reply_cmd), "success", "ok", EncodeToolResult(result)};
}

void AppendMember(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  json::AppendString(out, key);
  out.push_back(':');
  json::AppendString(out, value);
}

// Lets the peer read the reply before the socket goes away: half-close, then read what
// it still sends (bounded) so that closing with unread bytes does not reset the reply.
void CloseAfterReply(int fd) {
  ::shutdown(fd, SHUT_WR);
  constexpr std::size_t kMaxDrain = 1 << 20;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char buf[16384];
  std::size_t drained = 0;
  while (drained < kMaxDrain) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready <= 0) break;
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got <= 0) break;
    drained += static_cast<std::size_t>(got);
  }
  ::close(fd);
}

}  // namespace

namespace {

void AppendCommandResult(std::string& out, const CommandResult& r) {
  out.reserve(out.size() + 128 + r.message.size() + (r.payload ? r.payload->size() : 0));
  out.append("{\"schema\":");
  json::AppendString(out, kCommandResultSchema);
  AppendMember(out, "cmd", r.cmd);
  AppendMember(out, "status", r.status);
  if (!r.message.empty()) AppendMember(out, "message", r.message);
  if (r.payload) {
    out.append(",\"payload\":");
    out.append(*r.payload);
  }
  out.push_back('}');
}

}  // namespace

std::string EncodeCommandResult(const CommandResult& r) {
  std::string out;
  AppendCommandResult(out, r);
  return out;
}

base::Status writeCommandResult(int fd, const CommandResult& r) {
  // The reply is written after a frame header made in place, as EncodeFrame lays it out:
  // a result may be as large as its request, and a frame made from the reply's text
  // would hold it a third time.
  std::string frame(kFrameHeaderSize + 1, '\0');
  AppendCommandResult(frame, r);
  const std::uint32_t length = static_cast<std::uint32_t>(frame.size() - kFrameHeaderSize);
  std::copy(std::begin(kFrameMagic), std::end(kFrameMagic), frame.begin());
  frame[4] = static_cast<char>(length >> 24);
  frame[5] = static_cast<char>(length >> 16);
  frame[6] = static_cast<char>(length >> 8);
  frame[7] = static_cast<char>(length);
  frame[8] = static_cast<char>(kResponseType);
  return WriteAll(fd, frame);
}

tool::ToolDispatch legacySkillDispatch(CommandRequest rq) {
  std::string name = base::TrimSpace(rq.skill_name);
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
  d.tenant_id = rq.tenant_id;
  d.task_id = base::TrimSpace(rq.task_id);
  if (d.task_id.empty()) d.task_id = "socket-" + name;
  d.domain_code = "desktop.local";
  d.task_code = name;
  d.tool_name = name;
  d.executor_type = name.starts_with("desktop.") ? "local_desktop" : "local_skill";
  d.arguments = std::move(rq.input);
  return d;
}

base::Result<std::string> runtimeControlAck(const CommandRequest& rq) {
  std::string session_id = base::TrimSpace(rq.session_id);
  std::string action = base::TrimSpace(rq.action);
  if (session_id.empty() || action.empty()) {
    return base::Fail(kErrRuntimeControlSessionActionRequired);
  }
  std::string job_id = base::TrimSpace(rq.job_id);
  if (job_id.empty()) job_id = session_id;
  std::string out = "{\"schema\":";
  json::AppendString(out, kRuntimeControlAckSchema);
  AppendMember(out, "session_id", session_id);
  AppendMember(out, "job_id", job_id);
  AppendMember(out, "workflow_id", base::TrimSpace(rq.workflow_id));
  AppendMember(out, "skill_code", base::TrimSpace(rq.skill_code));
  AppendMember(out, "runtime_type", base::TrimSpace(rq.runtime_type));
  AppendMember(out, "action", action);
  AppendMember(out, "reason", base::TrimSpace(rq.reason));
  out.append(",\"input_data\":");
  if (rq.input_data) {
    auto text = json::Write(json::Value(*rq.input_data));
    if (!text) return base::Fail(text.error());
    out.append(*text);
  } else {
    out.append("null");
  }
  out.push_back('}');
  return out;
}

CommandResult execute(adapter::Server& adapter, CommandRequest rq) {
  std::string cmd = base::TrimSpace(rq.cmd);
  if (cmd == "health" || cmd == "core_health") {
    auto text = json::Write(adapter.Health(base::Context::Background()));
    return CommandResult{"health_result", "success", "ok", text ? *text : std::string("null")};
  }
  if (cmd == "run_dispatch") return RunDispatch(adapter, "run_dispatch_result", rq.dispatch);
  if (cmd == "run_skill") {
    // The socket peer presents no authorization of its own; the skill runtime's epoch
    // check needs the identity the workspace was synced under.
    tool::ToolDispatch d = legacySkillDispatch(std::move(rq));
    adapter.FillAuthorizationIdentity(d);
    return RunDispatch(adapter, "run_skill_result", d);
  }
  if (cmd == "runtime_control") {
    auto ack = runtimeControlAck(rq);
    if (!ack) return Failed("runtime_control_result", ack.error().text());
    return CommandResult{"runtime_control_result", "success", "ok", std::move(*ack)};
  }
  return Failed("unknown_command", std::string(kErrCommandUnsupported));
}

void handleConn(int fd, adapter::Server& adapter, std::chrono::milliseconds frame_timeout) {
  FdReader in(fd, std::chrono::steady_clock::now() + frame_timeout);
  const CommandResult reply = [&] {
    auto frame = DecodeFrame(in);
    if (!frame) return Failed("socket_error", frame.error().text());
    CommandRequest rq;
    json::DecodeOptions options;
    // A body of many small values is refused before its value is built (see invoke).
    options.read.max_value_bytes = json::PeerValueBytes(frame->payload.size());
    if (auto st = json::DecodeInto(frame->payload, rq, options); !st)
      return Failed("invalid_json", st.error().text());
    std::string().swap(frame->payload);  // the request holds all the command needs of it
    return execute(adapter, std::move(rq));
  }();
  (void)writeCommandResult(fd, reply);  // the peer may be gone; nothing to tell it
  CloseAfterReply(fd);
}

}  // namespace veskcore::socketipc
