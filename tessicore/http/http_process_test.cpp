// The HTTP front end of the real tessicore program, over loopback.
#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <thread>

#include "tessicore/net/socket.h"
#include "tessicore/testkit/child_process.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore::http {
namespace {

using testkit::RawExchange;

constexpr char kHealthBody[] = R"({"service":"veskcore-native","status":"ok","schema":"veskcore.health.v1"})";

class HttpProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    child_ = testkit::ChildProcess::Start(std::string(TESSIVA_BIN_DIR) + "/tessicore",
                                          {"--http-listen", "--serve"});
    ASSERT_TRUE(child_) << "cannot start " << TESSIVA_BIN_DIR << "/tessicore";
    boot_ = testkit::ReadBootReport(*child_);
    ASSERT_TRUE(boot_.ok) << boot_.json;
    ASSERT_NE(boot_.http_port, 0);
  }

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(boot_.http_port) + path;
  }

  std::unique_ptr<testkit::ChildProcess> child_;
  testkit::BootReport boot_;
};

TEST_F(HttpProcessTest, HealthAndCapabilities) {
  auto health = testkit::HttpRequest("GET", Url("/orvanta/v1/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, kHealthBody);
  EXPECT_NE(health->headers.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(health->headers.find("Content-Length: 73\r\n"), std::string::npos);
  EXPECT_NE(health->headers.find("Content-Type: application/json\r\n"), std::string::npos);

  auto caps = testkit::HttpRequest("GET", Url("/orvanta/v1/capabilities"));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->status, 200);
  EXPECT_EQ(caps->body, R"({"schema":"veskcore.local_capability_inventory.v1","skills":[)"
                        R"({"skill_name":"desktop.echo","execution_scope":"local_desktop"}]})");

  auto wrong = testkit::HttpRequest("POST", Url("/orvanta/v1/health"), "{}");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 404);
  EXPECT_EQ(wrong->body, R"({"code":404,"message":"route_not_found"})");
}

TEST_F(HttpProcessTest, InvokeEchoAndUnknownSkill) {
  // The dispatch as the adapter posts it: keys in alphabetical order.
  const std::string dispatch =
      R"({"dispatch_id":"d1","input":{"bridge_token":"t","operation":"ping"},"invocation_id":"i1",)"
      R"("schema":"orvanta.ai_task_tool_dispatch.v1","skill_name":"desktop.echo","task_id":"k1"})";
  auto echo = testkit::HttpRequest("POST", Url("/orvanta/v1/skills/invoke"), dispatch);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body,
            R"({"schema":"orvanta.ai_task_tool_result.v1","tenant_id":"","task_id":"k1","dispatch_id":"d1",)"
            R"("invocation_id":"i1","skill_name":"desktop.echo","status":"success","message":"ok",)"
            R"("output":{"echo":{"bridge_token":"t","operation":"ping"}}})");

  auto bridge = testkit::HttpRequest("POST", Url("/orvanta/v1/skills/invoke"),
                                     R"({"skill_name":"software_robot_uia_bridge","input":{}})");
  ASSERT_TRUE(bridge);
  EXPECT_EQ(bridge->status, 422);
  EXPECT_NE(bridge->headers.find("422 Unprocessable Entity"), std::string::npos);
  // The hidden bridge skill exists; a core started without a bridge token refuses every call.
  EXPECT_NE(bridge->body.find(R"("message":"software_robot_uia_bridge_token_not_configured")"),
            std::string::npos)
      << bridge->body;
}

// A request that names a transfer coding is refused with 501 as soon as its head is in,
// never run on its chunk framing; one whose Content-Length cannot be read gets 400.
// Each case sends its pieces and keeps the connection open, so an answer that comes
// is one given without the rest of the body.
TEST_F(HttpProcessTest, RequestsWhoseFramingIsNotReadAreRefused) {
  const std::string invoke = "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: x\r\n";
  const std::string echo_hello = R"({"skill_name":"desktop.echo","input":{"s":"hello"}})";
  // "hello" split by a chunk border inside the string.
  const std::string hel = echo_hello.substr(0, echo_hello.find("llo"));
  const std::string lo = echo_hello.substr(hel.size());
  auto hex = [](size_t n) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  const std::string chunked =
      hex(hel.size()) + "\r\n" + hel + "\r\n" + hex(lo.size()) + "\r\n" + lo + "\r\n0\r\n\r\n";
  const std::string refused_coding = "HTTP/1.1 501 Not Implemented\r\n";
  const std::string coding_body = R"({"code":501,"message":"transfer_encoding_not_implemented"})";
  const std::string refused_length = "HTTP/1.1 400 Bad Request\r\n";
  const std::string length_body = R"({"code":400,"message":"invalid_content_length"})";
  const struct {
    const char* name;
    std::vector<std::string> pieces;
    std::string status_line, body;
  } cases[] = {
      {"chunked, border inside a string",
       {invoke + "Transfer-Encoding: chunked\r\n\r\n" + chunked},
       refused_coding,
       coding_body},
      {"chunked, head only", {invoke + "Transfer-Encoding: chunked\r\n\r\n"}, refused_coding, coding_body},
      {"chunked after a length",
       {invoke + "Content-Length: " + std::to_string(chunked.size()) +
        "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked},
       refused_coding,
       coding_body},
      {"another coding", {invoke + "transfer-encoding: gzip, chunked\r\n\r\n"}, refused_coding, coding_body},
      {"blank before the colon",
       {invoke + "Transfer-Encoding : chunked\r\n\r\n" + chunked},
       refused_coding,
       coding_body},
      {"on a route without a body",
       {"GET /orvanta/v1/health HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
       refused_coding,
       coding_body},
      {"length not a number",
       {invoke + "Content-Length: 5x\r\n\r\n" + echo_hello},
       refused_length,
       length_body},
      {"two lengths that differ",
       {invoke + "Content-Length: 5\r\nContent-Length: " + std::to_string(echo_hello.size()) + "\r\n\r\n" +
        echo_hello},
       refused_length,
       length_body},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(boot_.http_port, c.pieces);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_NE(answer.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n" + c.body)) << answer;
  }
}

// The body is exactly the Content-Length bytes: a request pipelined behind it in the
// same segment lends it none of its fields.
TEST_F(HttpProcessTest, TheBodyEndsWhereContentLengthSays) {
  const std::string first = R"({"skill_name":"desktop.echo"})";
  const std::string second = R"({"skill_name":"desktop.echo","input":{"smuggled":true}})";
  const auto request = [](const std::string& body) {
    return "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: x\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"a second request", request(first) + request(second)},
      {"bare bytes after the body", request(first) + R"(,"input":{"smuggled":true}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(boot_.http_port, {c.text});
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with(R"("output":{"echo":{}}})")) << answer;
    EXPECT_EQ(answer.find("smuggled"), std::string::npos) << answer;
    // One request a connection: the second is never answered.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
}

// HEAD is answered with the head alone; its Content-Length is that of the body a GET
// of the same route would carry (the route table knows GET only, so that is the 404).
TEST_F(HttpProcessTest, HeadIsAnsweredWithTheHeadAlone) {
  for (const std::string path : {"/orvanta/v1/health", "/nowhere"}) {
    SCOPED_TRACE(path);
    const std::string answer =
        RawExchange(boot_.http_port, {"HEAD " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"});
    EXPECT_EQ(answer,
              "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nContent-Length: 40\r\n"
              "Connection: close\r\n\r\n");
  }
  // libcurl as `curl -I` uses it: no excess data after the head.
  auto head = testkit::HttpRequest("HEAD", Url("/orvanta/v1/health"));
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 404);
  EXPECT_EQ(head->body, "");
}

TEST_F(HttpProcessTest, RequestSplitAcrossWritesIsReadWhole) {
  const std::string body = R"({"skill_name":"desktop.echo","input":{"split":true}})";
  const std::string head =
      "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  // Headers, then the body in two more pieces.
  std::string answer = RawExchange(boot_.http_port, {head, body.substr(0, 10), body.substr(10)});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find(R"("output":{"echo":{"split":true}})"), std::string::npos) << answer;
}

TEST_F(HttpProcessTest, RequestBeyondCapIsCut) {
  // The input object is not closed within the first 4096 bytes.
  std::string input = R"({"pad":")" + std::string(4900, 'x') + R"("})";
  const std::string body = R"({"skill_name":"desktop.echo","input":)" + input + "}";
  const std::string head =
      "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n";
  ASSERT_GT(head.size() + body.size(), 5000u);
  std::string answer = RawExchange(boot_.http_port, {head + body});
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer.substr(0, 200);
  EXPECT_NE(answer.find(R"("output":{"echo":{}})"), std::string::npos) << answer;
}

TEST_F(HttpProcessTest, EmptyHalfClosedRequestGets404) {
  std::string answer = RawExchange(boot_.http_port, {}, /*half_close=*/true);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(R"({"code":404,"message":"route_not_found"})")) << answer;
  // A request line without any CR LF still routes.
  answer = RawExchange(boot_.http_port, {"GET /orvanta/v1/capabilities"}, /*half_close=*/true);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
}

TEST_F(HttpProcessTest, SilentClientDoesNotBlockTheNextOneForever) {
  // The first client connects, sends half a request and stays silent; the
  // listener gives up on it after its receive time-out and serves the second.
  net::Socket silent = net::Connect("127.0.0.1", boot_.http_port);
  ASSERT_TRUE(silent.valid());
  ASSERT_TRUE(net::SendAll(silent, "GET /orvanta/v1/health HTTP/1.1\r\n"));
  // Accepted in the order the connections were made, so the silent one comes first.
  auto second = std::async(std::launch::async, [&] {
    return RawExchange(boot_.http_port, {"GET /orvanta/v1/health HTTP/1.1\r\n\r\n"}, false,
                       std::chrono::seconds(30));
  });
  std::string answer = second.get();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with(kHealthBody)) << answer;
  // The silent client got the answer to what it had sent when its time ran out.
  char buf[512];
  const long n = net::Receive(silent, buf, sizeof buf, net::DeadlineIn(std::chrono::seconds(30)));
  ASSERT_GT(n, 0);
  EXPECT_TRUE(std::string(buf, static_cast<size_t>(n)).starts_with("HTTP/1.1 200 OK\r\n"));
}

// One byte every 2 s would take minutes for this request; the whole request has one
// deadline, so the listener routes what came in time (a 404 for the cut request line),
// closes, and serves the next client.
TEST_F(HttpProcessTest, TricklingClientIsCutOffByOneDeadline) {
  const std::string request =
      "GET /orvanta/v1/health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  const testkit::TrickleResult trickle = testkit::Trickle(boot_.http_port, request, std::chrono::seconds(2));
  ASSERT_TRUE(trickle.closed) << "all " << trickle.sent << " bytes went out";
  EXPECT_LT(trickle.sent, request.size());
  EXPECT_TRUE(trickle.answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << trickle.answer;
  auto reply = testkit::HttpRequest(
      "GET", "http://127.0.0.1:" + std::to_string(boot_.http_port) + "/orvanta/v1/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kHealthBody);
}

}  // namespace
}  // namespace tessicore::http
