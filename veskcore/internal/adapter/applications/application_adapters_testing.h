// Test support only: a runtime directory with an authorised skill workspace, the python3
// application adapter of testdata/app_adapter installed as a managed adapter asset with
// its receipt, a deployment profile naming it, and a server over them.
//   ManagedAdapterFixture fx(R"({"tools": ["app.tool"]})");
//   auto out = fx.host->Offer(base::Context::Background(), fx.Dispatch("app.tool", R"({"mode":"echo"})"));
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/crypto.h"
#include "base/file.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/applications/hosted_applications.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

#ifndef TESSIVA_TESTDATA_DIR
#error "application_adapters_testing.h is for tests only"
#endif

namespace veskcore::adapter::testing {

inline constexpr const char* kAppID = "app";
inline constexpr const char* kAdapterID = "adp";
inline constexpr const char* kVersion = "1.0.0";
inline constexpr const char* kInstallRoot = "applications/app/adapters/adp/1.0.0";

inline std::string ReadFile(const std::filesystem::path& p) { return base::ReadFile(p).value_or(""); }

inline std::string ManagedProfile() {
  auto provider = [](const std::string& id, const std::string& tool, const std::string& cap) {
    return R"({"provider_id":")" + id + R"(","provider_type":"local_process","capability_codes":[")" + cap +
           R"("],"execution_target_ref":"host","adapter_ref":"adapters/)" + tool +
           R"(","enabled":true,"config":{"local_application_adapter_ref":"adp",)"
           R"("application_adapter_process":{"asset_code":"bin","version":"1.0.0"}}})";
  };
  return R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p1","application_id":"app",
    "enterprise_code":"ENT-1","instance_code":"desk-01",
    "execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],
    "providers":[)" +
         provider("prov-tool", "app.tool", "cap.tool") + "," +
         provider("prov-other", "app.other", "cap.other") +
         R"(],
    "routing_policies":[{"capability_code":"cap.tool","strategy":"fixed","candidates":[{"provider_ref":"prov-tool"}]},
      {"capability_code":"cap.other","strategy":"fixed","candidates":[{"provider_ref":"prov-other"}]}]})";
}

// What a ManagedAdapterFixture installs besides the adapter's configuration.
struct ManagedAdapterSetup {
  // The adapter program's text; empty: testdata/app_adapter/app_adapter.py.
  std::string program;
  // The session generation of the authorization projection (and of Dispatch()).
  std::string session_generation = veskcore::skillruntime::testing::kGeneration;
};

class ManagedAdapterFixture {
 public:
  explicit ManagedAdapterFixture(const std::string& adapter_config = "{}",
                                 ApplicationAdapterTimings timings = {},
                                 const std::string& native_core_url = "",
                                 const std::string& addr = "127.0.0.1:19999",
                                 const std::string& native_core_token = "tok")
      : ManagedAdapterFixture(ManagedAdapterSetup{}, adapter_config, timings, native_core_url, addr,
                              native_core_token) {}

  ManagedAdapterFixture(const ManagedAdapterSetup& setup, const std::string& adapter_config,
                        ApplicationAdapterTimings timings = {}, const std::string& native_core_url = "",
                        const std::string& addr = "127.0.0.1:19999",
                        const std::string& native_core_token = "tok")
      : generation_(setup.session_generation) {
    namespace srt = veskcore::skillruntime::testing;
    skills_.projection().session_generation = generation_;
    skills_.AddSkill("app.tool", "def run(**kw):\n    return {}\n");
    skills_.AddSkill("app.other", "def run(**kw):\n    return {}\n");
    const std::filesystem::path root = dir() / kInstallRoot;
    std::filesystem::create_directories(root);
    const std::string script =
        !setup.program.empty()
            ? setup.program
            : ReadFile(std::string(TESSIVA_SOURCE_DIR) +
                       "/veskcore/internal/adapter/applications/testdata/app_adapter/app_adapter.py");
    srt::WriteText(root / "app_adapter.py", script);
    ::chmod((root / "app_adapter.py").c_str(), 0755);
    srt::WriteText(root / "adapter_config.json", adapter_config);
    for (const char* tool : {"app.tool", "app.other"}) WriteReceipt(tool, base::Sha256Hex(script));

    Config cfg = LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir().string();
    cfg.EnterpriseCode = srt::kEnterprise;
    cfg.UserID = srt::kUser;
    cfg.InstanceCode = srt::kInstance;
    cfg.Addr = addr;
    cfg.NativeCoreBaseURL = native_core_url;
    cfg.NativeCoreToken = native_core_token;
    server = NewServer(cfg);
    auto profile = base::json::Decode<application::DeploymentProfile>(ManagedProfile());
    if (profile) (void)server->capabilityStore().Save(*profile);
    skillruntime::Config sc;
    sc.RuntimeDir = dir().string();
    sc.PythonCommand = "python3";
    host = std::make_shared<ApplicationAdapterHost>(*server, std::make_shared<skillruntime::Runtime>(sc),
                                                    nullptr, timings);
    server->services().application_adapters = host;
    server->services().native_resources = NewNativeResources(host);
  }
  ~ManagedAdapterFixture() { server->Stop(); }

  const std::filesystem::path& dir() const { return skills_.dir(); }

  void WriteReceipt(const std::string& tool, const std::string& sha) {
    skillruntime::skillAssetCache r{.schema = std::string(skillruntime::kSkillAssetCacheSchema),
                                    .synced_at = "2026-01-01T00:00:00Z",
                                    .source = "http://cloud/api/v1/vesk/skills/assets",
                                    .skill_code = tool,
                                    .asset_code = "bin",
                                    .file_name = "app_adapter.py",
                                    .asset_type = "executable",
                                    .target_path = std::string(kInstallRoot) + "/app_adapter.py",
                                    .sha256 = sha,
                                    .size_bytes = 0};
    veskcore::skillruntime::testing::WriteText(dir() / "data" / "skill_assets" / (tool + "_bin.json"),
                                               base::json::Encode(r).value());
  }

  tool::ToolDispatch Dispatch(const std::string& tool, const std::string& arguments = "{}",
                              const std::string& key = "key-1") const {
    namespace srt = veskcore::skillruntime::testing;
    tool::ToolDispatch d;
    d.protocol_version = std::string(tool::kDispatchProtocol);
    d.user_id = srt::kUser;
    d.enterprise_code = srt::kEnterprise;
    d.instance_code = srt::kInstance;
    d.application_code = kAppID;
    d.session_generation = generation_;
    d.authorization_epoch = srt::kEpoch;
    d.task_id = "task-1";
    d.domain_code = "domain";
    d.task_code = "code";
    d.tool_name = tool;
    d.executor_type = "local_skill";
    d.executor_ref = "application-adapter:adp";
    d.arguments = srt::ParseObject(arguments);
    d.invocation_policy =
        base::json::Object{{"capability_ref", tool == "app.tool" ? "cap.tool" : "cap.other"}};
    d.idempotency_key = key;
    return d;
  }

  // What the adapter process recorded at start (its bootstrap and environment names).
  base::json::Object StartRecord() const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir() / "application_state")) {
      if (e.path().filename() == "bootstrap.json")
        return veskcore::skillruntime::testing::ParseObject(ReadFile(e.path()));
    }
    return {};
  }

  std::shared_ptr<Server> server;
  std::shared_ptr<ApplicationAdapterHost> host;

 private:
  std::string generation_;
  veskcore::skillruntime::testing::SkillFixture skills_;
};

}  // namespace veskcore::adapter::testing
