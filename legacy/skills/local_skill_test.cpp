#include "legacy/skills/local_skill.h"

#include <gtest/gtest.h>
#include <json/value.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/testkit/temp_dir.h"
#include "veskcore/internal/skillruntime/runner_scripts.h"

namespace legacy::skills {
namespace {
namespace fs = std::filesystem;

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A zombie counts as gone: only its exit status is left.
bool ProcessGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

bool WaitFor(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

class LocalSkillRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv(kPythonVariable, "python3", 1);
    fs::create_directories(dir_.path() / "skills");
    for (const auto& e : fs::directory_iterator(fs::path(TESSIVA_TESTDATA_DIR) / "skills"))
      fs::copy_file(e.path(), dir_.path() / "skills" / e.path().filename());
    options_.root = dir_.path();
  }
  void TearDown() override { ::unsetenv(kPythonVariable); }

  bool Run(const std::string& skill, const Json::Value& params, int32_t timeout = 60) {
    options_.entry = skill + ".py";
    return LocalSkill(answer_, "sess-1", "inv-1", "wf-1", skill, params, "workspace/wf-1", "tmp/vesk_agent",
                      false, timeout, 1, "", "api.example.test", true, nullptr, error_, options_);
  }

  base::testkit::TempDir dir_{"local_skill"};
  LocalSkillOptions options_;
  Json::Value answer_;
  std::string error_;
};

struct RunCase {
  const char* skill;
  bool ok;
  const char* error;
};

TEST_F(LocalSkillRun, ErrorTextIsEmptyExactlyWhenTheSkillSucceeded) {
  const RunCase cases[] = {
      {"answers", true, ""},
      {"fails_with_message", false, "upstream refused"},
      {"fails_silently", false, kLocalSkillFailed},
      {"raises", false, "boom"},
      {"garbage", false, kLocalSkillFailed},
      {"no_such_skill", false, "skill module not found: no_such_skill"},
  };
  Json::Value params(Json::objectValue);
  params["city"] = "Oslo";
  for (const RunCase& c : cases) {
    SCOPED_TRACE(c.skill);
    EXPECT_EQ(Run(c.skill, params), c.ok);
    EXPECT_EQ(error_, c.error);
    EXPECT_EQ(answer_["status"].asString(), c.ok ? "success" : "failed");
    EXPECT_EQ(answer_["skill_id"].asString(), c.skill);
    EXPECT_EQ(answer_["session_id"].asString(), "sess-1");
  }
  ASSERT_TRUE(Run("answers", params));
  EXPECT_EQ(answer_["execution_result"]["city"].asString(), "Oslo");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "workspace" / "wf-1"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "tmp" / "vesk_agent"));
}

TEST_F(LocalSkillRun, OwnFailuresGiveACodeAndTheFailureAnswer) {
  ::setenv(kPythonVariable, "/nonexistent/python3", 1);
  EXPECT_FALSE(Run("answers", Json::Value()));
  EXPECT_EQ(error_, kLocalSkillRunnerMissing);
  EXPECT_EQ(answer_["execution_result"]["error_message"].asString(), kLocalSkillRunnerMissing);
  EXPECT_EQ(answer_["invocation_id"].asString(), "inv-1");

  ::setenv(kPythonVariable, "python3", 1);
  Json::Value params(Json::objectValue);
  params["pid_file"] = (dir_.path() / "grandchild.pid").string();
  EXPECT_FALSE(Run("sleeps", params, 1));
  EXPECT_EQ(error_, kProcessTimeout);
  EXPECT_EQ(answer_["status"].asString(), "failed");
}

TEST_F(LocalSkillRun, CancelKillsTheWholeProcessGroup) {
  const fs::path pid_file = dir_.path() / "grandchild.pid";
  base::Context cancel = base::Context::WithCancel(base::Context::Background());
  options_.cancel = cancel;
  Json::Value params(Json::objectValue);
  params["pid_file"] = pid_file.string();
  std::thread canceller([&] {
    (void)WaitFor([&] { return fs::exists(pid_file); }, std::chrono::seconds(60));
    cancel.Cancel();
  });
  const bool ok = Run("sleeps", params, 600);
  canceller.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(error_, kLocalSkillCancelled);
  ASSERT_TRUE(fs::exists(pid_file));
  const pid_t grandchild = std::stoi(ReadWhole(pid_file));
  EXPECT_TRUE(WaitFor([&] { return ProcessGone(grandchild); }, std::chrono::seconds(20)));
}

TEST_F(LocalSkillRun, RunnerIsTheAdaptersAndTheEnvironmentHoldsNoSecret) {
  std::ofstream(dir_.path() / "skills" / "vesk_runner.py") << "print('planted')\n";
  ::setenv("TESSI_DESKTOP_TOKEN", "secret-token", 1);
  ::setenv("TESSI_LEGACY_ACCESS_KEY", "secret-key", 1);
  // A skill's network is the skill proxy: the user's proxy settings are not its.
  ::setenv("https_proxy", "http://user:pw@proxy.test:3128", 1);
  ::setenv("SSL_CERT_FILE", "/etc/ssl/corp.pem", 1);
  options_.proxy_socket = "/tmp/proxy.sock";
  options_.proxy_token = "job-token";
  const bool ok = Run("env_probe", Json::Value());
  ::unsetenv("TESSI_DESKTOP_TOKEN");
  ::unsetenv("TESSI_LEGACY_ACCESS_KEY");
  ::unsetenv("https_proxy");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(ok) << error_;
  EXPECT_EQ(ReadWhole(dir_.path() / "skills" / "vesk_runner.py"), veskcore::skillruntime::RunnerScript());
  const Json::Value& env = answer_["execution_result"]["env"];
  EXPECT_FALSE(env.isMember("TESSI_DESKTOP_TOKEN"));
  EXPECT_FALSE(env.isMember("TESSI_LEGACY_ACCESS_KEY"));
  EXPECT_FALSE(env.isMember(kPythonVariable));  // the runtime's, not the skill's
  EXPECT_FALSE(env.isMember("https_proxy"));
  EXPECT_FALSE(env.isMember("SSL_CERT_FILE"));
  EXPECT_EQ(env["TESSI_SKILL_HTTP_PROXY_TOKEN"].asString(), "job-token");
  EXPECT_EQ(env["TESSI_SKILL_HTTP_PROXY_SOCKET"].asString(), "/tmp/proxy.sock");
}

}  // namespace
}  // namespace legacy::skills
