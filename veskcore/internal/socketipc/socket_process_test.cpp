// The real tessiadapter binary over real TCP on loopback: one framed exchange per
// connection.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "veskcore/internal/adapter/adapter_process_testing.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace veskcore::socketipc {
namespace {

using adapter::testing::AdapterProcess;
using adapter::testing::ConnectTCP;
using adapter::testing::SendAll;

std::string Header(std::uint32_t length) {
  std::string h(reinterpret_cast<const char*>(kFrameMagic), 4);
  for (int shift : {24, 16, 8, 0}) h.push_back(static_cast<char>(length >> shift));
  return h;
}

struct Reply {
  bool ok = false;
  std::string payload;
  bool closed_after = false;
};

// Sends bytes (then half-closes when asked), reads one reply frame and checks that the
// server then closes the connection.
Reply Exchange(const std::string& addr, const std::string& bytes, bool half_close) {
  Reply r;
  int fd = ConnectTCP(addr);
  if (fd < 0) return r;
  SendAll(fd, bytes);
  if (half_close) ::shutdown(fd, SHUT_WR);
  FdReader in(fd);
  auto frame = DecodeFrame(in);
  if (frame) {
    r.ok = frame->packet_type == kResponseType;
    r.payload = frame->payload;
    char extra;
    r.closed_after = ::read(fd, &extra, 1) == 0;
  }
  ::close(fd);
  return r;
}

std::string Failed(const std::string& cmd, const std::string& message) {
  return R"({"schema":"veskcore.socket_command_result.v1","cmd":")" + cmd + R"(","status":"failed","message":")" +
         message + "\"}";
}

class SocketProcess : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", "s3cret"}});
    ASSERT_TRUE(p) << p.error().text();
    process_ = std::move(*p);
  }
  static void TearDownTestSuite() { process_.reset(); }
  static std::unique_ptr<AdapterProcess> process_;
};
std::unique_ptr<AdapterProcess> SocketProcess::process_;

TEST_F(SocketProcess, LogsTheBoundLoopbackAddress) {
  ASSERT_TRUE(process_);
  EXPECT_TRUE(process_->socket_addr.starts_with("127.0.0.1:")) << process_->socket_addr;
  EXPECT_NE(process_->socket_addr, "127.0.0.1:0");
}

TEST_F(SocketProcess, AnswersCommands) {
  ASSERT_TRUE(process_);
  const std::string& addr = process_->socket_addr;
  Reply health = Exchange(addr, EncodeFrame(kDefaultPacketType, R"({"cmd":" health "})"), false);
  ASSERT_TRUE(health.ok);
  EXPECT_TRUE(health.closed_after);
  EXPECT_TRUE(health.payload.starts_with(
      R"({"schema":"veskcore.socket_command_result.v1","cmd":"health_result","status":"success","message":"ok","payload":{"runtime":"enterprise_ai_desktop",)"))
      << health.payload;

  Reply control = Exchange(addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"runtime_control","session_id":"s","action":"resume"})"), false);
  ASSERT_TRUE(control.ok);
  EXPECT_EQ(control.payload,
            R"({"schema":"veskcore.socket_command_result.v1","cmd":"runtime_control_result","status":"success",)"
            R"("message":"ok","payload":{"schema":"veskcore.runtime_control_ack.v1","session_id":"s","job_id":"s",)"
            R"("workflow_id":"","skill_code":"","runtime_type":"","action":"resume","reason":"","input_data":null}})");

  Reply unknown = Exchange(addr, EncodeFrame(kResponseType, R"({"cmd":"reboot"})"), false);
  ASSERT_TRUE(unknown.ok);
  EXPECT_EQ(unknown.payload, Failed("unknown_command", "socket_command_unsupported"));
}

TEST_F(SocketProcess, FrameLimitsAndBrokenStreams) {
  ASSERT_TRUE(process_);
  const std::string& addr = process_->socket_addr;
  const std::string big_body = R"({"cmd":"health","pad":")" +
                               std::string(kMaxFrameBody - 1 - std::string(R"({"cmd":"health","pad":""})").size(), 'x') +
                               "\"}";
  ASSERT_EQ(big_body.size() + 1, kMaxFrameBody);
  struct Case {
    const char* name;
    std::string bytes;
    bool half_close;
    std::string want;  // whole reply, or a prefix ending in "..."
  } cases[] = {
      {"length 0", Header(0), false, Failed("socket_error", "invalid_socket_frame_length")},
      {"length 1: empty body", Header(1) + "\x80", false,
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"invalid_json","status":"failed","message":"json_...)"},
      {"length max is served", Header(kMaxFrameBody) + "\x80" + big_body, false,
       R"({"schema":"veskcore.socket_command_result.v1","cmd":"health_result","status":"success",...)"},
      {"length max+1, body never sent", Header(kMaxFrameBody + 1), false,
       Failed("socket_error", "invalid_socket_frame_length")},
      {"bad magic", "GET / HTTP/1.1\r\n\r\n", false, Failed("socket_error", "invalid_socket_frame_magic")},
      {"closed before the first byte", "", true, Failed("socket_error", "EOF")},
      {"closed inside the header", Header(5).substr(0, 6), true, Failed("socket_error", "unexpected EOF")},
      {"closed inside the body", Header(20) + "\x80{\"cmd\"", true, Failed("socket_error", "unexpected EOF")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Exchange(addr, c.bytes, c.half_close);
    ASSERT_TRUE(r.ok);
    EXPECT_TRUE(r.closed_after);
    if (c.want.ends_with("...")) {
      std::string prefix = c.want.substr(0, c.want.size() - 3);
      EXPECT_EQ(r.payload.substr(0, prefix.size()), prefix);
    } else {
      EXPECT_EQ(r.payload, c.want);
    }
  }
  // The listener survives all of that.
  Reply after = Exchange(addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"core_health"})"), false);
  EXPECT_TRUE(after.ok);
}

TEST_F(SocketProcess, ConnectionsAreServedConcurrently) {
  ASSERT_TRUE(process_);
  // A client that sends half a frame holds only its own connection.
  int stuck = ConnectTCP(process_->socket_addr);
  ASSERT_GE(stuck, 0);
  SendAll(stuck, Header(100));
  Reply other = Exchange(process_->socket_addr, EncodeFrame(kDefaultPacketType, R"({"cmd":"health"})"), false);
  EXPECT_TRUE(other.ok);
  ::close(stuck);
}

}  // namespace
}  // namespace veskcore::socketipc
