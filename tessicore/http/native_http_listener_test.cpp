#include "tessicore/http/native_http_listener.h"

#include <gtest/gtest.h>

#include "tessicore/testkit/loopback.h"

namespace tessicore::http {
namespace {

HttpResponse RouteText(const NativeHttpListener& listener, const std::string& text) {
  return listener.Route(ParseHttpRequest(text));
}

std::string Invoke(const std::string& body) {
  return "POST /orvanta/v1/skills/invoke HTTP/1.1\r\n\r\n" + body;
}

TEST(NativeHttpListenerRouteTest, KnownRoutesAndNotFound) {
  NativeHttpListener listener(SkillCallService::CreateWithBuiltins());
  HttpResponse health = RouteText(listener, "GET /orvanta/v1/health HTTP/1.1\r\nX: y\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, kHealthBody);
  EXPECT_EQ(health.body.size(), 73u);
  EXPECT_EQ(kNotFoundBody.size(), 40u);
  EXPECT_EQ(RouteText(listener, "GET /orvanta/v1/capabilities").body,
            SkillCallService::CreateWithBuiltins().CapabilityInventoryJson());
  for (const char* text :
       {"get /orvanta/v1/health HTTP/1.1\r\n\r\n", "GET /orvanta/v1/health/ HTTP/1.1\r\n\r\n",
        "GET /orvanta/v1/health?x=1 HTTP/1.1\r\n\r\n", "POST /orvanta/v1/health HTTP/1.1\r\n\r\n",
        "GET /orvanta/v1/skills/invoke HTTP/1.1\r\n\r\n", ""}) {
    HttpResponse r = RouteText(listener, text);
    EXPECT_EQ(r.status, 404) << text;
    EXPECT_EQ(r.body, kNotFoundBody) << text;
  }
}

TEST(NativeHttpListenerRouteTest, InvokeReadsFlatFields) {
  NativeHttpListener listener(SkillCallService::CreateWithBuiltins());
  const struct {
    const char* name;
    std::string body;
    int32_t status;
    std::string want_in_body;
  } cases[] = {
      {"tool_name fallback", R"({"tool_name":"desktop.echo","input":{"a":1}})", 200,
       R"("skill_name":"desktop.echo","status":"success","message":"ok","output":{"echo":{"a":1}})"},
      {"string input", R"({"skill_name":"desktop.echo","input":"x"})", 200, R"("output":{"echo":{}})"},
      {"number input", R"({"skill_name":"desktop.echo","input":5})", 200, R"("output":{"echo":{}})"},
      {"array input", R"({"skill_name":"desktop.echo","input":[1,2]})", 200, R"("output":{"echo":[1,2]})"},
      {"inner task_id wins", R"({"input":{"task_id":"inner"},"task_id":"outer","skill_name":"desktop.echo"})",
       200, R"("task_id":"inner")"},
      {"null tenant", R"({"tenant_id":null,"task_id":"t","skill_name":"desktop.echo"})", 200,
       R"("tenant_id":"task_id")"},
      {"unknown skill", R"({"skill_name":"nope"})", 422,
       R"("status":"failed","message":"unsupported_skill","output":{"error_code":"unsupported_skill"})"},
      {"escaped tab", R"({"skill_name":"a\tb"})", 422, R"("skill_name":"a\tb")"},
  };
  for (const auto& c : cases) {
    HttpResponse r = RouteText(listener, Invoke(c.body));
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_NE(r.body.find(c.want_in_body), std::string::npos) << c.name << ": " << r.body;
  }
}

TEST(NativeHttpListenerTest, StartStopAndPort) {
  NativeHttpListener listener(SkillCallService::CreateWithBuiltins());
  listener.Stop();  // never started: nothing happens
  EXPECT_FALSE(listener.IsRunning());
  const auto started = listener.Start({"127.0.0.1", 0, 16});
  ASSERT_TRUE(started) << started.error().text();
  const uint16_t port = listener.Port();
  EXPECT_NE(port, 0);
  EXPECT_TRUE(listener.Start({"not-an-address", 1, 16}));  // running: endpoint not looked at
  EXPECT_EQ(listener.Port(), port);
  auto reply = testkit::HttpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/orvanta/v1/health");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, kHealthBody);
  listener.Stop();
  EXPECT_FALSE(listener.IsRunning());
  EXPECT_EQ(listener.Port(), port);  // kept after stop
}

TEST(NativeHttpListenerTest, StartErrors) {
  NativeHttpListener taken(SkillCallService::CreateWithBuiltins());
  ASSERT_TRUE(taken.Start({"127.0.0.1", 0, 16}));
  const struct {
    net::ListenerEndpoint endpoint;
    std::string error;
  } cases[] = {
      {{"localhost", 0, 16}, "invalid_listen_host"},
      {{"::1", 0, 16}, "invalid_listen_host"},
      {{"127.0.0.1", taken.Port(), 16}, "socket_bind_failed"},
  };
  for (const auto& c : cases) {
    NativeHttpListener listener(SkillCallService::CreateWithBuiltins());
    const auto started = listener.Start(c.endpoint);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    EXPECT_FALSE(listener.IsRunning());
  }
}

}  // namespace
}  // namespace tessicore::http
