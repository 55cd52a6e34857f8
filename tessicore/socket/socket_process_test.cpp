// The framed socket front end of the real tessicore program, over raw TCP.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "rapidjson/document.h"
#include "tessicore/net/socket.h"
#include "tessicore/socket/socket_frame.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore::socket {
namespace {

using testkit::RawExchange;

std::string Header(uint32_t length, std::string magic = "\xAA\x1B\x1B\x1B") {
  for (int shift = 24; shift >= 0; shift -= 8) magic.push_back(static_cast<char>(length >> shift));
  return magic;
}

struct Reply {
  int32_t code = -1;
  rapidjson::Document json;
};

class SocketProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore",
                                          {"--socket-listen", "--serve"});
    ASSERT_TRUE(child_) << "cannot start " << TESSIVA_BIN_DIR << "/tessicore";
    boot_ = testkit::ReadBootReport(*child_);
    ASSERT_TRUE(boot_.ok) << boot_.json;
    ASSERT_NE(boot_.socket_port, 0);
  }

  // Sends one frame and decodes the one reply frame; code -1 when there was none.
  Reply Exchange(int32_t code, const std::string& body) {
    Reply reply;
    const std::string answer = RawExchange(boot_.socket_port, {EncodeSocketFrame(code, body)});
    const auto decoded = DecodeSocketFrame(answer);
    if (!decoded) {
      reply.code = -1;
      return reply;
    }
    reply.code = decoded->code;
    const std::string& payload = decoded->payload;
    reply.json.Parse(payload.c_str(), payload.size());
    EXPECT_FALSE(reply.json.HasParseError()) << payload;
    EXPECT_STREQ(reply.json["schema"].GetString(), "veskcore.socket_command_result.v1");
    return reply;
  }

  std::unique_ptr<testkit::ChildProcess> child_;
  testkit::BootReport boot_;
};

TEST_F(SocketProcessTest, ThreeCommands) {
  Reply list = Exchange(0x5F, R"({"cmd":"list_skills"})");
  ASSERT_EQ(list.code, 0x80);
  EXPECT_STREQ(list.json["cmd"].GetString(), "list_skills_result");
  EXPECT_STREQ(list.json["status"].GetString(), "success");
  EXPECT_STREQ(list.json["message"].GetString(), "ok");
  ASSERT_TRUE(list.json["payload"].IsObject());
  EXPECT_STREQ(list.json["payload"]["skills"][0]["skill_name"].GetString(), "desktop.echo");

  Reply run =
      Exchange(0x80, R"({"cmd":"run_skill","skill_name":"desktop.echo","task_id":"k","input":{"x":1}})");
  ASSERT_EQ(run.code, 0x80);
  EXPECT_STREQ(run.json["cmd"].GetString(), "run_skill_result");
  EXPECT_STREQ(run.json["status"].GetString(), "success");
  EXPECT_STREQ(run.json["payload"]["schema"].GetString(), "orvanta.ai_task_tool_result.v1");
  EXPECT_STREQ(run.json["payload"]["task_id"].GetString(), "k");
  EXPECT_EQ(run.json["payload"]["output"]["echo"]["x"].GetInt(), 1);

  Reply flow =
      Exchange(0x5F, R"({"cmd":"workflow_run","workflow_id":"w","skill_name":"desktop.echo","input":{}})");
  ASSERT_EQ(flow.code, 0x5F);
  EXPECT_STREQ(flow.json["cmd"].GetString(), "workflow_run_result");
  EXPECT_STREQ(flow.json["status"].GetString(), "success");
  EXPECT_STREQ(flow.json["payload"]["steps"][0]["step_id"].GetString(), "step-1");

  Reply unknown = Exchange(0x5F, R"({"cmd":"health"})");
  ASSERT_EQ(unknown.code, 0x5F);
  EXPECT_STREQ(unknown.json["message"].GetString(), "unsupported_socket_command");
}

TEST_F(SocketProcessTest, FrameCodesAndLengthLimits) {
  // Wrong magic with an acceptable length: the body is read, then decode_frame answers.
  std::string answer = RawExchange(boot_.socket_port, {Header(1, std::string(4, '\0')) + "x"});
  auto decoded = DecodeSocketFrame(answer);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->code, 0x5F);
  EXPECT_EQ(decoded->payload,
            R"({"schema":"veskcore.socket_command_result.v1","cmd":"decode_frame","status":"failed",)"
            R"("message":"invalid_magic","payload":{}})");

  // Above 0x2000000, or 0: closed after the header without a reply.
  EXPECT_EQ(RawExchange(boot_.socket_port, {Header(0x2000001)}), "");
  EXPECT_EQ(RawExchange(boot_.socket_port, {Header(0)}), "");
  // The peer goes before the header or the body is complete: no reply either.
  EXPECT_EQ(RawExchange(boot_.socket_port, {"\xAA\x1B\x1B"}, /*half_close=*/true), "");
  EXPECT_EQ(RawExchange(boot_.socket_port, {Header(10) + "\x5F{}"}, /*half_close=*/true), "");

  // Exactly 0x2000000 is accepted.
  std::string body = R"({"cmd":"list_skills"})";
  body.resize(0x2000000 - 1, ' ');
  answer = RawExchange(boot_.socket_port, {Header(0x2000000) + "\x5F" + body});
  decoded = DecodeSocketFrame(answer);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->code, 0x80);
  EXPECT_NE(decoded->payload.find("list_skills_result"), std::string::npos) << decoded->payload;
}

TEST_F(SocketProcessTest, SilentClientDoesNotBlockTheNextOneForever) {
  net::Socket silent = net::Connect("127.0.0.1", boot_.socket_port);
  ASSERT_TRUE(silent.valid());
  ASSERT_TRUE(net::SendAll(silent, Header(100)));  // announces a body it never sends
  // Accepted in the order the connections were made, so the silent one comes first.
  auto second = std::async(std::launch::async, [&] {
    return RawExchange(boot_.socket_port, {EncodeSocketFrame(0x5F, R"({"cmd":"list_skills"})")}, false,
                       std::chrono::seconds(30));
  });
  const std::string answer = second.get();
  const auto decoded = DecodeSocketFrame(answer);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_NE(decoded->payload.find("list_skills_result"), std::string::npos);
  char buf[16];
  EXPECT_EQ(net::Receive(silent, buf, sizeof buf, net::DeadlineIn(std::chrono::seconds(30))), 0);  // no reply
}

// A whole frame has one deadline: one byte every 2 s never completes this frame, the
// listener drops it without a reply and serves the next client.
TEST_F(SocketProcessTest, TricklingClientIsCutOffByOneDeadline) {
  const std::string frame =
      EncodeSocketFrame(0x5F, R"({"cmd":"list_skills","pad":")" + std::string(30, 'a') + "\"}");
  const testkit::TrickleResult trickle = testkit::Trickle(boot_.socket_port, frame, std::chrono::seconds(2));
  ASSERT_TRUE(trickle.closed) << "all " << trickle.sent << " bytes went out";
  EXPECT_LT(trickle.sent, frame.size());
  EXPECT_EQ(trickle.answer, "");
  Reply list = Exchange(0x5F, R"({"cmd":"list_skills"})");
  EXPECT_EQ(list.code, 0x80);
}

}  // namespace
}  // namespace tessicore::socket
