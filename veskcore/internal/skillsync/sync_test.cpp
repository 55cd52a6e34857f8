#include "veskcore/internal/skillsync/skill_sync.h"

#include <gtest/gtest.h>

#include <map>

#include "base/crypto.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillsync {
namespace {

namespace json = base::json;
namespace sr = veskcore::skillruntime;
namespace srt = veskcore::skillruntime::testing;
using base::testkit::Answer;
using base::testkit::FakeCloud;

const std::string kEntry = "def run(**kw):\n    return {'ok': True, 'echo': kw.get('x')}\n";
const std::string kTool = "#!/bin/sh\necho tool\n";

std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file())
      out[std::filesystem::relative(e.path(), root).string()] = srt::ReadText(e.path());
  return out;
}

Answer withCursor(int status, std::string body) {
  Answer a = Answer::Json(status, std::move(body));
  a.headers.Add("X-Vesk-Content-Cursor", "k1");
  return a;
}

class SkillSyncTest : public ::testing::Test {
 protected:
  SkillSyncTest() : fx_(config()), sync_(fx_.runtime(), {}) {}
  sr::Config config() {
    sr::Config c;
    c.VeskCloudBaseURL = cloud_.url();
    c.InstanceToken = " tok ";
    return c;
  }
  // Scripts the three routes for one local skill with one asset.
  void script(const std::string& entry_sha, const std::string& asset_sha, std::string lifecycle = "") {
    json::Object skill{{"skill_code", "demo"},     {"skill_name", "Demo"},      {"entry_file", "demo.py"},
                       {"runtime_type", "python"}, {"execution_type", "local"}, {"execution_scope", "local"},
                       {"installed", true},        {"execute_enabled", true}};
    if (!lifecycle.empty()) skill.Set("ui_meta", json::Object{{"lifecycle", srt::ParseObject(lifecycle)}});
    json::Value skills(json::Array{json::Value(skill)});
    auto p = fx_.projection();
    p.content_hash = sr::authorizationContentHash(skills, p);
    auto ws = json::Write(
        json::Value(json::Object{{"skills", skills}, {"authorization", *json::Read(*json::Encode(p))}}));
    Answer wsAnswer = Answer::Json(200, *ws);
    wsAnswer.headers.Add("X-Vesk-Content-Cursor", "w1");
    cloud_.On("POST", "/api/v1/vesk/skills/workspace", wsAnswer);
    cloud_.On(
        "POST", "/api/v1/vesk/skills/catalog",
        withCursor(
            200, R"({"manifest":{"skills":[{"skill_code":"demo","skill_name":"Demo","entry_file":"demo.py",)"
                 R"("runtime_type":"python","execution_type":"local","execution_scope":"local","sha256":")" +
                     entry_sha + R"("}]}})"));
    cloud_.On("POST", "/api/v1/vesk/skills/file",
              Answer::Json(200, R"({"skill":{"skill_code":"demo","entry_file":"demo.py","content_base64":")" +
                                    base::Base64Encode(kEntry) + R"("}})"));
    cloud_.On("POST", "/api/v1/vesk/skills/assets",
              Answer::Json(200, R"({"assets":[{"asset_code":"tool","file_name":"t.sh","content_base64":")" +
                                    base::Base64Encode(kTool) + R"(","sha256":")" + asset_sha +
                                    R"(","size_bytes":20}]})"));
  }
  SyncRequest request() { return {srt::kEnterprise, srt::kInstance, srt::kUser, srt::kGeneration, true}; }

  FakeCloud cloud_;
  srt::SkillFixture fx_;
  SkillSync sync_;
};

TEST_F(SkillSyncTest, WorkspaceCacheKeepsTheAnswerSkillsFirst) {
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(out.status) << out.status.error().text();
  auto doc = base::json::Read(srt::ReadText(fx_.dir() / "data/skill_workspace.json"));
  ASSERT_TRUE(doc && doc->IsObject());
  std::vector<std::string> top, raw;
  for (const auto& m : doc->AsObject()) top.emplace_back(m.key);
  EXPECT_EQ(top, (std::vector<std::string>{"authorization", "enterprise", "identity", "raw", "schema",
                                           "skills", "source", "synced_at"}));
  const base::json::Object* r = doc->AsObject().FindObject("raw");
  ASSERT_NE(r, nullptr);
  for (const auto& m : *r) raw.emplace_back(m.key);
  EXPECT_EQ(raw, (std::vector<std::string>{"skills", "authorization"}));
  EXPECT_EQ(*r->Find("authorization"), *doc->AsObject().Find("authorization"));
}

TEST_F(SkillSyncTest, SyncWritesCachesFilesAssetsAndIsStable) {
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.workspace_count, 1);
  EXPECT_EQ(out.result.local_files_updated, 1);
  EXPECT_EQ(out.result.assets_updated, 1);
  EXPECT_EQ(out.result.authorization_epoch, srt::kEpoch);
  const auto& dir = fx_.dir();
  for (auto rel :
       {"data/skill_workspace.json", "data/skill_workspace_exec.json", "data/skill_security_exec.json",
        "data/skill_manifest.json", "data/skill_manifest_exec.json", "data/skill_files/demo.json",
        "data/skill_assets/demo_tool.json", "data/content_sync/_api_v1_vesk_skills_workspace.json",
        "data/content_sync/_api_v1_vesk_skills_catalog.json"})
    EXPECT_TRUE(std::filesystem::exists(dir / rel)) << rel;
  EXPECT_EQ(srt::ReadText(dir / "skills/demo.py"), kEntry);
  EXPECT_EQ(srt::ReadText(dir / "tools/t.sh"), kTool);
  EXPECT_EQ(cloud_.Requests("POST", "/api/v1/vesk/skills/file")[0].headers.Get("Authorization"),
            "Bearer tok");

  // The cloud now tells us the receipt's document has not changed.
  auto before = snapshot(dir);
  Answer empty{.status = 200, .body = R"({"changes":[]})"};
  empty.headers.Add("Content-Type", "application/vnd.vesk.content-delta+json");
  cloud_.On("POST", "/api/v1/vesk/skills/workspace", empty);
  cloud_.On("POST", "/api/v1/vesk/skills/catalog", empty);
  auto again = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(again.status) << again.status.error().text();
  EXPECT_EQ(again.result.local_files_ready, 1);
  EXPECT_EQ(again.result.assets_ready, 1);
  EXPECT_EQ(snapshot(dir), before);

  // The stored skill runs.
  auto run = fx_.runtime().Execute(base::Context::Background(), fx_.Dispatch("demo", R"({"x":"hi"})"));
  ASSERT_TRUE(run.status) << run.status.error().text();
  EXPECT_EQ(run.result.status, "success") << run.result.error_code << " " << run.result.error_message;
}

TEST_F(SkillSyncTest, DeltaAnswerIsApplied) {
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  Answer cat = Answer::Json(200, R"({"manifest":{"skills":[]}})");
  cat.headers.Add("X-Vesk-Content-Cursor", "c1");
  Answer delta{
      .status = 200,
      .body =
          R"({"changes":[{"path":["manifest","skills"],"value":[{"skill_code":"demo","entry_file":"demo.py","runtime_type":"python"}]}]})"};
  delta.headers.Add("Content-Type", "application/vnd.vesk.content-delta+json");
  delta.headers.Add("X-Vesk-Content-Cursor", "c2");
  cloud_.On("POST", "/api/v1/vesk/skills/catalog", {cat, delta});
  ASSERT_TRUE(sync_.Sync(base::Context::Background(), request()).status);
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.manifest_count, 1);
  EXPECT_EQ(cloud_.Requests("POST", "/api/v1/vesk/skills/catalog")[1].headers.Get("X-Vesk-Content-Cursor"),
            "c1");
  EXPECT_EQ(srt::ReadText(fx_.dir() / "skills/demo.py"), kEntry);
}

TEST_F(SkillSyncTest, DigestMismatchLeavesPreviousFiles) {
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  ASSERT_TRUE(sync_.Sync(base::Context::Background(), request()).status);
  // New content announced with digests the bytes do not have.
  std::string bad(64, 'a');
  script(bad, bad);
  std::filesystem::remove(fx_.dir() / "skills/demo.py");
  srt::WriteText(fx_.dir() / "skills/demo.py", "old");
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(srt::ReadText(fx_.dir() / "skills/demo.py"), "old");
  EXPECT_EQ(srt::ReadText(fx_.dir() / "tools/t.sh"), kTool);
  EXPECT_EQ(out.result.unavailable_skills, (std::vector<std::string>{"demo:skill_content_sha256_mismatch"}));
}

TEST_F(SkillSyncTest, AssetMismatchAndBadTargetsAreListed) {
  script(base::Sha256Hex(kEntry), std::string(64, 'b'));
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.unavailable_skills, (std::vector<std::string>{"demo:tool:asset_sha256_mismatch"}));
  EXPECT_FALSE(std::filesystem::exists(fx_.dir() / "tools/t.sh"));
  for (auto bad : {"..", "../x", "..\\x", "/etc/x", "C:/x", "\\\\srv\\share\\x"})
    EXPECT_FALSE(sync_.assetTargetPath(bad, "f")) << bad;
  EXPECT_EQ(*sync_.assetTargetPath("a/../b.txt", ""), "b.txt");
  EXPECT_EQ(*sync_.assetTargetPath(" ", "t.sh"), "tools/t.sh");
}

TEST_F(SkillSyncTest, ExpiredProjectionWritesNothing) {
  fx_.projection().expires_at = "2001-01-01T00:00:00Z";
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_FALSE(out.status);
  EXPECT_EQ(out.status.error().text(), "authorization_projection_expired");
  EXPECT_FALSE(std::filesystem::exists(fx_.dir() / "data/skill_workspace.json"));
}

TEST_F(SkillSyncTest, IdentityAndInvalidation) {
  auto none = sync_.CurrentAuthorizationIdentity();
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->present);
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool), R"({"stop_on_session_end":true})");
  ASSERT_TRUE(sync_.Sync(base::Context::Background(), request()).status);
  auto id = sync_.CurrentAuthorizationIdentity();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_TRUE(id->present);
  EXPECT_EQ(id->identity.AuthorizationEpoch, srt::kEpoch);
  auto inv = sync_.AuthorizedLocalInventory();
  ASSERT_TRUE(inv);
  EXPECT_EQ(inv->size(), 1u);

  std::vector<skill::Dispatch> stops;
  SkillSync recorder(fx_.runtime(), {.RunSkill = [&](const base::Context&, const skill::Dispatch& d) {
                       EXPECT_TRUE(std::filesystem::exists(fx_.dir() / "data/skill_workspace.json"));
                       stops.push_back(d);
                     }});
  ASSERT_TRUE(recorder.InvalidateAuthorization(base::Context::Background()));
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].task_code, "demo.stop");
  EXPECT_EQ(stops[0].instance_code, srt::kInstance);
  for (auto rel :
       {"data/skill_workspace.json", "data/skill_workspace_exec.json", "data/skill_security_exec.json"})
    EXPECT_FALSE(std::filesystem::exists(fx_.dir() / rel)) << rel;
  EXPECT_TRUE(std::filesystem::exists(fx_.dir() / "data/skill_manifest.json"));
  srt::WriteText(fx_.dir() / "data/skill_workspace.json", "{}");
  EXPECT_FALSE(sync_.CurrentAuthorizationIdentity());
}

}  // namespace
}  // namespace veskcore::skillsync

namespace veskcore::skillsync {
namespace {

TEST(ManagedCloudSkillTest, MergesOneSkillUnderSyncMu) {
  FakeCloud cloud;
  sr::Config c;
  c.VeskCloudBaseURL = cloud.url();
  c.ServiceWorker = true;
  srt::SkillFixture fx(c);
  SkillSync sync(fx.runtime(), {});
  EXPECT_EQ(sync.SyncManagedCloudSkill(base::Context::Background(), " ").status.error().text(),
            "skill_code_required");
  srt::WriteText(
      fx.dir() / "data/skill_workspace_exec.json",
      R"({"authorization":{"x":1},"skills":[{"skill_code":"m1","old":true},{"skill_code":"other"},7,{"skill_code":" m1"}]})");
  cloud.On(
      "POST", "/api/v1/cloud-worker/skills/workspace",
      Answer::Json(
          200,
          R"({"skills":[{"skill_code":"m1","runtime_type":"python_cloud","ui_meta":{"lifecycle":{}}}]})"));
  cloud.On("POST", "/api/v1/cloud-worker/skills/catalog",
           Answer::Json(200, R"({"manifest":{"skills":[{"skill_code":"m1","entry_file":"m1.py"}]}})"));
  cloud.On("POST", "/api/v1/cloud-worker/skills/file",
           Answer::Json(200, R"({"skill":{"content_base64":")" + base::Base64Encode(kEntry) + R"("}})"));
  cloud.On("POST", "/api/v1/cloud-worker/skills/assets", Answer::Json(500, "{}"));
  auto out = sync.SyncManagedCloudSkill(base::Context::Background(), "m1");
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.unavailable_skills,
            (std::vector<std::string>{"assets:veskcloud_skill_api_bad_status"}));
  auto exec = srt::ParseObject(srt::ReadText(fx.dir() / "data/skill_workspace_exec.json"));
  EXPECT_EQ(*json::Write(*exec.Find("skills")),
            R"([{"lifecycle":{},"runtime_type":"python_cloud","skill_code":"m1"},{"skill_code":"other"},)"
            R"({"lifecycle":{},"runtime_type":"python_cloud","skill_code":"m1"}])");
  EXPECT_TRUE(exec.Contains("authorization"));
  EXPECT_EQ(srt::ReadText(fx.dir() / "skills/m1.py"), kEntry);
  EXPECT_EQ(cloud.Requests("POST", "/api/v1/cloud-worker/skills/file")[0].body, R"({"skill_code":"m1"})");
}

}  // namespace
}  // namespace veskcore::skillsync

#include "veskcore/internal/skillsync/runtime_routes.h"

namespace veskcore::skillsync {
namespace {

TEST_F(SkillSyncTest, RuntimeRoutesAnswerExactEnvelopes) {
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  SkillsStepConfig cfg{srt::kEnterprise, srt::kInstance, srt::kUser, {}, {}};
  SyncRuntimeFn run = [&](const base::Context& ctx, const RuntimeSyncRequest& rq) {
    RuntimeSyncResult res;
    auto out = RuntimeSkillsStep(ctx, sync_, cfg, rq);
    res.skills = out.result;
    return std::pair{res, out.status};
  };
  auto bad = HandleRuntimeSync(base::Context::Background(), "[1]", run);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.code, 400);
  EXPECT_EQ(bad.msg, "invalid_json");
  EXPECT_FALSE(bad.data.has_value());
  EXPECT_EQ(HandleRuntimeSync(base::Context::Background(), R"({"include_files":"yes"})", run).status, 400);

  // Empty body: the configured identity, files included. The session generation has
  // no fallback, so the projection (issued for one) is refused.
  auto noGen = HandleRuntimeSync(base::Context::Background(), " ", run);
  EXPECT_EQ(noGen.status, 200);
  EXPECT_EQ(noGen.code, 5003);
  EXPECT_EQ(noGen.msg, "authorization_projection_identity_mismatch");
  ASSERT_TRUE(noGen.data.has_value());
  EXPECT_TRUE(noGen.data->starts_with(R"({"schema":"veskcore.runtime_sync.v1","skills":{)")) << *noGen.data;

  auto ok = HandleRuntimeSync(base::Context::Background(), R"({"session_generation":" gen-3 "})", run);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.msg, "ok");
  ASSERT_TRUE(ok.data.has_value());
  EXPECT_NE(ok.data->find(R"("local_files_updated":1)"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(fx_.dir() / "skills/demo.py"));

  // Policy off: the placeholder record and no error.
  cfg.SkillSyncEnabled = [] { return false; };
  auto off = HandleRuntimeSync(base::Context::Background(), "", run);
  EXPECT_EQ(off.code, 0);
  ASSERT_TRUE(off.data.has_value());
  EXPECT_TRUE(off.data->starts_with(
      R"({"schema":"veskcore.runtime_sync.v1","skills":{"schema":"veskcore.skill_runtime_sync.v1","enterprise_code":"ENT-1","instance_code":"desk-01","workspace_count":0,)"))
      << *off.data;

  auto inv = HandleRuntimeSessionInvalidate(
      base::Context::Background(), [&](const base::Context& c) { return sync_.InvalidateAuthorization(c); });
  EXPECT_EQ(inv.status, 200);
  EXPECT_EQ(inv.code, 0);
  EXPECT_EQ(inv.msg, "authorization_projection_invalidated");
  EXPECT_FALSE(inv.data.has_value());
  EXPECT_FALSE(std::filesystem::exists(fx_.dir() / "data/skill_workspace.json"));
  auto fail = HandleRuntimeSessionInvalidate(
      base::Context::Background(),
      [](const base::Context&) -> base::Status { return base::Fail("x_failed"); });
  EXPECT_EQ(fail.status, 500);
  EXPECT_EQ(fail.code, 500);
  EXPECT_EQ(fail.msg, "x_failed");
}

TEST_F(SkillSyncTest, EntriesSharingABaseNameAreReported) {
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  cloud_.On(
      "POST", "/api/v1/vesk/skills/catalog",
      withCursor(
          200,
          R"({"manifest":{"skills":[{"skill_code":"demo","entry_file":"demo.py","runtime_type":"python"},)"
          R"({"skill_code":"twin","entry":"other/Demo.py","runtime_type":"python"}]}})"));
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.local_files_updated, 1);
  EXPECT_EQ(out.result.unavailable_skills, (std::vector<std::string>{"twin:skill_entry_file_name_conflict"}));
  EXPECT_EQ(srt::ReadText(fx_.dir() / "skills/demo.py"), kEntry);
}

}  // namespace
}  // namespace veskcore::skillsync

namespace veskcore::skillsync {
namespace {

TEST_F(SkillSyncTest, AssetAnswersOfEachKind) {
  script(base::Sha256Hex(kEntry), base::Sha256Hex(kTool));
  ASSERT_TRUE(sync_.Sync(base::Context::Background(), request()).status);
  // A receipt of another skill whose safe name shares the prefix is not reported.
  srt::WriteText(fx_.dir() / "data/skill_assets/demo_x_tool.json",
                 R"({"skill_code":"demo_x","asset_code":"t2","target_path":"tools/t.sh"})");
  const std::string sha = base::Sha256Hex(kTool);
  cloud_.On(
      "POST", "/api/v1/vesk/skills/assets",
      Answer::Json(
          200,
          R"({"assets":[)"
          R"({"asset_code":"tool","file_name":"t.sh","content_omitted":true,"sha256":")" +
              sha +
              R"("},)"
              R"({"asset_code":"gone","target_path":"tools/none.bin","content_omitted":true,"sha256":")" +
              sha +
              R"("},)"
              R"({"asset_code":"entry","target_path":"skills/demo.py","content_base64":")" +
              base::Base64Encode(kTool) +
              R"("},)"
              R"({"asset_code":"nosha","target_path":"data/x.txt","content_base64":")" +
              base::Base64Encode("x") + R"("}]})"));
  auto out = sync_.Sync(base::Context::Background(), request());
  ASSERT_TRUE(out.status);
  EXPECT_EQ(out.result.assets_ready, 1);
  EXPECT_EQ(out.result.assets_updated, 1);
  EXPECT_EQ(out.result.unavailable_skills,
            (std::vector<std::string>{"demo:gone:asset_cached_file_changed",
                                      "demo:entry:asset_target_conflicts_with_skill_entry"}));
  EXPECT_EQ(srt::ReadText(fx_.dir() / "skills/demo.py"), kEntry);
  EXPECT_EQ(srt::ReadText(fx_.dir() / "data/x.txt"), "x");
  auto body = srt::ParseObject(cloud_.Requests("POST", "/api/v1/vesk/skills/assets").back().body);
  EXPECT_EQ(*json::Write(*body.Find("known_assets")),
            R"({"tool":{"sha256":")" + sha + R"(","target_path":"tools/t.sh"}})");
  EXPECT_EQ(
      (std::filesystem::status(fx_.dir() / "tools/t.sh").permissions() & std::filesystem::perms::owner_exec),
      std::filesystem::perms::owner_exec);
}

}  // namespace
}  // namespace veskcore::skillsync
