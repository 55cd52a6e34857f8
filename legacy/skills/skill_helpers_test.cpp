#include "legacy/skills/skill_helpers.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>

#include "base/testkit/temp_dir.h"

namespace legacy::skills {
namespace {

TEST(SkillHelpers, SanitizeIdentifierIsNeverEmptyAndKeepsOnlySafeBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "default"},
      {"run-1.2_x", "run-1.2_x"},
      {"a b/c\\d", "a_b_c_d"},
      {"..", ".."},
      {std::string("x\0y", 3), "x_y"},
      {"caf\xC3\xA9", "caf__"},
      {"$rrpc/rxd", "_rrpc_rxd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(SanitizeIdentifier(in), out) << in;
}

TEST(SkillHelpers, SingleLineJsonHasNoLineBreakEvenInsideStrings) {
  Json::Value v(Json::objectValue);
  v["text"] = "a\r\nb";
  v["n"] = 1;
  const std::string line = SerializeJsonSingleLine(v);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
  EXPECT_EQ(line, "{\"n\":1,\"text\":\"a\\r\\nb\"}");
}

TEST(SkillHelpers, EnsureDirectoriesMakesParentsAndRefusesAFile) {
  base::testkit::TempDir dir("helpers");
  EXPECT_FALSE(EnsureDirectories(""));
  EXPECT_TRUE(EnsureDirectories(dir.File("a/b/c")));
  EXPECT_TRUE(EnsureDirectories(dir.File("a/b/c")));  // already there
  std::ofstream(dir.File("file")) << "x";
  EXPECT_FALSE(EnsureDirectories(dir.File("file")));
  EXPECT_FALSE(EnsureDirectories(dir.File("file/sub")));
}

TEST(SkillHelpers, SteadyClockNeverGoesBack) {
  const int64_t a = SteadyClockMs();
  const int64_t b = SteadyClockMs();
  EXPECT_LE(a, b);
}

}  // namespace
}  // namespace legacy::skills
