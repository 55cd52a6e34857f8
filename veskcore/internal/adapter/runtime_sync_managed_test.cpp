// The service worker's managed cloud skills through the server object, against the fake
// cloud's cloud-worker routes: the refusals outside service-worker mode, the bulk sync's
// identity, every step's error of the one-skill sync, its merge into the execution
// workspace and a service-worker run of the merged skill.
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
#include "veskcore/internal/adapter/dispatch/executor.h"
#include "veskcore/internal/adapter/runtime_sync.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace srt = veskcore::skillruntime::testing;
using base::testkit::Answer;

constexpr const char* kWorkspace = "/api/v1/cloud-worker/skills/workspace";
constexpr const char* kCatalog = "/api/v1/cloud-worker/skills/catalog";
constexpr const char* kFile = "/api/v1/cloud-worker/skills/file";
constexpr const char* kAssets = "/api/v1/cloud-worker/skills/assets";
constexpr const char* kExecFile = "data/skill_workspace_exec.json";

const std::string kEntry = "def run(**kw):\n    return {'managed': kw.get('n', 0) + 1}\n";

class ManagedCloudSkills : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_ = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg_.RuntimeDir = dir_.path().string();
    cfg_.VeskCloudBaseURL = cloud_.url();
    cfg_.ServiceWorker = true;
  }

  // The cloud's answers for one skill "m1" whose entry is kEntry.
  void ScriptSkill() {
    cloud_.On(
        "POST", kWorkspace,
        Answer::Json(200, R"({"skills":[{"skill_code":"m1","skill_name":"Managed","entry_file":"m1.py",)"
                          R"("runtime_type":"python_cloud","execution_scope":"cloud","installed":true,)"
                          R"("execute_enabled":true,"ui_meta":{"lifecycle":{"stage":"ga"}}}]})"));
    cloud_.On(
        "POST", kCatalog,
        Answer::Json(200, R"({"manifest":{"skills":[{"skill_code":"m1","skill_name":"Managed",)"
                          R"("entry_file":"m1.py","runtime_type":"python_cloud","execution_type":"sync",)"
                          R"("execution_scope":"cloud","sha256":")" +
                              base::Sha256Hex(kEntry) + R"("}]}})"));
    cloud_.On("POST", kFile,
              Answer::Json(200, R"({"skill":{"entry":"m1.py","content_base64":")" +
                                    base::Base64Encode(kEntry) + R"("}})"));
    cloud_.On("POST", kAssets, Answer::Json(200, R"({"assets":[]})"));
  }

  std::string ExecText() const { return srt::ReadText(dir_.path() / kExecFile); }

  base::testkit::FakeCloud cloud_;
  srt::TempDir dir_;
  Config cfg_;
};

TEST_F(ManagedCloudSkills, OutsideServiceWorkerModeNothingIsAsked) {
  cfg_.ServiceWorker = false;
  auto s = NewServer(cfg_);
  ScriptSkill();
  for (auto out : {SyncManagedCloudSkills(*s, base::Context::Background()),
                   SyncManagedCloudSkill(*s, base::Context::Background(), "m1")}) {
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), "platform_service_worker_required");
    EXPECT_EQ(*json::Encode(out.result),
              R"({"schema":"","workspace_count":0,"manifest_count":0,"local_files_ready":0,)"
              R"("local_files_updated":0,"assets_ready":0,"assets_updated":0,"cloud_skill_skipped":0,)"
              R"("locally_ready":0,"readiness_blocked":0,"completed_at":""})");
  }
  EXPECT_TRUE(cloud_.Requests().empty());
}

// The bulk sync asks under the platform identity: no enterprise, user or generation, the
// instance code configured or "cloud-workers".
TEST_F(ManagedCloudSkills, BulkSyncUnderThePlatformIdentity) {
  ScriptSkill();
  for (const char* instance : {" ", "worker-7"}) {
    SCOPED_TRACE(instance);
    cfg_.InstanceCode = instance;
    cfg_.EnterpriseCode = "E1";
    cfg_.UserID = "u1";
    auto s = NewServer(cfg_);
    cloud_.Reset();
    ScriptSkill();
    auto out = SyncManagedCloudSkills(*s, base::Context::Background());
    ASSERT_TRUE(out.status) << out.status.error().text();
    EXPECT_EQ(out.result.enterprise_code, "platform");
    EXPECT_EQ(out.result.workspace_count, 1);
    EXPECT_EQ(out.result.manifest_count, 1);
    const std::string want = std::string(R"({"instance_code":")") +
                             (std::string(instance) == " " ? "cloud-workers" : instance) + "\"}";
    for (const char* route : {kWorkspace, kCatalog}) {
      auto rq = cloud_.Requests("POST", route);
      ASSERT_EQ(rq.size(), 1u) << route;
      EXPECT_EQ(rq[0].body, want) << route;
    }
    EXPECT_EQ(srt::ReadText(dir_.path() / "skills/m1.py"), kEntry);
  }
}

// Each step's failure comes back as it is, with the result reached so far. Failures of the
// workspace step leave the execution workspace as it was; later ones find it rewritten.
TEST_F(ManagedCloudSkills, EveryStepsError) {
  auto s = NewServer(cfg_);
  const std::string before = R"({"skills":[{"skill_code":"other","installed":true}],"integrity_hash":"h"})";
  const std::string notJSON = json::Read("nope").error().text();
  struct Case {
    const char* name;
    const char* route;
    Answer answer;
    std::string want;
    bool rewritten;
    int64_t workspace_count = 0, manifest_count = 0;
  };
  const std::vector<Case> cases = {
      {"workspace refused", kWorkspace, Answer::Json(500, "{}"), "veskcloud_skill_api_bad_status", false},
      {"workspace not json", kWorkspace, Answer::Json(200, "nope"), notJSON, false},
      {"no skill", kWorkspace, Answer::Json(200, R"({"skills":[]})"),
       "managed_cloud_skill_workspace_target_mismatch", false},
      {"two skills", kWorkspace, Answer::Json(200, R"({"skills":[{"skill_code":"m1"},{"skill_code":"m1"}]})"),
       "managed_cloud_skill_workspace_target_mismatch", false},
      {"another skill", kWorkspace, Answer::Json(200, R"({"skills":[{"skill_code":"m2"}]})"),
       "managed_cloud_skill_workspace_target_mismatch", false},
      {"catalog refused", kCatalog, Answer::Json(503, "{}"), "veskcloud_skill_api_bad_status", true, 1},
      {"catalog code padded", kCatalog,
       Answer::Json(200, R"({"manifest":{"skills":[{"skill_code":" m1"}]}})"),
       "managed_cloud_skill_catalog_target_mismatch", true, 1},
      {"catalog without the skill", kCatalog, Answer::Json(200, R"({"manifest":{"skills":[]}})"),
       "managed_cloud_skill_catalog_target_mismatch", true, 1},
      {"catalog not json", kCatalog, Answer::Json(200, "nope"), notJSON, true, 1},
      {"file refused", kFile, Answer::Json(404, "{}"), "veskcloud_skill_api_bad_status", true, 1, 1},
      {"file not json", kFile, Answer::Json(200, "nope"), notJSON, true, 1, 1},
      {"file entry naming no file", kFile,
       Answer::Json(200, R"({"skill":{"entry":"a/..","content_base64":""}})"),
       "local_skill_workspace_path_invalid", true, 1, 1},
      {"file content not base64", kFile, Answer::Json(200, R"({"skill":{"content_base64":"@@@"}})"),
       base::Base64Decode("@@@").error().text(), true, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud_.Reset();
    ScriptSkill();
    cloud_.On("POST", c.route, c.answer);
    srt::WriteText(dir_.path() / kExecFile, before);
    auto out = SyncManagedCloudSkill(*s, base::Context::Background(), " m1 ");
    ASSERT_FALSE(out.status);
    EXPECT_EQ(out.status.error().text(), c.want);
    EXPECT_EQ(out.result.enterprise_code, "platform");
    EXPECT_EQ(out.result.workspace_count, c.workspace_count);
    EXPECT_EQ(out.result.manifest_count, c.manifest_count);
    EXPECT_EQ(out.result.local_files_updated, 0);
    EXPECT_EQ(ExecText() != before, c.rewritten);
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "skills/m1.py"));
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data/skill_files/m1.json"));
    // Every call carries only the trimmed code.
    for (const auto& rq : cloud_.Requests()) EXPECT_EQ(rq.body, R"({"skill_code":"m1"})") << rq.path;
  }

  cloud_.Reset();
  ScriptSkill();
  EXPECT_EQ(SyncManagedCloudSkill(*s, base::Context::Background(), " ").status.error().text(),
            "skill_code_required");
  srt::WriteText(dir_.path() / kExecFile, "{broken");
  auto out = SyncManagedCloudSkill(*s, base::Context::Background(), "m1");
  ASSERT_FALSE(out.status);
  EXPECT_TRUE(out.status.error().text().starts_with("read_skill_workspace_execution_cache:"))
      << out.status.error().text();
  EXPECT_EQ(ExecText(), "{broken");
  EXPECT_EQ(cloud_.Count("POST", kCatalog), 0u);
}

// The one skill's entry replaces its old ones in place (or is appended); every other skill
// and member stays as it was, byte for byte; the merged skill then runs in service-worker
// mode, and its asset problems are listed, not fatal.
TEST_F(ManagedCloudSkills, MergesOneSkillAndRunsIt) {
  auto s = NewServer(cfg_);
  ScriptSkill();
  cloud_.On("POST", kAssets, Answer::Json(502, "{}"));
  const json::Array others{
      json::Object{{"skill_code", "alpha"},
                   {"skill_name", "A <&> \u00e9"},
                   {"permissions", json::Object{{"execute", true}}}},
      json::Object{{"skill_code", "m1"}, {"stale", true}},
      json::Object{{"skill_code", "beta"}, {"installed", false}, {"note", json::Object{{"z", 1}, {"a", 2}}}},
  };
  json::Object exec{{"schema", "old"},
                    {"authorization", json::Object{{"session_generation", "g"}}},
                    {"identity", json::Object{{"instance_code", "cloud-workers"}}},
                    {"integrity_hash", "feed"},
                    {"extra", 7},
                    {"skills", json::Array{others[0], 5, others[1], others[2]}}};
  srt::WriteText(dir_.path() / kExecFile, *json::Write(json::Value(exec)));

  auto out = SyncManagedCloudSkill(*s, base::Context::Background(), "m1");
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.workspace_count, 1);
  EXPECT_EQ(out.result.manifest_count, 1);
  EXPECT_EQ(out.result.local_files_updated, 1);
  EXPECT_EQ(out.result.unavailable_skills,
            (std::vector<std::string>{"assets:veskcloud_skill_api_bad_status"}));
  EXPECT_FALSE(out.result.completed_at.empty());

  auto after = json::Read(ExecText());
  ASSERT_TRUE(after && after->IsObject());
  const json::Object& got = after->AsObject();
  EXPECT_EQ(*got.FindString("schema"), "veskcore.skill_workspace_execution_cache.v1");
  EXPECT_EQ(*got.FindString("enterprise"), "platform");
  for (const char* kept : {"authorization", "identity", "integrity_hash", "extra"})
    EXPECT_EQ(*json::Write(*got.Find(kept)), *json::Write(*exec.Find(kept))) << kept;
  const json::Array* skills = got.FindArray("skills");
  ASSERT_TRUE(skills);
  ASSERT_EQ(skills->size(), 3u);
  EXPECT_EQ(*json::Write((*skills)[0]), *json::Write(others[0]));
  EXPECT_EQ(*json::Write((*skills)[2]), *json::Write(others[2]));
  EXPECT_EQ(
      *json::Write((*skills)[1]),
      R"({"entry_file":"m1.py","execute_enabled":true,"execution_scope":"cloud","installed":true,)"
      R"("lifecycle":{"stage":"ga"},"runtime_type":"python_cloud","skill_code":"m1","skill_name":"Managed"})");
  EXPECT_EQ(srt::ReadText(dir_.path() / "skills/m1.py"), kEntry);
  auto cache = json::Read(srt::ReadText(dir_.path() / "data/skill_files/m1.json"));
  ASSERT_TRUE(cache && cache->IsObject());
  EXPECT_EQ(*cache->AsObject().FindString("source"), cloud_.url() + kFile);
  EXPECT_EQ(*cache->AsObject().FindString("sha256"), base::Sha256Hex(kEntry));

  // A run of the skill in service-worker mode finds it in the merged workspace.
  tool::ToolDispatch d;
  d.protocol_version = std::string(tool::kDispatchProtocol);
  d.task_id = "t-managed";
  d.domain_code = "cloud";
  d.task_code = "m1";
  d.tool_name = "m1";
  d.executor_type = "cloud_skill";
  d.arguments = json::Object{{"n", 41}};
  auto [result, st] = ExecuteRemoteDispatch(s, d);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(result.status, "success") << result.error_code << " " << result.error_message;
  ASSERT_TRUE(result.result);
  EXPECT_EQ(*json::Write(json::Value(*result.result)), R"({"managed":42})");

  // A second sync with no workspace file starts one holding only the skill.
  std::filesystem::remove(dir_.path() / kExecFile);
  ASSERT_TRUE(SyncManagedCloudSkill(*s, base::Context::Background(), "m1").status);
  auto fresh = json::Read(ExecText());
  ASSERT_TRUE(fresh && fresh->IsObject());
  std::vector<std::string> keys;
  for (const auto& m : fresh->AsObject()) keys.emplace_back(m.key);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"enterprise", "schema", "skills", "synced_at"}));
}

}  // namespace
}  // namespace veskcore::adapter
