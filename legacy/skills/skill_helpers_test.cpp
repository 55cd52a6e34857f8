#include "legacy/skills/skill_helpers.h"

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>

#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::skills {
namespace {

// What goes to the shell: every string at any depth, numbers, names and other text kept.
TEST(SkillHelpers, JsonForTheShellHasEveryKnownSecretMasked) {
  xmbs::RememberSecret("shell-secret-77");
  Json::Value v(Json::objectValue);
  v["note"] = "found shell-secret-77 in the INI";
  v["list"].append("shell-secret-77");
  v["list"].append(42);
  v["deep"]["deeper"]["text"] = "a shell-secret-77 b";
  v["shell-secret-77"] = "plain";
  MaskKnownSecretsInJson(v);
  EXPECT_EQ(SerializeJsonSingleLine(v),
            R"({"deep":{"deeper":{"text":"a *** b"}},"list":["***",42],"note":"found *** in the INI",)"
            R"("shell-secret-77":"plain"})");
  xmbs::ForgetSecret("shell-secret-77");
}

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
