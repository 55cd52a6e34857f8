#include "veskcore/internal/adapter/runtime_sync.h"

#include <gtest/gtest.h>

#include "base/crypto.h"
#include "base/json/writer.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server_testing.h"
#include "veskcore/internal/skillruntime/authorization.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace http = base::http;
namespace json = base::json;
namespace srt = veskcore::skillruntime::testing;
using base::testkit::Answer;

constexpr auto Post = testing::PostInProcess;

TEST(RuntimeSyncRoutes, SyncThroughTheRouteThenInvalidate) {
  base::testkit::FakeCloud cloud;
  srt::TempDir dir;
  const std::string entry = "def run(**kw):\n    return {'n': 7}\n";
  json::Array skills{json::Object{{"skill_code", "demo"},
                                  {"entry_file", "demo.py"},
                                  {"runtime_type", "python"},
                                  {"installed", true},
                                  {"execute_enabled", true}}};
  skillruntime::authorizationProjection p{std::string(skillruntime::kAuthorizationProjectionSchema),
                                          "E1",
                                          "u1",
                                          "d1",
                                          "g1",
                                          "ep1",
                                          "2026-01-01T00:00:00Z",
                                          "2099-01-01T00:00:00Z",
                                          ""};
  p.content_hash = skillruntime::authorizationContentHash(json::Value(skills), p);
  cloud.On("POST", "/api/v1/vesk/skills/workspace",
           Answer::Json(200, R"({"skills":)" + *json::Write(json::Value(skills)) + R"(,"authorization":)" +
                                 *json::Encode(p) + "}"));
  cloud.On(
      "POST", "/api/v1/vesk/skills/catalog",
      Answer::Json(
          200,
          R"({"manifest":{"skills":[{"skill_code":"demo","entry_file":"demo.py","runtime_type":"python"}]}})"));
  cloud.On("POST", "/api/v1/vesk/skills/file",
           Answer::Json(200, R"({"skill":{"content_base64":")" + base::Base64Encode(entry) + R"("}})"));
  cloud.On("POST", "/api/v1/vesk/skills/assets", Answer::Json(200, R"({"assets":[]})"));
  cloud.On("POST", "/api/v1/vesk/workflow/catalog", Answer::Json(200, R"({"items":[]})"));
  cloud.On(
      "POST", "/api/v1/vesk/workflows/snapshots/catalog",
      Answer::Json(200, R"({"data":{"schema":"tessiva.workflow_snapshot_catalog.v1","enterprise_code":"E1",)"
                        R"("owner_user_id":"u1","instance_code":"d1","items":[],)"
                        R"("generated_at":"2026-01-01T00:00:00Z"}})"));
  cloud.On("POST", "/api/v1/vesk/applications/deployments", Answer::Json(200, R"({"data":{"profiles":[]}})"));

  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = dir.path().string();
  cfg.VeskCloudBaseURL = cloud.url();
  cfg.EnterpriseCode = "E1";
  cfg.UserID = "u1";
  cfg.InstanceCode = "d1";
  auto s = NewServer(cfg);

  auto bad = Post(*s, "/orvanta/v1/runtime/sync", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"code\":400,\"msg\":\"invalid_json\"}\n");

  auto rs = Post(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  EXPECT_EQ(rs.status, 200);
  // The envelope's members in the order of every route: code, data, msg.
  EXPECT_TRUE(rs.body.starts_with(R"({"code":0,"data":{"schema":"veskcore.runtime_sync.v1")")) << rs.body;
  EXPECT_TRUE(rs.body.ends_with("},\"msg\":\"ok\"}\n")) << rs.body;
  EXPECT_EQ(srt::ReadText(dir.path() / "skills/demo.py"), entry);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "data/skill_workspace_exec.json"));

  // The synced skill runs through invoke under the synced authorization.
  auto run =
      Post(*s, "/orvanta/v1/skills/invoke",
           R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"E1","user_id":"u1",)"
           R"("instance_code":"d1","session_generation":"g1","authorization_epoch":"ep1","task_id":"t1",)"
           R"("domain_code":"demo","task_code":"demo","tool_name":"demo","executor_type":"local_skill",)"
           R"("arguments":{}})");
  EXPECT_EQ(run.status, 200) << run.body;
  EXPECT_NE(run.body.find(R"("tool_name":"demo","status":"success","result":{"n":7})"), std::string::npos)
      << run.body;

  EXPECT_NE(rs.body.find(R"("applications":{"applications":null)"), std::string::npos) << rs.body;
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "data/application_deployments"));

  // Application errors the cloud reports make the sync partial; a failing deployment
  // sync alone is the sync's error and stays in the applications result.
  cloud.On("POST", "/api/v1/vesk/applications/deployments",
           Answer::Json(200, R"({"data":{"application_errors":[{"application_id":"a","error":"e"}]}})"));
  rs = Post(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  EXPECT_TRUE(rs.body.starts_with(R"({"code":5003,)")) << rs.body;
  EXPECT_TRUE(rs.body.ends_with("\"msg\":\"application_deployment_sync_partial\"}\n")) << rs.body;
  cloud.On("POST", "/api/v1/vesk/applications/deployments",
           Answer::Json(409, R"({"msg":"deployment_locked"})"));
  rs = Post(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  EXPECT_TRUE(rs.body.ends_with("\"msg\":\"deployment_locked\"}\n")) << rs.body;
  EXPECT_NE(rs.body.find(R"("error":"deployment_locked")"), std::string::npos) << rs.body;

  auto inv = Post(*s, "/orvanta/v1/runtime/session/invalidate", "");
  EXPECT_EQ(inv.status, 200);
  EXPECT_EQ(inv.body, "{\"code\":0,\"msg\":\"authorization_projection_invalidated\"}\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data/skill_workspace_exec.json"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "skills/demo.py"));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "data/shell_creation_experiences"));
}

}  // namespace
}  // namespace veskcore::adapter
