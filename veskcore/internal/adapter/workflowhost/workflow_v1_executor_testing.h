// Test support only: a server built by NewServer over a runtime directory holding an
// authorised skill workspace (all three authorization caches), real python3 skills, the
// python3 application adapter of testdata/app_adapter installed as a managed asset, and a
// deployment profile of application "app" whose capabilities resolve to desktop plans:
// cap.echo / cap.fail / cap.sleep / cap.closed run skills on the skill path, cap.model the
// echo skill with a model reference, cap.ai the same under a model provider, cap.tool the local application
// adapter.
//   ExecutorFixture fx;
//   auto out = fx.Execute(fx.CapabilityRequest("n1", "cap.echo", R"({"x":1})"));
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/applications/application_adapters_testing.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/skill_authorization_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter::testing {

inline std::string ExecutorProvider(const std::string& id, const std::string& adapter_ref,
                                    const std::string& cap, const std::string& extra = "",
                                    const std::string& config = "{}") {
  return R"({"provider_id":")" + id + R"(","provider_type":"local_process","capability_codes":[")" + cap +
         R"("],"execution_target_ref":"host","adapter_ref":")" + adapter_ref + R"(","enabled":true,)" +
         extra + R"("config":)" + config + "}";
}

inline std::string ExecutorProfile() {
  const std::string adapter_config =
      R"({"local_application_adapter_ref":"adp","application_adapter_process":{"asset_code":"bin","version":"1.0.0"}})";
  struct Cap {
    std::string cap, provider, adapter_ref, extra, config;
  };
  const Cap caps[] = {
      {"cap.echo", "prov-echo", "skills/echo/", "", "{}"},
      {"cap.fail", "prov-fail", "skills/failing", "", "{}"},
      {"cap.sleep", "prov-sleep", "skills/sleeper", "", "{}"},
      {"cap.closed", "prov-closed", "skills/closed", "", "{}"},
      {"cap.model", "prov-model", "skills/echo", R"("model_ref":"m-1",)", "{}"},
      {"cap.ai", "prov-ai", "skills/echo", R"("model_ref":"m-2","invocation_kind":" model ",)", "{}"},
      {"cap.tool", "prov-tool", "adapters/app.tool", "", adapter_config},
  };
  std::string providers, routes;
  for (const Cap& c : caps) {
    if (!providers.empty()) providers += ",", routes += ",";
    providers += ExecutorProvider(c.provider, c.adapter_ref, c.cap, c.extra, c.config);
    routes += R"({"capability_code":")" + c.cap + R"(","strategy":"fixed","candidates":[{"provider_ref":")" +
              c.provider + R"("}]})";
  }
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1","application_id":"app",
    "enterprise_code":"ENT-1","instance_code":"desk-01",
    "execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],
    "providers":[)" +
         providers + R"(],"routing_policies":[)" + routes + R"(]})";
}

class ExecutorFixture {
 public:
  // cloud_url: the cloud the server talks to ("" for none); codex_endpoint: the Codex
  // app-server of the adapter configuration ("" for none).
  explicit ExecutorFixture(const std::string& cloud_url = "", const std::string& codex_endpoint = "") {
    skills_.AddSkill("echo", "def run(**kw):\n    return {'arguments': kw}\n");
    skills_.AddSkill("failing", "def run(**kw):\n    return {'status': 'failed', 'error_code': 'E1'}\n");
    skills_.AddSkill("sleeper",
                     "import os, time\n"
                     "def run(**kw):\n"
                     "    open(kw['pid_file'], 'w').write(str(os.getpid()))\n"
                     "    time.sleep(60)\n"
                     "    return {}\n");
    // A closed entry: binding the executor's control keywords fails before the body runs.
    skills_.AddSkill("closed", "def run(mode):\n    return {'mode': mode}\n");
    skills_.AddSkill("app.tool", "def run(**kw):\n    return {}\n");
    if (!CompleteSkillAuthorizationCaches(dir())) {
      std::fprintf(stderr, "executor skills: no workspace-exec authorization cache\n");
      std::abort();
    }
    InstallAdapter();

    Config cfg = SkillFixtureConfig(dir());
    cfg.VeskCloudBaseURL = cloud_url;
    cfg.InstanceToken = cloud_url.empty() ? "" : "tok-1";
    cfg.CodexAppServerEndpoint = codex_endpoint;
    server_ = NewServer(cfg);
    // The start-up tasks (the restart recovery) end first: a recovery that came after a
    // test's running instance was stored would run that instance itself.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         server_->tasks().running() != 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto profile = base::json::Decode<application::DeploymentProfile>(ExecutorProfile());
    // A fixture typo ends the test binary with the reason.
    if (!profile)
      std::fprintf(stderr, "executor profile: %s\n", profile.error().text().c_str()), std::abort();
    if (auto st = server_->capabilityStore().Save(*profile); !st) {
      std::fprintf(stderr, "executor profile: %s\n", st.error().text().c_str());
      std::abort();
    }
  }
  ~ExecutorFixture() { server_->Stop(); }

  Server& server() { return *server_; }
  WorkflowV1Host& host() { return *server_->workflowV1(); }
  const std::filesystem::path& dir() const { return skills_.dir(); }
  skillruntime::testing::SkillFixture& skills() { return skills_; }
  // The provider policy hash the store computed for the profile.
  std::string PolicyHash() const {
    auto plan =
        server_->capabilityStore().Resolve({.application_id = "app", .capability_code = "cap.echo"}, {});
    return plan ? plan->provider_policy_hash : std::string("<unresolved>");
  }
  workflow::runtimev1::Identity identity() const {
    return {skillruntime::testing::kEnterprise, skillruntime::testing::kUser};
  }

  // An unprepared capability node of application "app", attempt 1.
  workflow::runtimev1::NodeExecutionRequest CapabilityRequest(const std::string& node_id,
                                                              const std::string& cap,
                                                              const std::string& input_json = "{}") const {
    workflow::runtimev1::NodeExecutionRequest rq;
    rq.identity = identity();
    rq.instance_id = "wfi_exec";
    rq.workflow_id = "wf.exec";
    rq.application_id = "app";
    rq.application_version = "1.2.0";
    rq.workflow_content_hash = "sha256:wf";
    rq.desktop_instance_code = skillruntime::testing::kInstance;
    rq.attempt = 1;
    rq.node.id = node_id;
    rq.node.type = "capability";
    rq.node.config = skillruntime::testing::ParseObject(R"({"capability_ref":")" + cap + R"("})");
    rq.input = skillruntime::testing::ParseObject(input_json);
    return rq;
  }

  workflow::runtimev1::NodeExecutionOutcome Execute(workflow::runtimev1::NodeExecutionRequest rq,
                                                    const base::Context& ctx = base::Context::Background()) {
    return host().nodeExecutor().Execute(ctx, std::move(rq));
  }

 private:
  void InstallAdapter() {
    const std::filesystem::path root = dir() / kInstallRoot;
    std::filesystem::create_directories(root);
    const std::string script =
        ReadFile(std::string(TESSIVA_SOURCE_DIR) +
                 "/veskcore/internal/adapter/applications/testdata/app_adapter/app_adapter.py");
    skillruntime::testing::WriteText(root / "app_adapter.py", script);
    ::chmod((root / "app_adapter.py").c_str(), 0755);
    skillruntime::testing::WriteText(root / "adapter_config.json", R"({"tools": ["app.tool"]})");
    skillruntime::skillAssetCache r{.schema = std::string(skillruntime::kSkillAssetCacheSchema),
                                    .synced_at = "2026-01-01T00:00:00Z",
                                    .source = "http://cloud/api/v1/vesk/skills/assets",
                                    .skill_code = "app.tool",
                                    .asset_code = "bin",
                                    .file_name = "app_adapter.py",
                                    .asset_type = "executable",
                                    .target_path = std::string(kInstallRoot) + "/app_adapter.py",
                                    .sha256 = base::Sha256Hex(script),
                                    .size_bytes = 0};
    skillruntime::testing::WriteText(dir() / "data" / "skill_assets" / "app.tool_bin.json",
                                     base::json::Encode(r).value());
  }

  skillruntime::testing::SkillFixture skills_;
  std::shared_ptr<Server> server_;
};

}  // namespace veskcore::adapter::testing
