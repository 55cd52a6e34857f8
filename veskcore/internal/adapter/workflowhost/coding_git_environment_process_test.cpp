// The git the coding agent starts, through the real tessiadapter: a workflow instance of
// the "coding_agent" application whose analysis node clones the project's repository.
// The configured git is a stand-in that writes its environment to a file and then runs
// the real git; with every secret variable of the three programs set to a marker in the
// adapter's environment, git sees the base set and its own fixed settings, no marker.
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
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
#include "veskcore/internal/adapter/workflowhost/workflow_start_receipt.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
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
constexpr const char* kRepositoryURL = "https://127.0.0.1:1/project.git";

std::string Text(const json::Value& v) { return json::Write(v).value(); }

// A published definition of "coding_agent": start, the analysis of the repository, end.
json::Object AnalysisDefinition() {
  auto at = [](int x) { return json::Object{{"x", x}, {"y", 0}}; };
  return json::Object{
      {"schema", "tessiva.workflow_definition.v1"},
      {"application_id", "coding_agent"},
      {"workflow_id", "wf-git-env"},
      {"name", "wf-git-env"},
      {"scope", "enterprise_template"},
      {"revision", 1},
      {"version", 1},
      {"status", "published"},
      {"entry_node_id", "start"},
      {"nodes",
       json::Array{
           json::Object{{"id", "start"}, {"type", "start"}, {"name", "Start"}, {"position", at(0)}},
           json::Object{{"id", "analyze"},
                        {"type", "capability"},
                        {"name", "analyze"},
                        {"position", at(1)},
                        {"config", json::Object{{"capability_ref", "cap.analyze"}, {"operation", "analyze"}}},
                        {"input", json::Object{{"source_kind", "git"},
                                               {"source_locator", kRepositoryURL},
                                               {"description", "What the project does"}}}},
           json::Object{{"id", "end"}, {"type", "end"}, {"name", "End"}, {"position", at(2)}}}},
      {"edges", json::Array{json::Object{{"id", "e1"}, {"source", "start"}, {"target", "analyze"}},
                            json::Object{{"id", "e2"}, {"source", "analyze"}, {"target", "end"}}}},
      {"input_schema",
       json::Object{{"type", "object"}, {"additionalProperties", false}, {"properties", json::Object{}}}},
      {"runtime_policy", json::Object{}}};
}

std::string Profile(const std::string& git, const fs::path& root) {
  const json::Object config{
      {"git_executable", git},
      {"projects", json::Object{{"p1", json::Object{{"repository_url", kRepositoryURL},
                                                    {"root", root.string()},
                                                    {"read_paths", json::Array{"src/"}},
                                                    {"cloud_model_policy", "minimal"}}}}}};
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p-git-env",)"
         R"("application_id":"coding_agent","enterprise_code":")" +
         std::string(sk::kEnterprise) + R"(","instance_code":")" + sk::kInstance +
         R"(","execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],)"
         R"("providers":[)" +
         testing::ExecutorProvider("prov-cap.analyze", "skills/coding_product_analyze", "cap.analyze", "",
                                   Text(json::Value(config))) +
         R"(],"routing_policies":[{"capability_code":"cap.analyze","strategy":"fixed",)"
         R"("candidates":[{"provider_ref":"prov-cap.analyze"}]}]})";
}

// The cloud's prepared start of the definition on this desktop, its node to run here.
json::Object PreparedStart(const json::Object& def, const std::string& start_request_id) {
  return json::Object{
      {"schema", "veskcloud.prepared_application_workflow_start_record.v1"},
      {"prepare_id", "prep-" + start_request_id},
      {"prepare_request_id", "preq-" + start_request_id},
      {"enterprise_code", sk::kEnterprise},
      {"user_id", sk::kUser},
      {"desktop_instance_code", sk::kInstance},
      {"session_generation", sk::kGeneration},
      {"authorization_epoch", sk::kEpoch},
      {"workflow_id", "wf-git-env"},
      {"workflow_definition", def},
      {"application_design_closure_ref", json::Object{{"schema", "tessiva.application_design_closure_ref.v1"},
                                                      {"application_id", "coding_agent"},
                                                      {"object_id", "closure-1"},
                                                      {"revision_or_version", "r1"},
                                                      {"lifecycle_state", "published"}}},
      {"workflow_input", json::Object{}},
      {"authorization_context",
       json::Object{
           {"application_id", "coding_agent"},
           {"action", "application.workflow.start"},
           {"enterprise_code", sk::kEnterprise},
           {"user_id", sk::kUser},
           {"desktop_instance_code", sk::kInstance},
           {"authorization_epoch", sk::kEpoch},
           {"harness_project",
            json::Object{{"tenant_id", 7}, {"project_id", "proj-1"}, {"application_id", "coding_agent"}}}}},
      {"execution_policy_context",
       json::Object{{"capability_invocation_schema", "tessiva.core_cloud_capability_invocation.v1"},
                    {"deployment_policy_ref", json::Object{{"application_id", "coding_agent"},
                                                           {"profile_id", "p-git-env"},
                                                           {"revision_or_version", "1"}}},
                    {"node_execution_policies", json::Array{json::Object{{"workflow_node_id", "analyze"},
                                                                         {"capability_code", "cap.analyze"},
                                                                         {"operation_code", "analyze"},
                                                                         {"target_class", "local"}}}},
                    {"authorized_provider_refs", json::Array{"prov-cap.analyze"}},
                    {"scoped_execution_preferences", json::Array{}},
                    {"preference_scope_declarations", json::Array{}}}},
      {"readiness_summary", json::Object{{"status", "authorization_ready_provider_readiness_deferred"},
                                         {"checked_at", "2026-12-14T23:00:00Z"},
                                         {"checked_by", "cloud"},
                                         {"deferred_checks", json::Array{"capability_provider_readiness"}}}},
      {"control_context", json::Object{{"source_artifact_refs", json::Array{}}}},
      {"start_request_id", start_request_id},
      {"created_at", "2026-12-14T23:00:00Z"},
      {"expires_at", "2099-01-01T00:00:00Z"}};
}

TEST(CodingGitEnvironmentProcess, GitSeesNoSecretOfTheAdapter) {
  ASSERT_TRUE(fs::exists("/usr/bin/git")) << "git is needed";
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
  const json::Object def = AnalysisDefinition();
  {
    auto server = NewServer(testing::SkillFixtureConfig(skills.dir()));
    auto profile = json::Decode<application::DeploymentProfile>(Profile(git.string(), tools.path() / "root"));
    ASSERT_TRUE(profile) << profile.error().text();
    ASSERT_TRUE(server->capabilityStore().Save(*profile));
    auto decoded = workflow::DecodeDefinition(Text(json::Value(def)));
    ASSERT_TRUE(decoded) << decoded.error().text();
    const std::string envelope =
        R"({"schema":"tessiva.workflow_snapshot_envelope.v1","enterprise_code":")" +
        std::string(sk::kEnterprise) + R"(","owner_user_id":")" + sk::kUser +
        R"(","application_id":"coding_agent","workflow_id":"wf-git-env","version":1,)"
        R"("content_hash":")" +
        workflow::Digest(*decoded).value_or("") + R"(","definition":)" + Text(json::Value(def)) +
        R"(,"published_at":"2026-12-01T00:00:00Z","authorized_at":"2026-12-01T00:00:01Z"})";
    auto installed = server->workflowV1()->workflowSnapshots()->InstallJSON(envelope, "", sk::kInstance, {});
    ASSERT_TRUE(installed) << installed.error().text();
    server->Stop();
  }
  // The server built here keeps its claim on the directory for the life of this process:
  // the binary runs on a copy.
  base::testkit::TempDir runtime("git-env-runtime");
  fs::copy(skills.dir(), runtime.path(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);

  base::testkit::FakeCloud cloud;
  cloud.On("POST", std::string(kPreparedStartConsumePath),
           base::testkit::Answer::Json(
               200, Text(json::Object{
                        {"code", 0}, {"msg", "ok"}, {"data", PreparedStart(def, "start-git-env")}})));
  testing::AdapterProcess::Env env = {{"TESSI_DESKTOP_RUNTIME_DIR", runtime.path().string()},
                                      {"TESSI_DESKTOP_PYTHON", "python3"},
                                      {"TESSI_DESKTOP_ENTERPRISE_CODE", sk::kEnterprise},
                                      {"TESSI_DESKTOP_USER_ID", sk::kUser},
                                      {"TESSI_DESKTOP_INSTANCE_CODE", sk::kInstance},
                                      {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()},
                                      {"GIT_DIR", "/nonexistent"},
                                      {"TESSIVA_GITENV_UNLISTED", std::string(kMarker) + "unlisted"}};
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
  }
}

}  // namespace gitenvflow
}  // namespace
}  // namespace veskcore::adapter
