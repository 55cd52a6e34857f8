// The write discipline of the skill caches: unchanged content leaves the file alone.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "veskcore/internal/skillruntime/runtime_json.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;
using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

skillFileCache FileCache(const char* synced_at, const char* source, const char* sha) {
  return skillFileCache{.schema = std::string(kSkillFileCacheSchema),
                        .synced_at = synced_at,
                        .source = source,
                        .skill_code = "demo",
                        .skill_name = "Demo",
                        .entry = "demo.py",
                        .runtime_type = "python",
                        .execution_type = "sync",
                        .sha256 = sha};
}

std::vector<std::string> Entries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(RuntimeJSONTest, WritesIndentedWithANewlineAndMode644) {
  TempDir dir;
  ASSERT_TRUE(writeRuntimeJSON(dir.path(), "data/skill_files/demo.json", FileCache("t1", "s1", "ab")));
  const auto path = dir.path() / "data" / "skill_files" / "demo.json";
  EXPECT_EQ(
      ReadText(path),
      "{\n  \"schema\": \"veskcore.skill_file_cache.v1\",\n  \"synced_at\": \"t1\",\n  \"source\": \"s1\",\n"
      "  \"skill_code\": \"demo\",\n  \"skill_name\": \"Demo\",\n  \"entry\": \"demo.py\",\n"
      "  \"runtime_type\": \"python\",\n  \"execution_type\": \"sync\",\n  \"sha256\": \"ab\"\n}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(Entries(path.parent_path()), std::vector<std::string>{"demo.json"});
}

TEST(RuntimeJSONTest, SyncedAtAloneAndSourceOfFileCachesLeaveTheFileUntouched) {
  TempDir dir;
  const auto path = dir.path() / "data" / "skill_files" / "demo.json";
  ASSERT_TRUE(writeRuntimeJSON(dir.path(), "data/skill_files/demo.json", FileCache("t1", "s1", "ab")));
  const std::string first = ReadText(path);
  ASSERT_TRUE(writeRuntimeJSON(dir.path(), "data/skill_files/demo.json", FileCache("t2", "s2", "ab")));
  EXPECT_EQ(ReadText(path), first);
  ASSERT_TRUE(writeRuntimeJSON(dir.path(), "data/skill_files/demo.json", FileCache("t3", "s2", "cd")));
  EXPECT_NE(ReadText(path).find("\"t3\""), std::string::npos);

  // The same difference in source in another file rewrites it.
  const json::Object a{{"schema", "veskcore.skill_manifest_cache.v1"}, {"source", "s1"}, {"synced_at", "t1"}};
  json::Object b = a;
  b.Set("source", "s2");
  b.Set("synced_at", "t2");
  ASSERT_TRUE(writeRuntimeJSON(dir.path(), "data/skill_manifest.json", a));
  ASSERT_TRUE(writeRuntimeJSON(dir.path(), "data/skill_manifest.json", b));
  EXPECT_NE(ReadText(dir.path() / "data" / "skill_manifest.json").find("\"s2\""), std::string::npos);
}

TEST(RuntimeJSONTest, NumbersCompareAsTheirTextAndInvalidStoredFilesAreRewritten) {
  TempDir dir;
  const auto path = dir.path() / "x.json";
  const json::Object value{{"n", json::Number::Literal("1.50")}, {"synced_at", "t2"}};
  WriteText(path, "{\"n\": 1.50, \"synced_at\": \"t1\"}\n");
  EXPECT_TRUE(runtimeJSONUnchanged(path, "{\"synced_at\":\"t9\",\"n\":1.50}"));
  EXPECT_FALSE(runtimeJSONUnchanged(path, "{\"synced_at\":\"t9\",\"n\":1.5}"));
  for (const char* stored : {"not json", "[1, 2]", ""}) {
    WriteText(path, stored);
    EXPECT_FALSE(runtimeJSONUnchanged(path, "{\"a\":1}")) << stored;
  }
  EXPECT_FALSE(runtimeJSONUnchanged(dir.path() / "absent.json", "{}"));
}

TEST(RuntimeJSONTest, FailedWriteKeepsThePreviousFileAndLeavesNoTemporary) {
  TempDir dir;
  const auto data = dir.path() / "data";
  ASSERT_TRUE(writeRuntimeJSON(dir.path(), "data/skill_manifest.json", json::Object{{"v", 1}}));
  const std::string before = ReadText(data / "skill_manifest.json");
  ::chmod(data.c_str(), 0500);
  const bool root = ::geteuid() == 0;  // root writes through the mode bits
  auto st = writeRuntimeJSON(dir.path(), "data/skill_manifest.json", json::Object{{"v", 2}});
  ::chmod(data.c_str(), 0755);
  if (!root) {
    EXPECT_FALSE(st);
    EXPECT_EQ(ReadText(data / "skill_manifest.json"), before);
  }
  // A target that is a directory cannot be replaced.
  std::filesystem::create_directories(data / "skill_workspace.json");
  EXPECT_FALSE(writeRuntimeJSON(dir.path(), "data/skill_workspace.json", json::Object{{"v", 3}}));
  EXPECT_EQ(Entries(data), (std::vector<std::string>{"skill_manifest.json", "skill_workspace.json"}));
}

}  // namespace
}  // namespace veskcore::skillruntime
