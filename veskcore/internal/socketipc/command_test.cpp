#include "veskcore/internal/socketipc/command.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/json/reader.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace veskcore::socketipc {
namespace {

namespace json = base::json;

std::shared_ptr<adapter::Server> MakeAdapter() {
  adapter::Config cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
  // Shared by the adapters of this process and removed when it ends.
  static const base::testkit::TempDir runtime("socket-command-runtime");
  cfg.RuntimeDir = runtime.path().string();
  cfg.VeskCloudBaseURL = "";
  return adapter::NewServer(cfg);
}

// Sends bytes on one end of a socket pair served by handleConn; returns the reply frame.
Frame Exchange(adapter::Server& adapter, const std::string& bytes) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread server([&] { handleConn(fds[1], adapter); });
  EXPECT_TRUE(WriteAll(fds[0], bytes));
  ::shutdown(fds[0], SHUT_WR);
  FdReader in(fds[0]);
  auto frame = DecodeFrame(in);
  EXPECT_TRUE(frame) << frame.error().text();
  char extra;
  EXPECT_EQ(::read(fds[0], &extra, 1), 0);  // one reply, then the server closes
  server.join();
  ::close(fds[0]);
  return frame ? *frame : Frame{};
}

std::string Ask(adapter::Server& adapter, std::string_view body, std::uint8_t type = kDefaultPacketType) {
  Frame f = Exchange(adapter, EncodeFrame(type, body));
  EXPECT_EQ(f.packet_type, kResponseType);
  return f.payload;
}

TEST(SocketCommands, HealthWithBlanksAndEitherPacketType) {
  auto adapter = MakeAdapter();
  for (const char* cmd : {"health", " health ", "core_health"}) {
    for (std::uint8_t type : {kDefaultPacketType, kResponseType}) {
      SCOPED_TRACE(cmd);
      std::string reply = Ask(*adapter, std::string(R"({"cmd":")") + cmd + "\"}", type);
      auto v = json::Read(reply);
      ASSERT_TRUE(v) << reply;
      const json::Object& o = v->AsObject();
      EXPECT_EQ(o.members()[0].key, "schema");
      EXPECT_EQ(*o.FindString("schema"), "veskcore.socket_command_result.v1");
      EXPECT_EQ(*o.FindString("cmd"), "health_result");
      EXPECT_EQ(*o.FindString("status"), "success");
      EXPECT_EQ(*o.FindString("message"), "ok");
      EXPECT_EQ(*o.FindObject("payload")->FindString("service"), "tessiva-local-adapter");
      EXPECT_EQ(reply.find('\n'), std::string::npos);
    }
  }
}

TEST(SocketCommands, RepliesToBadRequests) {
  auto adapter = MakeAdapter();
  struct Case {
    const char* name;
    std::string bytes;
    std::string reply_prefix;
  } cases[] = {
      {"unknown command", EncodeFrame(0x80, R"({"cmd":"Health"})"),
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"unknown_command","status":"failed","message":"socket_command_unsupported"})"},
      {"empty body", EncodeFrame(0x80, ""),
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"invalid_json","status":"failed","message":"json_)"},
      {"not an object", EncodeFrame(0x80, "[1]"),
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"invalid_json","status":"failed","message":"json_)"},
      {"cmd of the wrong type", EncodeFrame(0x80, R"({"cmd":5})"),
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"invalid_json","status":"failed","message":"json_)"},
      {"nothing sent", "",
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"socket_error","status":"failed","message":"EOF"})"},
      {"cut inside the frame", EncodeFrame(0x80, R"({"cmd":"health"})").substr(0, 12),
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"socket_error","status":"failed","message":"unexpected EOF"})"},
      {"bad magic", std::string("\xAA\x1B\x1B\x1C\x00\x00\x00\x01\x80", 9),
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"socket_error","status":"failed","message":"invalid_socket_frame_magic"})"},
      {"length 0", std::string("\xAA\x1B\x1B\x1B\x00\x00\x00\x00", 8),
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"socket_error","status":"failed","message":"invalid_socket_frame_length"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Frame f = Exchange(*adapter, c.bytes);
    EXPECT_EQ(f.payload.substr(0, c.reply_prefix.size()), c.reply_prefix) << f.payload;
  }
}

TEST(SocketCommands, RuntimeControlAcknowledges) {
  auto adapter = MakeAdapter();
  EXPECT_EQ(
      Ask(*adapter, R"({"cmd":"runtime_control","session_id":" s1 ","action":" pause ",)"
                    R"("workflow_id":"w<1>","input_data":{"z":1.0,"a":[true]},"extra":1})"),
      R"({"schema":"veskcore.socket_command_result.v1","cmd":"runtime_control_result","status":"success",)"
      R"("message":"ok","payload":{"schema":"veskcore.runtime_control_ack.v1","session_id":"s1",)"
      R"("job_id":"s1","workflow_id":"w\u003c1\u003e","skill_code":"","runtime_type":"","action":"pause",)"
      R"("reason":"","input_data":{"a":[true],"z":1}}})");
  EXPECT_EQ(
      Ask(*adapter, R"({"cmd":"runtime_control","session_id":"s1","job_id":" j9 ","action":"stop"})"),
      R"({"schema":"veskcore.socket_command_result.v1","cmd":"runtime_control_result","status":"success",)"
      R"("message":"ok","payload":{"schema":"veskcore.runtime_control_ack.v1","session_id":"s1",)"
      R"("job_id":"j9","workflow_id":"","skill_code":"","runtime_type":"","action":"stop",)"
      R"("reason":"","input_data":null}})");
  for (const char* body : {R"({"cmd":"runtime_control","session_id":"s1"})",
                           R"({"cmd":"runtime_control","session_id":"  ","action":"stop"})"}) {
    EXPECT_EQ(
        Ask(*adapter, body),
        R"({"schema":"veskcore.socket_command_result.v1","cmd":"runtime_control_result","status":"failed",)"
        R"("message":"runtime_control_session_action_required"})");
  }
}

TEST(SocketCommands, RunSkillBuildsTheDispatch) {
  CommandRequest rq;
  rq.tenant_id = 42;
  rq.skill_name = " desktop.echo ";
  rq.input = json::Object{{"text", "hi"}};
  tool::ToolDispatch d = legacySkillDispatch(rq);
  EXPECT_EQ(d.protocol_version, "orvanta.ai_task_tool_dispatch.v1");
  EXPECT_EQ(d.tenant_id, 42);
  EXPECT_EQ(d.task_id, "socket-desktop.echo");
  EXPECT_EQ(d.domain_code, "desktop.local");
  EXPECT_EQ(d.task_code, "desktop.echo");
  EXPECT_EQ(d.tool_name, "desktop.echo");
  EXPECT_EQ(d.executor_type, "local_desktop");
  EXPECT_EQ(d.arguments, rq.input);

  rq.skill_name = "report.build";
  rq.task_id = " t-7 ";
  rq.input.reset();
  d = legacySkillDispatch(rq);
  EXPECT_EQ(d.task_id, "t-7");
  EXPECT_EQ(d.executor_type, "local_skill");
  EXPECT_FALSE(d.arguments.has_value());
}

TEST(SocketCommands, DispatchCommandsGoThroughTheExecutor) {
  auto adapter = MakeAdapter();
  // The executor refuses a dispatch without a protocol; the failure carries the result as payload.
  std::string reply = Ask(*adapter, R"({"cmd":"run_dispatch","dispatch":{"task_id":"t1"}})");
  EXPECT_EQ(
      reply.substr(0, 150),
      std::string(
          R"({"schema":"veskcore.socket_command_result.v1","cmd":"run_dispatch_result","status":"failed",)"
          R"("message":"tool_dispatch_protocol_unsupported","payload":{)")
          .substr(0, 150));

  tool::ToolDispatch seen;
  adapter->services().execute_dispatch = [&](const base::Context& ctx, const tool::ToolDispatch& d) {
    seen = d;
    EXPECT_FALSE(ctx.Deadline().has_value());
    tool::ToolResult r;
    r.protocol_version = "orvanta.ai_task_tool_result.v1";
    r.task_id = d.task_id;
    r.status = d.tool_name == "fails" ? "failed" : "success";
    if (d.tool_name == "fails") return std::pair{r, base::Status(base::Fail("desktop_dispatch_failed"))};
    return std::pair{r, base::Status()};
  };
  reply = Ask(*adapter, R"({"cmd":"run_skill","skill_name":"desktop.echo","input":{"text":"hi"}})");
  EXPECT_EQ(seen.task_id, "socket-desktop.echo");
  EXPECT_EQ(reply,
            R"({"schema":"veskcore.socket_command_result.v1","cmd":"run_skill_result","status":"success",)"
            R"("message":"ok","payload":{"protocol_version":"orvanta.ai_task_tool_result.v1",)"
            R"("domain_code":"","task_id":"socket-desktop.echo","task_code":"","tool_name":"",)"
            R"("status":"success"}})");
  reply = Ask(*adapter, R"({"cmd":"run_dispatch","dispatch":{"task_id":"t2","tool_name":"fails"}})");
  EXPECT_EQ(seen.task_id, "t2");
  EXPECT_EQ(
      reply,
      R"({"schema":"veskcore.socket_command_result.v1","cmd":"run_dispatch_result","status":"failed",)"
      R"("message":"desktop_dispatch_failed","payload":{"protocol_version":"orvanta.ai_task_tool_result.v1",)"
      R"("domain_code":"","task_id":"t2","task_code":"","tool_name":"","status":"failed"}})");
}

}  // namespace
}  // namespace veskcore::socketipc

namespace veskcore::socketipc {
namespace {

// A skill runtime whose cached workspace was synced under one identity.
class SyncedSkills : public adapter::SkillRuntimeService {
 public:
  base::Result<skillsync::StoredIdentity> CurrentAuthorizationIdentity() override {
    skillsync::StoredIdentity s;
    s.present = true;
    s.identity = {.EnterpriseCode = "ent-1",
                  .UserID = "u-1",
                  .DesktopInstanceCode = "desk-1",
                  .SessionGeneration = "7",
                  .AuthorizationEpoch = "3"};
    return s;
  }
};

TEST(SocketCommands, RunSkillCarriesTheSyncedAuthorizationIdentity) {
  auto adapter = MakeAdapter();
  adapter->services().skills = std::make_shared<SyncedSkills>();
  tool::ToolDispatch seen;
  adapter->services().execute_dispatch = [&](const base::Context&, const tool::ToolDispatch& d) {
    seen = d;
    tool::ToolResult r;
    r.protocol_version = "orvanta.ai_task_tool_result.v1";
    r.status = "success";
    return std::pair{r, base::Status()};
  };
  (void)Ask(*adapter, R"({"cmd":"run_skill","skill_name":"desktop.echo","input":{}})");
  EXPECT_EQ(seen.enterprise_code, "ent-1");
  EXPECT_EQ(seen.instance_code, "desk-1");
  EXPECT_EQ(seen.user_id, "u-1");
  EXPECT_EQ(seen.session_generation, "7");
  EXPECT_EQ(seen.authorization_epoch, "3");

  // A full dispatch keeps what its sender wrote.
  (void)Ask(*adapter, R"({"cmd":"run_dispatch","dispatch":{"task_id":"t1","user_id":"other"}})");
  EXPECT_EQ(seen.user_id, "other");
  EXPECT_EQ(seen.session_generation, "");
}

TEST(SocketCommands, StalledFrameIsAnsweredAtTheDeadline) {
  auto adapter = MakeAdapter();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread server([&] { handleConn(fds[1], *adapter, std::chrono::milliseconds(50)); });
  // A header announcing a large body, one byte of it, and then nothing: the client
  // keeps its end open, so only the deadline ends the read.
  std::string stalled(reinterpret_cast<const char*>(kFrameMagic), 4);
  stalled += std::string("\x02\x00\x00\x00\x80", 5);
  ASSERT_TRUE(WriteAll(fds[0], stalled));
  FdReader in(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(30));
  auto frame = DecodeFrame(in);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(frame->payload,
            R"({"schema":"veskcore.socket_command_result.v1","cmd":"socket_error","status":"failed",)"
            R"("message":"socket_frame_read_timeout"})");
  ::shutdown(fds[0], SHUT_WR);
  server.join();
  ::close(fds[0]);
}

}  // namespace
}  // namespace veskcore::socketipc
