#include "veskcore/internal/adapter/runtime_sync.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/json/reader.h"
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

// The deployment step of the sync trims application ids as the code rule does: a padded
// id is stored under its trimmed name, and two ids that differ only so are duplicates.
TEST(RuntimeSyncRoutes, PaddedApplicationIdsInTheDeploymentSync) {
  base::testkit::FakeCloud cloud;
  srt::TempDir dir;
  auto profile = [](const std::string& application_id) {
    return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1","application_id":)" +
           *json::Write(json::Value(application_id)) +
           R"(,"enterprise_code":"E1","execution_targets":[{"target_id":"host","kind":"local","enabled":true}],)"
           R"("providers":[{"provider_id":"gen","provider_type":"local_process","capability_codes":["image.generate"],)"
           R"("execution_target_ref":"host","adapter_ref":"adapter.gen","enabled":true,"config":{}}],)"
           R"("routing_policies":[{"capability_code":"image.generate","strategy":"fixed",)"
           R"("candidates":[{"provider_ref":"gen"}]}]})";
  };
  cloud.On("POST", "/api/v1/vesk/skills/workspace", Answer::Json(200, R"({"skills":[]})"));
  cloud.On("POST", "/api/v1/vesk/skills/catalog", Answer::Json(200, R"({"manifest":{"skills":[]}})"));
  cloud.On("POST", "/api/v1/vesk/workflow/catalog", Answer::Json(200, R"({"items":[]})"));
  cloud.On(
      "POST", "/api/v1/vesk/workflows/snapshots/catalog",
      Answer::Json(200, R"({"data":{"schema":"tessiva.workflow_snapshot_catalog.v1","enterprise_code":"E1",)"
                        R"("owner_user_id":"u1","instance_code":"d1","items":[],)"
                        R"("generated_at":"2026-01-01T00:00:00Z"}})"));
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = dir.path().string();
  cfg.VeskCloudBaseURL = cloud.url();
  cfg.EnterpriseCode = "E1";
  cfg.UserID = "u1";
  cfg.InstanceCode = "d1";
  auto s = NewServer(cfg);
  const std::string resolve = R"({"application_id":"app.a1","capability_code":"image.generate"})";

  cloud.On("POST", "/api/v1/vesk/applications/deployments",
           Answer::Json(200, R"({"data":{"profiles":[)" + profile(" app.a1 ") + "]}}"));
  auto rs = Post(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  EXPECT_NE(rs.body.find(R"("applications":{"applications":[" app.a1 "])"), std::string::npos) << rs.body;
  auto plan = Post(*s, "/orvanta/v1/capabilities/resolve", resolve);
  EXPECT_EQ(plan.status, 200) << plan.body;

  cloud.On(
      "POST", "/api/v1/vesk/applications/deployments",
      Answer::Json(200, R"({"data":{"profiles":[)" + profile(" app.a1 ") + "," + profile("app.a1") + "]}}"));
  rs = Post(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1"})");
  EXPECT_NE(rs.body.find(R"("error":"application_deployment_duplicate")"), std::string::npos) << rs.body;
  EXPECT_EQ(rs.body.find("deployment_profile_identity_invalid"), std::string::npos) << rs.body;
  // The refused sync left the stored deployment as it was.
  EXPECT_EQ(Post(*s, "/orvanta/v1/capabilities/resolve", resolve).status, 200);
}

// Skill codes run under their run folder named as they are: letters of any script,
// blanks and punctuation sync, count as ready, are listed as MCP tools and run. Only codes
// that cannot be one folder name are refused, at sync, and never listed.
TEST(RuntimeSyncRoutes, SkillCodesNameTheirRunFoldersAsTheyAre) {
  base::testkit::FakeCloud cloud;
  srt::TempDir dir;
  struct Code {
    std::string code;
    bool runs;
    std::string tool;  // its MCP tool name when it runs
  };
  const std::vector<Code> codes = {
      {"报表", true, "tessi_skill"},
      {"café", true, "tessi_skill_caf"},
      {"with space", true, "tessi_skill_with_space"},
      {"x@y", true, "tessi_skill_x_y"},
      {".", false, ""},
      {"..", false, ""},
      {"a/b", false, ""},
      {"a\\b", false, ""},
      {std::string("nul\0in", 6), false, ""},
      {std::string(256, 'k'), false, ""},
  };
  json::Array workspace, catalog;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const std::string entry = "entry_" + std::to_string(i) + ".py";
    workspace.push_back(json::Object{{"skill_code", codes[i].code},
                                     {"entry_file", entry},
                                     {"runtime_type", "python"},
                                     {"installed", true},
                                     {"execute_enabled", true}});
    catalog.push_back(
        json::Object{{"skill_code", codes[i].code}, {"entry_file", entry}, {"runtime_type", "python"}});
  }
  skillruntime::authorizationProjection p{std::string(skillruntime::kAuthorizationProjectionSchema),
                                          "E1",
                                          "u1",
                                          "d1",
                                          "g1",
                                          "ep1",
                                          "2026-01-01T00:00:00Z",
                                          "2099-01-01T00:00:00Z",
                                          ""};
  p.content_hash = skillruntime::authorizationContentHash(json::Value(workspace), p);
  cloud.On("POST", "/api/v1/vesk/skills/workspace",
           Answer::Json(200, R"({"skills":)" + *json::Write(json::Value(workspace)) + R"(,"authorization":)" +
                                 *json::Encode(p) + "}"));
  cloud.On("POST", "/api/v1/vesk/skills/catalog",
           Answer::Json(200, R"({"manifest":{"skills":)" + *json::Write(json::Value(catalog)) + "}}"));
  const std::string entry =
      "import os\ndef run(**kw):\n    return {'cwd': os.environ['TESSI_SKILL_WORKSPACE_DIR']}\n";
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
  cfg.PythonCommand = "python3";
  cfg.EnterpriseCode = "E1";
  cfg.UserID = "u1";
  cfg.InstanceCode = "d1";
  auto s = NewServer(cfg);

  auto rs = Post(*s, "/orvanta/v1/runtime/sync", R"({"session_generation":"g1","include_files":true})");
  ASSERT_EQ(rs.status, 200) << rs.body;
  auto answer = json::Read(rs.body);
  ASSERT_TRUE(answer && answer->IsObject());
  const json::Object* skills = answer->AsObject().FindObject("data")->FindObject("skills");
  ASSERT_NE(skills, nullptr) << rs.body;
  std::size_t runnable = 0;
  for (const auto& c : codes) runnable += c.runs ? 1 : 0;
  EXPECT_EQ(skills->FindNumber("locally_ready")->AsInt64(), static_cast<int64_t>(runnable)) << rs.body;
  std::vector<std::string> unavailable;
  if (const json::Array* u = skills->FindArray("unavailable_skills"))
    for (const auto& v : *u) unavailable.push_back(v.AsString());

  auto tools = Post(*s, "/mcp", R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  ASSERT_EQ(tools.status, 200) << tools.body;
  for (const auto& c : codes) {
    SCOPED_TRACE(json::Write(json::Value(c.code)).value_or("?"));
    const std::string refused = c.code + ":local_skill_code_invalid";
    EXPECT_EQ(std::count(unavailable.begin(), unavailable.end(), refused), c.runs ? 0 : 1) << rs.body;
    if (!c.runs) continue;
    EXPECT_NE(tools.body.find("\"name\":\"" + c.tool + "\""), std::string::npos) << tools.body;
    json::Object d{{"protocol_version", "orvanta.ai_task_tool_dispatch.v1"},
                   {"enterprise_code", "E1"},
                   {"user_id", "u1"},
                   {"instance_code", "d1"},
                   {"session_generation", "g1"},
                   {"authorization_epoch", "ep1"},
                   {"task_id", "t1"},
                   {"domain_code", "demo"},
                   {"task_code", "demo"},
                   {"tool_name", c.code},
                   {"executor_type", "local_skill"},
                   {"arguments", json::Object{}}};
    auto run = Post(*s, "/orvanta/v1/skills/invoke", *json::Write(json::Value(d)));
    EXPECT_EQ(run.status, 200) << run.body;
    EXPECT_NE(run.body.find(R"("status":"success")"), std::string::npos) << run.body;
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "workspace" / c.code / "t1")) << run.body;
  }
  // Only the runnable skills became tools: three fixed ones and one each.
  auto listed = json::Read(tools.body);
  ASSERT_TRUE(listed && listed->IsObject());
  EXPECT_EQ(listed->AsObject().FindObject("result")->FindArray("tools")->size(), 3 + runnable);
}

}  // namespace
}  // namespace veskcore::adapter
