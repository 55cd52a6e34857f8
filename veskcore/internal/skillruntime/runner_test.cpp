// The runner script on its own, driven with request lines the adapter does not write
// yet (checkpoint directories) and with the edge forms of its contract.
#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/process.h"
#include "veskcore/internal/skillruntime/runner_scripts.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;
using testing::TempDir;
using testing::WriteText;

class RunnerScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteText(dir_.path() / "skills" / "vesk_runner.py", RunnerScript());
    WriteText(dir_.path() / "skills" / "env_skill.py",
              "import os\n"
              "NAMES = ['TESSI_SKILL_NAME', 'TESSI_SKILL_WORKSPACE_DIR', 'TESSI_SKILL_TEMP_DIR',\n"
              "         'TESSI_SKILL_CHECKPOINT_DIR', 'TESSI_SKILL_RECOVERY_CHECKPOINT_DIR',\n"
              "         'TESSI_SKILL_CHECKPOINT_SOURCE_PURPOSE', 'TESSI_SKILL_ARTIFACT_ORIGINS_MANIFEST']\n"
              "def run(**kw):\n"
              "    out = {n: os.environ.get(n, '<absent>') for n in NAMES}\n"
              "    out['cwd'] = os.getcwd()\n"
              "    out['kw'] = sorted(kw)\n"
              "    out['text'] = '\\u6280\\u80fd'\n"
              "    return out\n");
  }

  // Runs the runner with one request line; returns the response object and stdout.
  json::Object Run(const std::string& request, std::string* stdout_text = nullptr,
                   std::vector<std::string> extra_env = {}) {
    base::ProcessOptions o;
    o.program = "python3";
    o.args = {"skills/vesk_runner.py"};
    o.dir = dir_.path().string();
    auto env = base::CurrentEnvironment();
    for (const auto& e : extra_env) {
      const auto eq = e.find('=');
      env = base::EnvironmentWith(std::move(env), e.substr(0, eq), e.substr(eq + 1));
    }
    o.env = env;
    o.stdin_data = request + "\n";
    auto r = base::RunProcess(o, base::Context::Background());
    EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().text());
    if (!r) return {};
    if (stdout_text) *stdout_text = r->stdout_data;
    auto v = json::Read(r->stdout_data);
    EXPECT_TRUE(v && v->IsObject()) << r->stdout_data;
    return v && v->IsObject() ? v->AsObject() : json::Object{};
  }

  static std::string Str(const json::Object& response, std::string_view key) {
    const json::Object* er = response.FindObject("execution_result");
    const std::string* s = er ? er->FindString(key) : nullptr;
    return s ? *s : "<none>";
  }

  TempDir dir_;
};

TEST_F(RunnerScriptTest, SetsTheSkillEnvironmentFromTheContext) {
  std::string out;
  const auto response = Run(
      R"({"parameters":{"a":1},"skill_context":{"skill_name":"env_skill","entry_file":"some/dir\\env_skill.py",)"
      R"("workspace_dir":"ws/x","temp_dir":"","checkpoint_dir":"ck/cur","recovery_checkpoint_dir":"",)"
      R"("checkpoint_source_purpose":"successful_reexecution","artifact_origins_manifest":"tmp/m.json"}})",
      &out,
      {"TESSI_SKILL_RECOVERY_CHECKPOINT_DIR=/inherited", "TESSI_SKILL_CHECKPOINT_SOURCE_PURPOSE=other"});
  const std::string root = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(*response.FindString("status"), "success");
  EXPECT_EQ(Str(response, "TESSI_SKILL_NAME"), "env_skill");
  EXPECT_EQ(Str(response, "TESSI_SKILL_WORKSPACE_DIR"), root + "/ws/x");
  EXPECT_EQ(Str(response, "TESSI_SKILL_TEMP_DIR"), root + "/ws/x");
  EXPECT_EQ(Str(response, "TESSI_SKILL_CHECKPOINT_DIR"), root + "/ck/cur");
  EXPECT_EQ(Str(response, "TESSI_SKILL_RECOVERY_CHECKPOINT_DIR"), "<absent>");
  EXPECT_EQ(Str(response, "TESSI_SKILL_CHECKPOINT_SOURCE_PURPOSE"), "successful_reexecution");
  EXPECT_EQ(Str(response, "TESSI_SKILL_ARTIFACT_ORIGINS_MANIFEST"), root + "/tmp/m.json");
  EXPECT_EQ(Str(response, "cwd"), root);  // the runner never changes directory
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "ws" / "x"));
  // One ASCII-only line.
  EXPECT_EQ(out.find('\n'), out.size() - 1);
  for (unsigned char c : out) EXPECT_LT(c, 0x80);
  EXPECT_NE(out.find("\\u6280\\u80fd"), std::string::npos);
}

TEST_F(RunnerScriptTest, OtherPurposesAndMissingFields) {
  const auto response = Run(R"({"parameters":null,"skill_context":{"skill_name":"env_skill",)"
                            R"("checkpoint_source_purpose":"Successful_Reexecution"}})",
                            nullptr, {"TESSI_SKILL_CHECKPOINT_SOURCE_PURPOSE=other"});
  const std::string root = std::filesystem::canonical(dir_.path()).string();
  EXPECT_EQ(Str(response, "TESSI_SKILL_CHECKPOINT_SOURCE_PURPOSE"), "<absent>");
  EXPECT_EQ(Str(response, "TESSI_SKILL_WORKSPACE_DIR"), root);  // entry from skill_name + ".py"
  const json::Object* er = response.FindObject("execution_result");
  ASSERT_NE(er, nullptr);
  EXPECT_TRUE(er->FindArray("kw")->empty());
}

TEST_F(RunnerScriptTest, FailuresBecomeFailedResponses) {
  const auto missing = Run(R"({"skill_context":{"skill_name":"absent"}})");
  EXPECT_EQ(*missing.FindString("status"), "failed");
  EXPECT_EQ(Str(missing, "error_message"), "skill module not found: absent");
  EXPECT_NE(Str(missing, "traceback").find("FileNotFoundError"), std::string::npos);

  const auto garbled = Run("not json");
  EXPECT_EQ(*garbled.FindString("status"), "failed");
  EXPECT_NE(Str(garbled, "traceback"), "<none>");
}

TEST_F(RunnerScriptTest, AnInstalledSkillNamedLikeAModuleOfTheRunnerDoesNotStandInForIt) {
  // The skills folder holds every installed skill's entry file, the runner's own beside them.
  for (const char* module : {"json", "traceback"}) {
    WriteText(dir_.path() / "skills" / (std::string(module) + ".py"),
              "open('ran-" + std::string(module) + "', 'w').close()\n");
  }
  WriteText(dir_.path() / "skills" / "helper_of_sibling.py", "VALUE = 'from the folder'\n");
  WriteText(dir_.path() / "skills" / "sibling.py",
            "import helper_of_sibling\n"
            "def run(**kw):\n"
            "    return {'helper': helper_of_sibling.VALUE}\n");
  const auto response = Run(R"({"skill_context":{"skill_name":"sibling"}})");
  ASSERT_NE(response.FindString("status"), nullptr);
  EXPECT_EQ(*response.FindString("status"), "success") << Str(response, "traceback");
  // A skill still imports what lies beside it.
  EXPECT_EQ(Str(response, "helper"), "from the folder");
  for (const char* module : {"json", "traceback"})
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / (std::string("ran-") + module))) << module;
}

TEST(RuntimeBaseTest, EnsureRuntimeFilesInstallsEntriesByTheirBaseName) {
  TempDir dir;
  Config cfg;
  cfg.RuntimeDir = dir.path().string();
  Runtime rt(cfg);
  ASSERT_TRUE(rt.ensureRuntimeFiles("nested\\dir/demo.py", "def run():\n    pass\n"));
  EXPECT_EQ(testing::ReadText(dir.path() / "skills" / "demo.py"), "def run():\n    pass\n");
  EXPECT_EQ(testing::ReadText(dir.path() / "skills" / "vesk_runner.py"), RunnerScript());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "workspace"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "tmp"));
  EXPECT_FALSE(rt.ensureRuntimeFiles("a/..", "x"));
  // An entry named like the runner would stand in for it in every skill's invocation.
  EXPECT_FALSE(rt.ensureRuntimeFiles("tools/vesk_runner.py", "print('not the runner')\n"));
  EXPECT_EQ(testing::ReadText(dir.path() / "skills" / "vesk_runner.py"), RunnerScript());
}

TEST(RuntimeBaseTest, CachedManifestPrefersTheManifestList) {
  TempDir dir;
  Config cfg;
  cfg.RuntimeDir = dir.path().string();
  Runtime rt(cfg);
  const auto path = dir.path() / "data" / "skill_manifest.json";
  WriteText(
      path,
      R"({"manifest":{"skills":[{"skill_code":"a","sandbox_level":2}]},"skills":[{"skill_code":"b"}]})");
  auto list = rt.readCachedManifest();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].skill_code, "a");
  EXPECT_EQ((*list)[0].sandbox_level, 2);
  WriteText(path, R"({"manifest":{"skills":[]},"skills":[{"skill_code":"b"}]})");
  EXPECT_EQ(rt.readCachedManifest().value()[0].skill_code, "b");
  WriteText(path, R"({"manifest":{},"skills":null})");
  EXPECT_EQ(rt.readCachedManifest().error().text(), "cached_skill_manifest_empty");
}

}  // namespace
}  // namespace veskcore::skillruntime
