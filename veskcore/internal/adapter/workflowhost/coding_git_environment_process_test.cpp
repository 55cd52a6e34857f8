// The git the coding agent starts, through the real tessiadapter: a workflow instance of
// the "coding_agent" application whose analysis node clones the project's repository
// over https, from a loopback server that only a CONNECT proxy named by the adapter's
// https_proxy reaches, with a certificate that only its SSL_CERT_FILE vouches for.
// The configured git is a stand-in that writes its environment to a file and then runs
// the real git; with every secret variable of the three programs set to a marker in the
// adapter's environment, git sees the base set, the network settings and its own fixed
// settings, no marker, and the clone goes through the proxy.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/skill_authorization_testing.h"
#include "veskcore/internal/adapter/workflowhost/coding_flow_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/codingagent/https_git_peer_testing.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/definition.h"

namespace veskcore::adapter {
namespace {
namespace gitenvflow {

namespace json = base::json;
namespace fs = std::filesystem;
namespace sk = skillruntime::testing;
using namespace std::chrono_literals;

constexpr std::string_view kMarker = "gitenv-marker-";

constexpr const char* kProfileID = "p-git-env";

std::string Text(const json::Value& v) { return json::Write(v).value(); }

// A published definition of "coding_agent": start, the analysis of the repository, end.
json::Object AnalysisDefinition(const std::string& repository) {
  return testing::CodingDefinition("wf-git-env", {{"analyze", "cap.analyze",
                                                   json::Object{{"source_kind", "git"},
                                                                {"source_locator", repository},
                                                                {"description", "What the project does"}}}});
}

// The analysis with the git at `git`, project p1 cloned from the repository under root.
std::string Profile(const std::string& git, const std::string& repository, const fs::path& root) {
  const json::Object config{
      {"git_executable", git},
      {"projects", json::Object{{"p1", json::Object{{"repository_url", repository},
                                                    {"root", root.string()},
                                                    {"read_paths", json::Array{"src/"}},
                                                    {"cloud_model_policy", "minimal"}}}}}};
  return testing::CodingProfileJSON(kProfileID, {{"cap.analyze", "coding_product_analyze", config}});
}

TEST(CodingGitEnvironmentProcess, GitClonesThroughTheAdaptersProxyAndSeesNoSecret) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
  codingagent::testing::HttpsGitPeer peer(
      codingagent::testing::HttpsGitPeer::Files{{"src/app.txt", "app\n"}});
  ASSERT_EQ(peer.error(), "");
  base::testkit::TempDir tools("git-env");
  const fs::path seen = tools.path() / "seen";
  fs::create_directories(seen);
  fs::create_directories(tools.path() / "root" / "src");
  const fs::path git = tools.path() / "git.sh";
  std::ofstream(git) << "#!/bin/sh\nenv > '" << (seen / "git").string() << ".$$.tmp' && mv '"
                     << (seen / "git").string() << ".$$.tmp' '" << (seen / "git").string()
                     << ".$$.env'\nexec /usr/bin/git \"$@\"\n";
  ::chmod(git.c_str(), 0755);

  sk::SkillFixture skills;
  skills.AddSkill("unused", "def run(**kw):\n    return {}\n");
  ASSERT_TRUE(testing::CompleteSkillAuthorizationCaches(skills.dir()));
  const json::Object def = AnalysisDefinition(peer.url());
  {
    auto server = NewServer(testing::SkillFixtureConfig(skills.dir()));
    auto profile = json::Decode<application::DeploymentProfile>(
        Profile(git.string(), peer.url(), tools.path() / "root"));
    ASSERT_TRUE(profile) << profile.error().text();
    ASSERT_TRUE(server->capabilityStore().Save(*profile));
    auto decoded = workflow::DecodeDefinition(Text(json::Value(def)));
    ASSERT_TRUE(decoded) << decoded.error().text();
    auto installed = server->workflowV1()->workflowSnapshots()->InstallJSON(
        testing::CodingSnapshotEnvelope(def), "", sk::kInstance, {});
    ASSERT_TRUE(installed) << installed.error().text();
    server->Stop();
  }
  // The server built here keeps its claim on the directory for the life of this process:
  // the binary runs on a copy.
  base::testkit::TempDir runtime("git-env-runtime");
  fs::copy(skills.dir(), runtime.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  base::testkit::FakeCloud cloud;
  cloud.On(
      "POST", std::string(kPreparedStartConsumePath),
      base::testkit::Answer::Json(
          200, Text(json::Object{{"code", 0},
                                 {"msg", "ok"},
                                 {"data", testing::CodingPreparedStart(def, "start-git-env", kProfileID)}})));
  testing::AdapterProcess::Env env = {{"TESSI_DESKTOP_RUNTIME_DIR", runtime.path().string()},
                                      {"TESSI_DESKTOP_PYTHON", "python3"},
                                      {"TESSI_DESKTOP_ENTERPRISE_CODE", sk::kEnterprise},
                                      {"TESSI_DESKTOP_USER_ID", sk::kUser},
                                      {"TESSI_DESKTOP_INSTANCE_CODE", sk::kInstance},
                                      {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
                                      {"GIT_DIR", "/nonexistent"},
                                      {"TESSIVA_GITENV_UNLISTED", std::string(kMarker) + "unlisted"}};
  // The machine's own network settings play no part; the test's reach git.
  std::vector<std::pair<std::string, std::optional<std::string>>> cleared;
  for (std::string_view name : base::kNetworkVariables) cleared.emplace_back(name, std::nullopt);
  const codingagent::testing::ScopedEnvironment none(cleared);
  env["https_proxy"] = peer.proxy_url();
  env["SSL_CERT_FILE"] = peer.cert_file();
  for (std::string_view name : base::kSecretVariables)
    env[std::string(name)] = std::string(kMarker) + std::string(name);
  const std::string token = env["TESSI_DESKTOP_TOKEN"];
  auto p = testing::AdapterProcess::Start(env);
  ASSERT_TRUE(p) << p.error().text();
  const std::string body = Text(json::Object{{"start_request_id", "start-git-env"},
                                             {"prepare_id", "prep-start-git-env"},
                                             {"start_credential", "cred-1"}});
  auto started = testing::RawHttp((*p)->http_addr,
                                  "POST /orvanta/v1/workflow/instances HTTP/1.1\r\nHost: " + (*p)->http_addr +
                                      "\r\nConnection: close\r\nX-Vesk-Token: " + token +
                                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_EQ(started.status, 202) << started.body << "\n" << (*p)->Log();

  std::vector<std::string> environments;
  for (auto until = std::chrono::steady_clock::now() + 120s;
       environments.empty() && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    for (const auto& entry : fs::directory_iterator(seen)) {
      if (entry.path().extension() == ".env")
        environments.push_back(base::ReadFile(entry.path()).value_or(""));
    }
  }
  ASSERT_FALSE(environments.empty()) << "git never ran\n" << (*p)->Log();
  for (const std::string& text : environments) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_EQ(line.find(kMarker), std::string::npos) << line;
      names.push_back(line.substr(0, line.find('=')));
    }
    for (std::string_view secret : base::kSecretVariables)
      EXPECT_EQ(std::ranges::count(names, secret), 0) << secret;
    EXPECT_EQ(std::ranges::count(names, "GIT_DIR"), 0);
    for (const char* name : {"PATH", "GIT_CONFIG_NOSYSTEM", "GIT_TERMINAL_PROMPT", "GIT_AUTHOR_NAME"})
      EXPECT_EQ(std::ranges::count(names, name), 1) << name;
    for (const std::string& entry : {"https_proxy=" + peer.proxy_url(), "SSL_CERT_FILE=" + peer.cert_file(),
                                     "GIT_SSL_CAINFO=" + peer.cert_file()})
      EXPECT_NE(text.find("\n" + entry + "\n"), std::string::npos) << entry << "\n" << text;
  }
  // The clone went through the proxy and fetched the pack.
  EXPECT_TRUE(peer.Saw("CONNECT " + peer.authority())) << peer.Events() << (*p)->Log();
  EXPECT_TRUE(peer.Saw("SERVED POST /project.git/git-upload-pack 200")) << peer.Events() << (*p)->Log();
}

}  // namespace gitenvflow
}  // namespace
}  // namespace veskcore::adapter
