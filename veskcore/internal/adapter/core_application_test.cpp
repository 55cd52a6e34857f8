#include "veskcore/internal/adapter/core_application.h"

#include <gtest/gtest.h>

#include <mutex>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;

// A loopback peer that answers every request with the reply it is given and keeps the
// requests it saw.
struct loopbackPeer {
  std::mutex mu;
  std::vector<base::http::Request> seen;
  std::function<void(const base::http::Request&, base::http::Response&)> reply;
  base::http::Server server{[this](base::http::Request& rq, base::http::Response& rs) {
    {
      std::lock_guard lock(mu);
      seen.push_back(rq);
    }
    reply(rq, rs);
  }};
  loopbackPeer() { EXPECT_TRUE(server.Listen("127.0.0.1:0").has_value()); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server.port()); }
  size_t count() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

std::string errOf(const base::Status& st) { return st ? std::string() : st.error().text(); }

TEST(ApplicationNativeBridge, ValidateConfigurationTable) {
  struct Case {
    std::string url, token, err;
  };
  const Case cases[] = {
      {"http://localhost:7001/", "tok", ""},
      {" http://127.0.0.1:7001 ", " tok ", ""},
      {"http://[::1]:7001", "tok", ""},
      {"https://localhost:7001/", "tok", "software_robot_native_endpoint_must_be_loopback"},
      {"http://192.168.1.10:7001", "tok", "software_robot_native_endpoint_must_be_loopback"},
      {"http://localhost.evil.test", "tok", "software_robot_native_endpoint_must_be_loopback"},
      {"https://192.168.1.10:7001", " ", "software_robot_native_bridge_token_not_configured"},
      {"", "tok", "software_robot_native_endpoint_not_configured"},
  };
  for (const auto& c : cases) {
    auto bridge = newApplicationNativeBridge(c.url, c.token, nullptr);
    EXPECT_EQ(errOf(bridge->ValidateConfiguration()), c.err) << c.url;
  }
  EXPECT_TRUE(applicationNativeLoopback(" LocalHost "));
  EXPECT_FALSE(applicationNativeLoopback("127.0.0.2"));
}

TEST(ApplicationNativeBridge, CallEnvelopeRepliesAndNoRedirect) {
  loopbackPeer core;
  std::string answer = R"({"status":"success","message":"","output":{"ready":true}})";
  int status = 200;
  core.reply = [&](const base::http::Request&, base::http::Response& rs) {
    rs.status = status;
    rs.body = answer;
  };
  auto bridge = newApplicationNativeBridge(core.url() + "/", "secret", nullptr);
  std::optional<json::Value> out;
  ASSERT_EQ(errOf(bridge->Call(base::Context::Background(), "observe",
                               json::Object{{"bridge_token", "forged"}, {"operation", "x"}, {"k", 1}}, &out)),
            "");
  ASSERT_TRUE(out && out->IsObject());
  EXPECT_EQ(out->AsObject().FindBool("ready"), std::optional<bool>(true));
  ASSERT_EQ(errOf(bridge->Call(base::Context::Background(), "observe", {}, nullptr)), "");
  ASSERT_EQ(core.count(), 2u);
  auto first = json::Read(core.seen[0].body)->AsObject();
  auto second = json::Read(core.seen[1].body)->AsObject();
  EXPECT_EQ(core.seen[0].path, "/orvanta/v1/skills/invoke");
  EXPECT_EQ(core.seen[0].headers.Get("Authorization"), "");
  EXPECT_EQ(*first.FindString("schema"), "orvanta.ai_task_tool_dispatch.v1");
  EXPECT_EQ(*first.FindString("skill_name"), "software_robot_uia_bridge");
  EXPECT_EQ(*first.FindString("dispatch_id"), *second.FindString("dispatch_id"));
  EXPECT_EQ(*first.FindString("invocation_id"), *first.FindString("dispatch_id"));
  EXPECT_EQ(first.FindString("dispatch_id")->size(), 24u);
  EXPECT_EQ(*first.FindObject("input")->FindString("bridge_token"), "secret");
  EXPECT_EQ(*first.FindObject("input")->FindString("operation"), "observe");

  struct Case {
    int status;
    std::string body, err;
  };
  const Case cases[] = {
      {200, R"({"status":"failed","message":""})", "software_robot_native_bridge_failed"},
      {200, R"({"status":"failed","message":"window_gone"})", "window_gone"},
      {500, R"({"status":"ok"})", "software_robot_native_bridge_failed"},
      {200, "not json", "software_robot_native_bridge_response_invalid"},
      {201, R"({"status":"ok"})", ""},
  };
  for (const auto& c : cases) {
    status = c.status;
    answer = c.body;
    EXPECT_EQ(errOf(bridge->Call(base::Context::Background(), "readiness", {}, nullptr)), c.err) << c.body;
  }

  // A redirect is an answer like any other: the body with its token goes nowhere else.
  loopbackPeer elsewhere;
  elsewhere.reply = [](const base::http::Request&, base::http::Response& rs) {
    rs.body = R"({"status":"ok"})";
  };
  core.reply = [&](const base::http::Request&, base::http::Response& rs) {
    rs.status = 307;
    rs.body = R"({"status":"ok"})";
    rs.headers.Set("Location", elsewhere.url() + "/orvanta/v1/skills/invoke");
  };
  EXPECT_EQ(errOf(bridge->Call(base::Context::Background(), "readiness", {}, nullptr)),
            "software_robot_native_bridge_failed");
  EXPECT_EQ(elsewhere.count(), 0u);

  // Call refuses an endpoint the configuration check refuses, before sending anything.
  auto remote =
      newApplicationNativeBridge("https://127.0.0.1:" + std::to_string(core.server.port()), "t", nullptr);
  EXPECT_EQ(errOf(remote->Call(base::Context::Background(), "readiness", {}, nullptr)),
            "software_robot_native_endpoint_must_be_loopback");
}

TEST(ApplicationCloudPost, RepliesTable) {
  loopbackPeer cloud;
  int status = 200;
  std::string body;
  cloud.reply = [&](const base::http::Request&, base::http::Response& rs) {
    rs.status = status;
    rs.body = body;
  };
  base::http::Client client;
  Config cfg;
  cfg.VeskCloudBaseURL = cloud.url() + "/";
  struct Case {
    int status;
    std::string body, err;
  };
  const std::string over(kApplicationCloudReadLimit + 10, ' ');
  const Case cases[] = {
      {204, "", ""},
      {200, R"({"data":{"a":1}})", ""},
      {200, "not json", "software_robot_cloud_response_invalid"},
      {401, R"({"data":{}})", "software_robot_cloud_request_rejected"},
      {200, "{\"data\":1}" + over, "software_robot_cloud_response_invalid"},
  };
  for (const auto& c : cases) {
    status = c.status;
    body = c.body;
    json::Value target = "untouched";
    EXPECT_EQ(errOf(applicationCloudPost(base::Context::Background(), client, cfg, "/api/x",
                                         json::Object{{"k", "v"}}, &target)),
              c.err)
        << c.status;
    if (c.status == 204) {
      EXPECT_EQ(target, json::Value("untouched"));
    }
  }
  ASSERT_GE(cloud.count(), 1u);
  EXPECT_EQ(cloud.seen[0].path, "/api/x");
  EXPECT_EQ(cloud.seen[0].headers.Get("Authorization"), "");
  cfg.InstanceToken = " tok ";
  status = 204;
  body.clear();
  ASSERT_EQ(errOf(applicationCloudPost(base::Context::Background(), client, cfg, "/api/y", json::Object{},
                                       nullptr)),
            "");
  EXPECT_EQ(cloud.seen.back().headers.Get("Authorization"), "Bearer tok");
}

}  // namespace
}  // namespace veskcore::adapter
