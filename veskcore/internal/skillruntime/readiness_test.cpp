// Dependency readiness over the declarations a skill may carry, one row per rule.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "veskcore/internal/skillruntime/readiness.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace veskcore::skillruntime {
namespace {

namespace json = base::json;
using testing::ParseObject;
using testing::TempDir;
using testing::WriteText;

class ReadinessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    prober_.runtime_dir = dir_.path();
    WriteText(dir_.path() / "tools" / "a.dll", "a");
    WriteText(dir_.path() / "tools" / "c.dll", "c");
    ::setenv("SKILLRT_TEST_DIR", dir_.path().c_str(), 1);
    ::setenv("SKILLRT_TEST_FILE", (dir_.path() / "tools" / "a.dll").c_str(), 1);
    ::setenv("SKILLRT_TEST_BLANK", "  ", 1);
  }
  // One dependency declared for "local".
  bool Ready(const std::string& dep_json, const char* evidence_json = nullptr) {
    const json::Object req = ParseObject(
        R"({"declaration_status":"declared","adapters":{"local":{"dependencies":[)" + dep_json + "]}}}");
    const json::Object evidence = evidence_json ? ParseObject(evidence_json) : json::Object{};
    return prober_.checkRuntimeReadiness(req, "local", evidence_json ? &evidence : nullptr).ready;
  }

  TempDir dir_;
  DependencyProber prober_;
};

TEST_F(ReadinessTest, NothingDeclaredIsReady) {
  for (const char* req : {"{}", R"({"declaration_status":"Declared","adapters":{}})",
                          R"({"declaration_status":"declared","adapters":{"local":{}}})"}) {
    const dependencyReadiness r = prober_.checkRuntimeReadiness(ParseObject(req), "local", nullptr);
    EXPECT_TRUE(r.ready) << req;
    EXPECT_EQ(json::Encode(r).value(),
              R"({"schema":"veskcore.skill_dependency_readiness.v1","ready":true,"adapter":"local"})");
  }
}

TEST_F(ReadinessTest, UndeclaredAdapterAsksForThePublisher) {
  const dependencyReadiness r = prober_.checkRuntimeReadiness(
      ParseObject(R"({"declaration_status":"declared","adapters":{"cloud":{}}})"), "local", nullptr);
  EXPECT_EQ(
      json::Encode(r).value(),
      R"({"schema":"veskcore.skill_dependency_readiness.v1","ready":false,"adapter":"local","missing":[)"
      R"({"code":"local","reason":"runtime_adapter_not_declared","repair":{"action":"contact_skill_publisher"}}]})");
}

TEST_F(ReadinessTest, DependencyRules) {
  const struct {
    const char* dep;
    const char* evidence;
    bool ready;
  } cases[] = {
      {R"({"code":"x","kind":"nonsense"})", nullptr, false},
      {R"({"code":"x","kind":"nonsense","required":false})", nullptr, true},
      {R"({"code":"x","kind":"nonsense","required":"false"})", nullptr, false},
      {R"({"code":"x","kind":"nonsense"})", R"({"x":true})", true},
      {R"({"code":" x ","kind":"nonsense"})", R"({"x":true})", true},
      {R"({"code":"x","kind":"nonsense"})", R"({"x":"true"})", false},
      {R"({"code":"n","kind":"Network"})", nullptr, false},
      {R"({"code":"c","kind":"cloud_capability"})", nullptr, false},
      {R"({"code":"windows_process_control","kind":"os_capability"})", nullptr, true},
      {R"({"code":"windows_registry","kind":"os_capability"})", nullptr, false},
      {R"({"code":"windows_powershell","kind":"os_capability"})", nullptr, false},
      {R"({"code":"cfg","kind":"configuration","environment":"SKILLRT_TEST_DIR","value_type":"DIRECTORY"})",
       nullptr, true},
      {R"({"code":"cfg","kind":"configuration","environment":"SKILLRT_TEST_FILE","value_type":"directory"})",
       nullptr, false},
      {R"({"code":"cfg","kind":"configuration","environment":"SKILLRT_TEST_FILE"})", nullptr, true},
      {R"({"code":"cfg","kind":"configuration","environment":"SKILLRT_TEST_BLANK"})", nullptr, false},
      {R"({"code":"cfg","kind":"configuration","environment":" "})", nullptr, false},
      {R"({"code":"exe","kind":"external_executable","environment":"SKILLRT_TEST_FILE"})", nullptr, true},
      {R"({"code":"exe","kind":"external_executable","environment":"SKILLRT_TEST_UNSET"})", nullptr, false},
      {R"({"code":"f","kind":"managed_file","candidates":["tools/b.dll","tools\\a.dll","tools/c.dll"],"candidate_policy":" ANY "})",
       nullptr, true},
      {R"({"code":"f","kind":"managed_file","candidates":["tools/a.dll","tools/b.dll"]})", nullptr, false},
      {R"({"code":"f","kind":"managed_file","candidates":["tools/a.dll","tools/c.dll"]})", nullptr, true},
      {R"({"code":"f","kind":"managed_runtime","candidates":["venv/bin/python","venv\\BIN\\python"],"candidate_policy":"any"})",
       nullptr, false},
      {R"({"code":"f","kind":"managed_runtime","candidates":["a.dll"],"environment":"SKILLRT_TEST_DIR"})",
       nullptr, false},
      {R"({"code":"f","kind":"managed_runtime","candidates":["tools/a.dll"],"environment":"SKILLRT_TEST_DIR"})",
       nullptr, true},
      {R"({"code":"f","kind":"managed_runtime","candidates":["tools/a.dll"],"environment":"SKILLRT_TEST_BLANK"})",
       nullptr, false},
      {R"({"code":"f","kind":"managed_file","candidates":[]})", nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(Ready(c.dep, c.evidence), c.ready) << c.dep;
}

TEST_F(ReadinessTest, NetworkAndCloudCapabilityFollowTheConfiguration) {
  prober_.cloud_base_url = "http://127.0.0.1:1";
  prober_.service_worker = true;
  EXPECT_TRUE(Ready(R"({"code":"n","kind":"network"})"));
  EXPECT_TRUE(Ready(R"({"code":"c","kind":"cloud_capability"})"));
}

TEST_F(ReadinessTest, ReceiptsCountUntilTheyExpire) {
  const auto receipt = [&](const char* code, const std::string& body) {
    WriteText(dir_.path() / "data" / "dependency_readiness" / (std::string(code) + ".json"), body);
  };
  const std::string schema = R"("schema":"veskcore.dependency_readiness_receipt.v1")";
  receipt("forever", "{" + schema + R"(,"ready":true})");
  receipt("later", "{" + schema + R"(,"ready":true,"expires_at":"2099-01-01T00:00:00.5+08:00"})");
  receipt("past", "{" + schema + R"(,"ready":true,"expires_at":"2020-01-01T00:00:00Z"})");
  receipt("garbled", "{" + schema + R"(,"ready":true,"expires_at":"tomorrow"})");
  receipt("not_ready", "{" + schema + R"(,"ready":false})");
  receipt("other_schema", R"({"schema":"veskcore.dependency_readiness_receipt.v2","ready":true})");
  receipt("a_b", "{" + schema + R"(,"ready":true})");
  EXPECT_TRUE(prober_.readDependencyReceipt("forever"));
  EXPECT_TRUE(prober_.readDependencyReceipt("later"));
  EXPECT_FALSE(prober_.readDependencyReceipt("past"));
  EXPECT_FALSE(prober_.readDependencyReceipt("garbled"));
  EXPECT_FALSE(prober_.readDependencyReceipt("not_ready"));
  EXPECT_FALSE(prober_.readDependencyReceipt("other_schema"));
  EXPECT_FALSE(prober_.readDependencyReceipt("absent"));
  EXPECT_FALSE(prober_.readDependencyReceipt("  "));
  EXPECT_TRUE(prober_.readDependencyReceipt("a b"));  // by its safe file name
  EXPECT_TRUE(Ready(R"({"code":"forever","kind":"nonsense"})"));
}

TEST_F(ReadinessTest, MissingListsEveryBlockedDependencyInOrder) {
  const json::Object req = ParseObject(
      R"({"declaration_status":"declared","adapters":{"local":{"dependencies":[)"
      R"({"code":"a","kind":"nonsense","label":" A "},"not an object",{"code":"b","kind":"network","repair":"no"},)"
      R"({"code":"c","kind":"os_capability","code":"windows_process_control"}]}}})");
  const dependencyReadiness r = prober_.checkRuntimeReadiness(req, "local", nullptr);
  EXPECT_EQ(
      json::Encode(r).value(),
      R"({"schema":"veskcore.skill_dependency_readiness.v1","ready":false,"adapter":"local","missing":[)"
      R"({"code":"a","label":"A","kind":"nonsense","reason":"dependency_probe_failed"},)"
      R"({"code":"b","kind":"network","reason":"dependency_probe_failed"}]})");
}

TEST(PlatformCandidatesTest, DropsBlanksNonStringsAndBinDirectories) {
  const json::Value list =
      json::Read(R"([" a.dll ", "", 3, "x/bin/y", "X\\Bin\\y", "bin/y", "/opt/bin/z", "binx/y"])").value();
  EXPECT_EQ(platformCandidates(list.AsArray()), (std::vector<std::string>{"a.dll", "bin/y", "binx/y"}));
}

TEST(RemoteExecutionTest, ScopesAndRuntimeTypes) {
  EXPECT_TRUE(isRemoteExecution(" Cloud ", "python"));
  EXPECT_TRUE(isRemoteExecution("local", "LLM_PROVIDER"));
  EXPECT_FALSE(isRemoteExecution("local", "go"));
}

TEST(ReadinessSummaryTest, CountsLocalPermittedSkills) {
  TempDir dir;
  DependencyProber prober;
  prober.runtime_dir = dir.path();
  const json::Value skills =
      json::Read(R"([{"skill_code":"ok","installed":true,"execute_enabled":true},)"
                 R"({"skill_code":"blocked","installed":true,"execute_enabled":true,)"
                 R"("runtime_requirements":{"declaration_status":"declared","adapters":{}}},)"
                 R"({"skill_code":"cloud","installed":true,"execute_enabled":true,"execution_scope":"cloud",)"
                 R"("runtime_requirements":{"declaration_status":"declared","adapters":{}}},)"
                 R"({"skill_code":"off","installed":true,"execute_enabled":false},)"
                 R"({"skill_code":"bad","installed":"yes"}])")
          .value();
  ReadinessSummary summary;
  summarizeRuntimeReadiness(prober, summary, skills.AsArray());
  EXPECT_EQ(summary.locally_ready, 1);
  EXPECT_EQ(summary.readiness_blocked, 1);
  EXPECT_EQ(summary.unavailable_skills,
            (std::vector<std::string>{"blocked:skill_runtime_dependencies_not_ready"}));
}

}  // namespace
}  // namespace veskcore::skillruntime
