#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/model.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server_testing.h"
#include "veskcore/internal/adapter/software_robot_host_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using base::testkit::Answer;

constexpr std::string_view kHostRobot = R"({
  "schema": "tessiva.software_robot_definition.v1", "robot_id": "host.robot", "version": 1,
  "application_binding": {"platform": "web", "managed_app_ref": "managed-app://web/erp", "origins": ["https://erp.example.test"]},
  "states": [{"state_id": "main", "name": "Main",
              "recognition": {"required_anchors": [{"element_ref": "ok", "weight": 1}], "minimum_score": 0.5}}],
  "elements": [{"element_id": "ok", "name": "OK", "state_refs": ["main"], "locators": [
      {"locator_id": "ok-css", "type": "css", "priority": 1, "confidence": 0.9, "properties": {"selector": "#ok"}}]}],
  "transitions": [{"transition_id": "t-ok", "from_state": "main", "to_state": "main",
     "action": {"type": "click", "target_element_ref": "ok"}, "postconditions": [], "risk": {"level": "low"}}],
  "operations": [{"operation_id": "press", "name": "Press", "entry_states": ["main"], "steps": [{"transition_ref": "t-ok"}]}]
})";

// A published envelope of the robot under another id, and its catalogue entry.
std::pair<std::string, std::string> publishedRobot(const std::string& robot_id, bool announce_other_hash) {
  auto def = software_robot::DecodeDefinition(kHostRobot, json::Members::kLenient).value();
  def.robot_id = robot_id;
  def.content_hash = software_robot::DefinitionContentHash(def).value();
  const auto at = base::Timestamp::FromUnix(1767225600, 0, 0);
  software_robot::DefinitionSyncEnvelope env{.schema = std::string(software_robot::kSyncEnvelopeSchema),
                                             .enterprise_code = "E1",
                                             .owner_user_id = "u1",
                                             .application_id = std::string(software_robot::kApplicationID),
                                             .application_version = "1.0.0",
                                             .workflow_id = std::string(software_robot::kWorkflowID),
                                             .workflow_version = 1,
                                             .workflow_content_hash = "wf",
                                             .provider_policy_hash = "pp",
                                             .definition = def,
                                             .published_at = at,
                                             .authorized_at = at};
  json::Object item{
      {"robot_id", robot_id},
      {"version", 1},
      {"content_hash", announce_other_hash ? "sha256:" + std::string(64, '0') : def.content_hash},
      {"workflow_content_hash", "wf"},
      {"provider_policy_hash", "pp"}};
  return {*json::Write(*json::ToValue(env)), *json::Write(json::Value(item))};
}

void scriptBaseCloud(base::testkit::FakeCloud& cloud) {
  cloud.On("POST", "/api/v1/vesk/skills/workspace", Answer::Json(200, R"({"skills":[]})"));
  cloud.On("POST", "/api/v1/vesk/skills/catalog", Answer::Json(200, R"({"manifest":{"skills":[]}})"));
  cloud.On("POST", "/api/v1/vesk/workflow/catalog", Answer::Json(200, R"({"items":[]})"));
  cloud.On(
      "POST", "/api/v1/vesk/workflows/snapshots/catalog",
      Answer::Json(200, R"({"data":{"schema":"tessiva.workflow_snapshot_catalog.v1","enterprise_code":"E1",)"
                        R"("owner_user_id":"u1","instance_code":"d1","items":[],)"
                        R"("generated_at":"2026-01-01T00:00:00Z"}})"));
}

std::string robotProfile() {
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1",)"
         R"("application_id":"lunari_software_robot","enterprise_code":"E1",)"
         R"("execution_targets":[{"target_id":"host","kind":"local","enabled":true}],)"
         R"("providers":[{"provider_id":"gen","provider_type":"local_process","capability_codes":["robot.run"],)"
         R"("execution_target_ref":"host","adapter_ref":"adapter.gen","enabled":true,"config":{}}],)"
         R"("routing_policies":[{"capability_code":"robot.run","strategy":"fixed",)"
         R"("candidates":[{"provider_ref":"gen"}]}]})";
}

TEST(SoftwareRobotHost, RuntimeSyncFillsTheRobotCatalogue) {
  base::testkit::FakeCloud cloud;
  base::testkit::TempDir dir("robot-host");
  scriptBaseCloud(cloud);
  auto [fresh_env, fresh_item] = publishedRobot("host.fresh", false);
  auto [bad_env, bad_item] = publishedRobot("host.differs", true);
  cloud.On("POST", "/api/v1/vesk/applications/deployments",
           Answer::Json(200, R"({"data":{"profiles":[)" + robotProfile() + "]}}"));
  cloud.On("POST", "/api/v1/vesk/software-robots/definitions/catalog",
           Answer::Json(200, R"({"data":{"schema":"tessiva.software_robot_definition_catalog.v1",)"
                             R"("enterprise_code":"E1","owner_user_id":"u1","instance_code":"d1","items":[)" +
                                 fresh_item + "," + bad_item + "]}}"));
  cloud.OnMatch([&](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.path != "/api/v1/vesk/software-robots/definition") return std::nullopt;
    const bool fresh = rq.body.find("host.fresh") != std::string::npos;
    return Answer::Json(200, R"({"data":)" + (fresh ? fresh_env : bad_env) + "}");
  });
  cloud.On("POST", "/api/v1/vesk/software-robots/definition/receipts", Answer::Json(200, "{}"));

  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = dir.path().string();
  cfg.VeskCloudBaseURL = cloud.url();
  cfg.EnterpriseCode = "E1";
  cfg.UserID = "u1";
  cfg.InstanceCode = "d1";
  auto s = NewServer(cfg);
  auto rs = testing::PostInProcess(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  ASSERT_EQ(rs.status, 200);
  auto answer = json::Read(rs.body);
  ASSERT_TRUE(answer.has_value()) << rs.body;
  const auto* robots = answer->AsObject().FindObject("data")->FindObject("software_robots");
  ASSERT_NE(robots, nullptr) << rs.body;
  EXPECT_EQ(robots->FindNumber("catalog_count")->AsInt64(), std::optional<int64_t>(2));
  EXPECT_EQ(robots->FindNumber("installed_count")->AsInt64(), std::optional<int64_t>(1));
  EXPECT_EQ(*robots->FindArray("failed_definitions"),
            (json::Array{"host.differs:software_robot_sync_envelope_mismatch"}));
  // The skills step reports its own error first (this cloud gives no authorization).
  EXPECT_EQ(answer->AsObject().FindNumber("code")->AsInt64(), std::optional<int64_t>(5003));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/software_robot_definitions/E1/u1.json"));
  EXPECT_EQ(cloud.Count("POST", "/api/v1/vesk/software-robots/definition/receipts"), 1u);

  // A deployment without the application: the empty record, no robot cloud call.
  cloud.On("POST", "/api/v1/vesk/applications/deployments", Answer::Json(200, R"({"data":{"profiles":[]}})"));
  const size_t catalog_calls = cloud.Count("POST", "/api/v1/vesk/software-robots/definitions/catalog");
  rs = testing::PostInProcess(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  answer = json::Read(rs.body);
  robots = answer->AsObject().FindObject("data")->FindObject("software_robots");
  ASSERT_NE(robots, nullptr) << rs.body;
  EXPECT_EQ(robots->FindNumber("catalog_count")->AsInt64(), std::optional<int64_t>(0));
  EXPECT_FALSE(robots->Contains("receipts"));
  EXPECT_EQ(cloud.Count("POST", "/api/v1/vesk/software-robots/definitions/catalog"), catalog_calls);

  // The web authoring grant is served through the adapter's route table.
  auto grant = testing::PostInProcess(*s, "/orvanta/v1/software-robot/web-authoring/grant",
                                      R"({"target_origin":"https://erp.example.test","start_url":)"
                                      R"("https://erp.example.test/list","control_authorized":true})");
  EXPECT_EQ(grant.status, 200) << grant.body;
  EXPECT_NE(grant.body.find("\"target_grant_id\":\"lunari-web-target-"), std::string::npos) << grant.body;
  // So is the recorder: a start without the user's consent is refused by the route itself.
  auto recorder = testing::PostInProcess(*s, "/orvanta/v1/software-robot/recordings/start", "{}");
  EXPECT_EQ(recorder.status, 400);
  EXPECT_EQ(recorder.body,
            "{\"code\":4001,\"msg\":\"software_robot_recording_explicit_authorization_required\"}\n");

  // A direct invoke with its own scope and no grant is refused by the grant binder.
  auto run = testing::PostInProcess(
      *s, "/orvanta/v1/skills/invoke",
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"E1","user_id":"u1",)"
      R"("instance_code":"d1","task_id":"t1","domain_code":"robot","task_code":"robot",)"
      R"("tool_name":"software_robot_execute","executor_type":"local_skill","arguments":{)"
      R"("definition_ref":"host.fresh@1","parameters":{"operation_id":"press",)"
      R"("target_origin":"https://erp.example.test","start_url":"https://erp.example.test/",)"
      R"("side_effect_policy":"allow_scoped_commit","authorized_actions":{"x":true}}}})");
  EXPECT_NE(run.body.find("software_robot_run_grant_invalid"), std::string::npos) << run.body;
  EXPECT_NE(run.body.find("\"status\":\"failed\""), std::string::npos) << run.body;
}

// What the composition lends the application reads the server at call time: the
// capability resolver over its store, the live configuration, the desktop token check
// and the native bridge built from the configuration.
TEST(SoftwareRobotHost, CompositionLendsTheServersResources) {
  base::testkit::TempDir dir("robot-compose");
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = dir.path().string();
  cfg.EnterpriseCode = "E1";
  cfg.UserID = "u1";
  cfg.InstanceCode = "d1";
  cfg.Token = "desk-tok";
  cfg.CodexAppServerEndpoint = "  ";
  auto s = NewServer(cfg);
  auto svc = testing::SoftwareRobotServiceOf(*s);
  ASSERT_NE(svc, nullptr);
  const auto& host = svc->hostResources();

  ASSERT_TRUE(host.ResolveCapability);
  EXPECT_FALSE(host.ResolveCapability("lunari_software_robot", "robot.run", "").has_value());
  auto profile = json::Decode<application::DeploymentProfile>(robotProfile());
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  ASSERT_TRUE(s->capabilityStore().Save(*profile).has_value());
  auto resolved = host.ResolveCapability("lunari_software_robot", "robot.run", "");
  EXPECT_TRUE(resolved.has_value()) << resolved.error().text();
  EXPECT_FALSE(host.ResolveCapability("lunari_software_robot", "robot.other", "").has_value());
  EXPECT_FALSE(host.ResolveCapability("another_app", "robot.run", "").has_value());

  ASSERT_TRUE(host.CurrentConfig);
  EXPECT_EQ(host.CurrentConfig().InstanceCode, "d1");
  base::http::Request rq;
  rq.headers.Set("X-Vesk-Token", "desk-tok");
  EXPECT_TRUE(host.Authorized(rq));
  rq.headers.Set("X-Vesk-Token", "other");
  EXPECT_FALSE(host.Authorized(rq));
  ASSERT_NE(host.Native, nullptr);
  auto bridge = host.Native->ValidateConfiguration();
  ASSERT_FALSE(bridge.has_value());
  EXPECT_EQ(bridge.error().text(), "software_robot_native_endpoint_not_configured");
  EXPECT_FALSE(host.Codex.EndpointConfigured);
  EXPECT_FALSE(host.Codex.CloudPost);
}

}  // namespace
}  // namespace veskcore::adapter
