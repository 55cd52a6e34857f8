// The deployment and capability-resolve routes, and the provider health probe against
// loopback servers.
#include "veskcore/internal/adapter/applications/capability_routes.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/server_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;

std::shared_ptr<Server> MakeServer() {
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  // A fresh directory per server, all removed when the process ends.
  static const base::testkit::TempDir runtimes("capability-routes");
  static int n = 0;
  cfg.RuntimeDir = runtimes.File(std::to_string(++n));
  return NewServer(cfg);
}

// A profile whose one local target probes endpoint + path.
std::string Profile(const std::string& endpoint, const std::string& path,
                    const std::string& provider_config = "{}") {
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1","application_id":"studio",
    "enterprise_code":"ENT-1","unknown_member":true,
    "execution_targets":[{"target_id":"host","kind":"local","enabled":true,"endpoint":")" +
         endpoint + R"(","health_check":{"path":")" + path + R"(","timeout_seconds":1}}],
    "providers":[{"provider_id":"gen","provider_type":"local_process","capability_codes":["image.generate"],
      "execution_target_ref":"host","adapter_ref":"adapter.gen","enabled":true,"config":)" +
         provider_config + R"(}],
    "routing_policies":[{"capability_code":"image.generate","strategy":"fixed","candidates":[{"provider_ref":"gen"}]}]})";
}

json::Object Envelope(const base::http::Response& rs) {
  auto v = json::Read(rs.body);
  EXPECT_TRUE(v && v->IsObject()) << rs.body;
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

TEST(CapabilityRoutes, DeploymentAndResolveAnswers) {
  auto s = MakeServer();
  auto rs = testing::PostInProcess(*s, "/orvanta/v1/applications/deployment", "{");
  EXPECT_EQ(rs.status, 400);
  EXPECT_EQ(*Envelope(rs).FindString("msg"), "invalid_json");
  rs = testing::PostInProcess(*s, "/orvanta/v1/applications/deployment", R"({"schema":"x"})");
  EXPECT_EQ(rs.status, 400);
  EXPECT_EQ(*Envelope(rs).FindNumber("code")->AsInt64(), 4001);
  EXPECT_EQ(*Envelope(rs).FindString("msg"), "deployment_profile_schema_unsupported");

  rs = testing::PostInProcess(*s, "/orvanta/v1/capabilities/resolve",
                              R"({"application_id":"studio","capability_code":"image.generate"})");
  EXPECT_EQ(rs.status, 422);
  EXPECT_EQ(*Envelope(rs).FindNumber("code")->AsInt64(), 4221);
  EXPECT_EQ(*Envelope(rs).FindString("msg"), "application_deployment_not_found");

  rs = testing::PostInProcess(*s, "/orvanta/v1/applications/deployment", Profile("", ""));
  ASSERT_EQ(rs.status, 200) << rs.body;
  EXPECT_EQ(rs.body, R"({"code":0,"data":{"application_id":"studio","profile_id":"p1"},"msg":"ok"})"
                     "\n");
  rs = testing::PostInProcess(*s, "/orvanta/v1/capabilities/resolve",
                              R"({"application_id":" studio ","capability_code":"image.generate"})");
  ASSERT_EQ(rs.status, 200) << rs.body;
  const json::Object answer = Envelope(rs);
  const json::Object* plan = answer.FindObject("data");
  ASSERT_NE(plan, nullptr);
  EXPECT_EQ(*plan->FindString("schema"), "veskcore.capability_execution_plan.v1");
  EXPECT_EQ(*plan->FindString("application_id"), " studio ");
  EXPECT_EQ(*plan->FindString("adapter_ref"), "adapter.gen");
  EXPECT_EQ(plan->FindString("provider_policy_hash")->substr(0, 7), "sha256:");
  EXPECT_EQ(rs.body.find("\"schema\":\"veskcore.capability_execution_plan.v1\",\"application_id\""),
            rs.body.find("\"schema\":\"veskcore.capability_execution_plan.v1\""));  // record order
}

// The code rule trims before it matches: an application id with blanks around it is
// stored under the trimmed name and resolves by it, as the other ids of a profile do.
TEST(CapabilityRoutes, ApplicationIdWithBlanksIsTrimmed) {
  for (const std::string padded : {" studio ", "\tstudio\n", "\u00a0studio\u3000"}) {
    SCOPED_TRACE(padded);
    auto s = MakeServer();
    std::string profile = Profile("", "");
    const std::string plain = R"("application_id":"studio")";
    profile.replace(profile.find(plain), plain.size(),
                    R"("application_id":)" + *json::Write(json::Value(padded)));
    auto rs = testing::PostInProcess(*s, "/orvanta/v1/applications/deployment", profile);
    ASSERT_EQ(rs.status, 200) << rs.body;
    EXPECT_EQ(*Envelope(rs).FindObject("data")->FindString("application_id"), padded);
    rs = testing::PostInProcess(*s, "/orvanta/v1/capabilities/resolve",
                                R"({"application_id":"studio","capability_code":"image.generate"})");
    EXPECT_EQ(rs.status, 200) << rs.body;
  }
}

TEST(CapabilityRoutes, HealthProbeOverLoopback) {
  FakeCloud peer;
  peer.On("GET", "/ok", Answer::Text(200, "fine"));
  base::http::Headers moved;
  moved.Add("Location", "/ok");
  peer.On("GET", "/moved", Answer{301, moved, ""});
  peer.On("GET", "/missing", Answer::Text(404, "no"));
  peer.On("GET", "/down", Answer::Text(503, "busy"));
  peer.On("GET", "/hang", Answer::Hang());
  // Answers whose head says all: a body that never comes, one that never ends, a huge one.
  // The target's one-second limit ends the first two if the probe waits for the body.
  Answer quiet{200, {}, ""};
  quiet.stream = [](base::http::ResponseStream& out, const base::Context& ctx) {
    (void)out.Write("");
    ctx.Wait();
  };
  Answer endless{200, {}, ""};
  endless.stream = [](base::http::ResponseStream& out, const base::Context& ctx) {
    const std::string chunk(64 << 10, 'x');
    while (!ctx.Done() && out.Write(chunk)) {
    }
  };
  Answer quiet_down = quiet;
  quiet_down.status = 503;
  base::http::Headers huge_length;
  huge_length.Add("Content-Length", std::to_string(64u << 20));
  Answer huge{200, huge_length, ""};
  huge.stream = [](base::http::ResponseStream& out, const base::Context& ctx) {
    const std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 64 && !ctx.Done() && out.Write(chunk); ++i) {
    }
  };
  auto s = MakeServer();
  struct Case {
    const char* name;
    std::string endpoint, path, config;
    bool healthy;
    std::string probed;  // the path the peer saw, "" for no request
  };
  const std::vector<Case> cases = {
      {"nothing_to_probe", "", "", "{}", true, ""},
      {"path_without_address", "", "/ok", "{}", false, ""},
      {"ok_one_slash", peer.url() + "/", "/ok", "{}", true, "/ok"},
      {"redirect_then_ok", peer.url(), "moved", "{}", true, "/moved"},
      {"not_found", peer.url(), "/missing", "{}", false, "/missing"},
      {"unavailable", peer.url(), "/down", "{}", false, "/down"},
      {"never_answers", peer.url(), "/hang", "{}", false, "/hang"},
      {"health_endpoint_wins", peer.url(), "/down", R"({"health_endpoint":" )" + peer.url() + R"(/ok "})",
       true, "/ok"},
      {"blank_health_endpoint", peer.url(), "/ok", R"({"health_endpoint":"  "})", true, "/ok"},
      {"head_then_silence", peer.url(), "/quiet", "{}", true, "/quiet"},
      {"endless_body", peer.url(), "/endless", "{}", true, "/endless"},
      {"huge_body", peer.url(), "/huge", "{}", true, "/huge"},
      {"unavailable_then_silence", peer.url(), "/quiet-down", "{}", false, "/quiet-down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer.Reset();
    peer.On("GET", "/ok", Answer::Text(200, "fine"));
    peer.On("GET", "/moved", Answer{301, moved, ""});
    peer.On("GET", "/missing", Answer::Text(404, "no"));
    peer.On("GET", "/down", Answer::Text(503, "busy"));
    peer.On("GET", "/hang", Answer::Hang());
    peer.On("GET", "/quiet", quiet);
    peer.On("GET", "/endless", endless);
    peer.On("GET", "/huge", huge);
    peer.On("GET", "/quiet-down", quiet_down);
    auto profile = json::Decode<application::DeploymentProfile>(Profile(c.endpoint, c.path, c.config));
    ASSERT_TRUE(profile) << profile.error().text();
    const auto& target = application::Items(profile->execution_targets)[0];
    const auto& provider = application::Items(profile->providers)[0];
    EXPECT_EQ(capabilityProviderHealthy(*s, target, provider), c.healthy);
    auto seen = peer.Requests();
    if (c.probed.empty()) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen[0].path, c.probed);
    }
  }
  // The resolve route asks the probe: an unhealthy provider is unavailable.
  auto rs = testing::PostInProcess(*s, "/orvanta/v1/applications/deployment", Profile(peer.url(), "/down"));
  ASSERT_EQ(rs.status, 200) << rs.body;
  rs = testing::PostInProcess(*s, "/orvanta/v1/capabilities/resolve",
                              R"({"application_id":"studio","capability_code":"image.generate"})");
  EXPECT_EQ(rs.status, 422);
  EXPECT_EQ(*Envelope(rs).FindString("msg"), "capability_provider_unavailable:image.generate");
}

}  // namespace
}  // namespace veskcore::adapter
