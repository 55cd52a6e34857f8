#include "veskcore/internal/adapter/core/health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace fs = std::filesystem;

json::Array Skills(std::string_view text) {
  auto v = json::Read(text);
  EXPECT_TRUE(v) << v.error().text();
  return v->AsArray();
}

std::vector<std::string> Codes(const json::Array& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(*s.AsObject().FindString("skill_code"));
  return out;
}

TEST(LocalSupportedTools, DropsCloudOnlySkills) {
  json::Array skills = Skills(R"([
    {"skill_code":"a","execution_scope":"","runnable_scope":"Cloud"},
    {"skill_code":"b","execution_scope":"local_desktop","runnable_scope":"cloud"},
    {"skill_code":"c","runtime_type":" LLM_Provider "},
    {"skill_code":"d"},
    {"skill_code":"e","scope":" VESK_CLOUD "},
    {"skill_code":"f","execution_scope":7,"runnable_scope":"cloud"},
    {"skill_code":"g","runtime_type":"python_cloud"},
    {"skill_code":"h","runtime_type":"cloud_handler"},
    {"skill_code":"i","runtime_type":"external_http"},
    {"skill_code":"j","runtime_type":"cloud_skill"},
    {"skill_code":"k","runtime_type":"python","execution_scope":"local"},
    {"skill_code":"l","execution_scope":"  ","scope":"cloud"}
  ])");
  EXPECT_EQ(Codes(localSupportedTools(skills)), (std::vector<std::string>{"b", "d", "k"}));
}

TEST(RuntimeCacheSummary, CountsJSONFilesOfEachFolder) {
  const base::testkit::TempDir temp("health-summary");
  const fs::path root = temp.path();
  fs::create_directories(root / "data/skill_files/sub.json");
  fs::create_directories(root / "data/workflows");
  for (const char* name : {"a.json", "B.JSON", "notes.txt", "json", "c.json.bak"}) {
    std::ofstream(root / "data/skill_files" / name) << "{}";
  }
  std::ofstream(root / "data/skill_files/sub.json/inner.json") << "{}";
  std::ofstream(root / "data/workflows/w.json") << "{}";
  fs::create_directories(root / "data/workflow_last_snapshot.json");  // a folder does not count

  json::Value summary = RuntimeCacheSummary("  " + root.string() + " ");
  auto text = json::Write(summary);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"offline_local_skill_ready":false,"offline_workflow_ready":false,"runtime_dir":")" +
                root.string() +
                R"(","schema":"veskcore.runtime_cache_summary.v1","skill_files_count":2,)"
                R"("skill_manifest_ready":false,"skill_workspace_ready":false,"workflow_files_count":1,)"
                R"("workflow_snapshot_ready":false})");

  std::ofstream(root / "data/skill_manifest.json") << "{}";
  std::ofstream(root / "data/skill_workspace.json") << "{}";
  summary = RuntimeCacheSummary(root.string());
  const json::Object& o = summary.AsObject();
  EXPECT_EQ(o.FindBool("offline_local_skill_ready"), true);
  EXPECT_EQ(o.FindBool("offline_workflow_ready"), true);
  EXPECT_EQ(o.FindBool("skill_manifest_ready"), true);
  EXPECT_EQ(o.FindBool("skill_workspace_ready"), true);
  fs::remove_all(root);
}

TEST(RuntimeCacheSummary, BlankRuntimeDirMeansDotRuntime) {
  json::Value summary = RuntimeCacheSummary("   ");
  EXPECT_EQ(*summary.AsObject().FindString("runtime_dir"), ".runtime");
  EXPECT_EQ(countJSONFiles("/definitely/not/here"), 0);
}

// A skill runtime whose cloud inventory is the given function.
class FakeInventory : public SkillRuntimeService {
 public:
  explicit FakeInventory(std::function<base::Result<json::Array>()> fn) : fn_(std::move(fn)) {}
  base::Result<json::Array> Inventory(const base::Context&) override { return fn_(); }

 private:
  std::function<base::Result<json::Array>()> fn_;
};

TEST(Health, DefaultToolsWithoutACloudAndKeysInOrder) {
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = "/nonexistent-runtime";
  cfg.VeskCloudBaseURL = "";
  auto s = NewServer(cfg);
  bool asked = false;
  s->services().skills = std::make_shared<FakeInventory>([&]() -> base::Result<json::Array> {
    asked = true;
    return json::Array{json::Object{{"skill_code", "x"}}};
  });
  auto text = json::Write(s->Health(base::Context::Background()));
  ASSERT_TRUE(text);
  EXPECT_FALSE(asked);  // a blank cloud base URL means an empty inventory
  auto started = s->startedAt().FormatRFC3339();
  ASSERT_TRUE(started);
  std::string want_started = started->substr(0, 19) + "Z";
  EXPECT_EQ(*text, R"({"runtime":"enterprise_ai_desktop","runtime_cache":{"offline_local_skill_ready":false,)"
                   R"("offline_workflow_ready":false,"runtime_dir":"/nonexistent-runtime",)"
                   R"("schema":"veskcore.runtime_cache_summary.v1","skill_files_count":0,)"
                   R"("skill_manifest_ready":false,"skill_workspace_ready":false,"workflow_files_count":0,)"
                   R"("workflow_snapshot_ready":false},"service":"tessiva-local-adapter","started_at":")" +
                       want_started +
                       R"(","status":"ok","supported_tools":[{"execution_scope":"local_desktop",)"
                       R"("skill_code":"desktop.echo"},{"execution_scope":"local_desktop",)"
                       R"("skill_code":"desktop.system.health"}]})");
}

TEST(Health, UsesTheInventoryAndFallsBackOnFailure) {
  Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
  base::testkit::TempDir runtime("health-runtime");  // not the default, which is under the working directory
  cfg.RuntimeDir = runtime.path().string();
  auto s = NewServer(cfg);
  s->services().skills = std::make_shared<FakeInventory>([]() -> base::Result<json::Array> {
    return Skills(R"([{"skill_code":"cloud.only","execution_scope":"cloud"},{"skill_code":"local.one"}])");
  });
  json::Value health = s->Health(base::Context::Background());
  EXPECT_EQ(Codes(*health.AsObject().FindArray("supported_tools")), (std::vector<std::string>{"local.one"}));

  s->services().skills = std::make_shared<FakeInventory>(
      []() -> base::Result<json::Array> { return base::Fail("skill_inventory_failed"); });
  health = s->Health(base::Context::Background());
  EXPECT_EQ(Codes(*health.AsObject().FindArray("supported_tools")),
            (std::vector<std::string>{"desktop.echo", "desktop.system.health"}));
}

}  // namespace
}  // namespace veskcore::adapter
