// The robot application against the real native core (tessicore with its fixture
// desktop): the application native bridge, the readiness tool through invoke, the socket
// and the MCP SDK client, a windows robot whose native run is lent to the python3 local
// application adapter under a run grant, and a workflow node that binds a run grant once.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "base/crypto.h"
#include "base/http/client.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/process.h"
#include "veskcore/internal/adapter/applications/application_adapters.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/core/server_testing.h"
#include "veskcore/internal/adapter/core/skill_authorization_testing.h"
#include "veskcore/internal/adapter/core_application.h"
#include "veskcore/internal/adapter/software_robot_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"
#include "veskcore/internal/socketipc/frame/frame.h"
#include "workflow/runtimev1/node_executor.h"

namespace veskcore::adapter {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
namespace srt = skillruntime::testing;
using testing::SoftwareRobotCore;

constexpr const char* kCoreToken = "core-tok";
constexpr const char* kDesktopToken = "robot-desk-tok";
constexpr const char* kRobotRef = "software-robot://crm.customer-form@1";

std::string robotErr(const base::Status& st) { return st ? std::string() : st.error().text(); }

std::string robotText(const json::Value& v) { return json::Write(v).value_or("<unwritable>"); }

json::Object robotObject(std::string_view text) {
  auto v = json::Read(text);
  return v && v->IsObject() ? v->AsObject() : json::Object{};
}

std::string robotDeadline() {
  return base::Timestamp::Now(base::RealClock())
      .Add(std::chrono::seconds(60))
      .UTC()
      .FormatRFC3339Nano()
      .value_or("");
}

// The customer-form robot installed in the store file a server opens at start.
void robotPreinstall(const fs::path& runtime_dir) {
  auto store = apps::marrowfin::domain::softwarerobotstore::Store::New(
      (runtime_dir / "data/software_robot_definitions" / srt::kEnterprise /
       (std::string(srt::kUser) + ".json"))
          .string());
  ASSERT_TRUE(store.has_value()) << store.error().text();
  auto receipt = (*store)->Install(testing::CustomerFormEnvelope(srt::kEnterprise, srt::kUser),
                                   base::Timestamp::Now(base::RealClock()));
  ASSERT_TRUE(receipt.has_value()) << receipt.error().text();
}

TEST(SoftwareRobotNativeCore, BridgeReadinessAndObserveAgainstTheRealCore) {
  SoftwareRobotCore core(kCoreToken);
  ASSERT_TRUE(core.ok());
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  auto bridge = newApplicationNativeBridge(" " + core.url() + "/ ", kCoreToken, nullptr);
  ASSERT_EQ(robotErr(bridge->ValidateConfiguration()), "");

  std::optional<json::Value> out;
  ASSERT_EQ(robotErr(bridge->Call(ctx, "readiness", json::Object{{"bridge_token", "forged"}}, &out)), "");
  ASSERT_TRUE(out && out->IsObject());
  EXPECT_EQ(out->AsObject().FindBool("ready"), std::optional<bool>(true));
  EXPECT_EQ(*out->AsObject().FindString("adapter"), "windows_uia");

  // Both observations carry the same dispatch and invocation ids; each is answered from
  // the desktop as it is at that moment.
  const json::Object observe = robotObject(
      R"({"scope":{"native_window":3001,"expected_process_id":7100,"authorization_receipt":"r"},
          "elements":[{"element_id":"next","locators":[{"automation_id":"nextButton"}]},
                      {"element_id":"notes","locators":[{"automation_id":"notes"}]}]})");
  out.reset();
  ASSERT_EQ(robotErr(bridge->Call(ctx, "observe", observe, &out)), "");
  EXPECT_EQ(robotText(*out), R"({"present_elements":{"next":true,"notes":false}})");
  ASSERT_EQ(core.Control(R"({"cmd":"click","element":"nextButton"})"), R"({"ok":true})");
  out.reset();
  ASSERT_EQ(robotErr(bridge->Call(ctx, "observe", observe, &out)), "");
  EXPECT_EQ(robotText(*out), R"({"present_elements":{"next":false,"notes":true}})");

  // The core's own refusals come back as their codes (it answers them with 422).
  EXPECT_EQ(robotErr(bridge->Call(ctx, "observe", robotObject(R"({"scope":{"native_window":3001,
                     "expected_process_id":7100,"authorization_receipt":"r"}})"),
                                  nullptr)),
            "software_robot_observation_elements_required");
  auto wrong = newApplicationNativeBridge(core.url(), "not-the-core-token", nullptr);
  ASSERT_EQ(robotErr(wrong->ValidateConfiguration()), "");
  EXPECT_EQ(robotErr(wrong->Call(ctx, "readiness", {}, nullptr)), "software_robot_uia_bridge_unauthorized");
  // The same core under a name the check refuses is never called.
  auto named =
      newApplicationNativeBridge("http://127.0.0.1.nip.test:" + core.url().substr(17), kCoreToken, nullptr);
  EXPECT_EQ(robotErr(named->Call(ctx, "readiness", {}, nullptr)),
            "software_robot_native_endpoint_must_be_loopback");
}

// The SDK modules installed by scripts/npm-peers, or a message naming that step.
std::string robotSdkModules(std::string* missing) {
  fs::path modules = fs::path(TESSIVA_BIN_DIR) / ".." / "npm" / "mcp" / "node_modules";
  if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
    *missing = "MCP SDK not installed at " + modules.string() + ": run scripts/npm-peers <build dir>";
  }
  return modules.string();
}

TEST(SoftwareRobotNativeCore, ReadinessToolThroughInvokeSocketAndMcpOfTheAdapterBinary) {
  std::string missing;
  const std::string modules = robotSdkModules(&missing);
  ASSERT_TRUE(missing.empty()) << missing;
  auto core = std::make_unique<SoftwareRobotCore>(kCoreToken);
  ASSERT_TRUE(core->ok());
  srt::SkillFixture fx;
  fx.AddSkill("desktop.echo", "def run(**kw):\n    return {}\n");
  ASSERT_TRUE(testing::CompleteSkillAuthorizationCaches(fx.dir()));
  robotPreinstall(fx.dir());
  auto p = testing::AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", fx.dir().string()},
                                           {"TESSI_DESKTOP_PYTHON", "python3"},
                                           {"TESSI_DESKTOP_TOKEN", kDesktopToken},
                                           {"TESSI_DESKTOP_ENTERPRISE_CODE", srt::kEnterprise},
                                           {"TESSI_DESKTOP_USER_ID", srt::kUser},
                                           {"TESSI_DESKTOP_INSTANCE_CODE", srt::kInstance},
                                           {"TESSI_NATIVE_CORE_BASE_URL", core->url()},
                                           {"TESSI_NATIVE_CORE_TOKEN", kCoreToken}});
  ASSERT_TRUE(p) << p.error().text();

  // A direct invoke: the tool loads the installed definition and asks the core.
  base::http::Client client;
  const std::string readiness_args =
      R"({"robot_id":"crm.customer-form","robot_version":1,"_application_version":"1.0.0"})";
  base::http::ClientRequest rq{.method = "POST",
                               .url = "http://" + (*p)->http_addr + "/orvanta/v1/skills/invoke"};
  rq.headers.Set("Content-Type", "application/json");
  rq.headers.Set("X-Vesk-Token", kDesktopToken);
  rq.body = std::string(R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":")") +
            srt::kEnterprise + R"(","user_id":")" + srt::kUser + R"(","instance_code":")" + srt::kInstance +
            R"(","task_id":"t-ready","domain_code":"robot","task_code":"robot.ready",)"
            R"("tool_name":"software_robot_check_readiness","executor_type":"local_skill","arguments":)" +
            readiness_args + "}";
  auto rs = client.Do(base::Context::Background(), rq);
  ASSERT_TRUE(rs.has_value()) << rs.error().text();
  EXPECT_EQ(rs->status, 200) << rs->body;
  EXPECT_NE(rs->body.find(R"("status":"ready")"), std::string::npos) << rs->body << "\n" << (*p)->Log();
  EXPECT_NE(rs->body.find(std::string(R"("definition_ref":")") + kRobotRef + "\""), std::string::npos)
      << rs->body;

  // The same tool through "tessi_dispatch" by the MCP SDK's client.
  const fs::path work = fx.dir() / "robot-mcp-client";
  fs::create_directories(work);
  fs::copy_file(fs::path(TESSIVA_SOURCE_DIR) / "veskcore/internal/adapter/testdata/robot_mcp/readiness.mjs",
                work / "readiness.mjs");
  fs::create_directory_symlink(modules, work / "node_modules");
  base::ProcessOptions o{.program = "node",
                         .args = {(work / "readiness.mjs").string(), "http://" + (*p)->http_addr,
                                  kDesktopToken, readiness_args}};
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::minutes(3));
  auto run = base::RunProcess(o, ctx);
  ASSERT_TRUE(run) << run.error().text();
  ASSERT_TRUE(run->Success()) << run->Describe() << "\n" << run->stderr_data << "\n" << (*p)->Log();
  const json::Object mcp = robotObject(run->stdout_data);
  const json::Object* ready = mcp.FindObject("ready");
  ASSERT_NE(ready, nullptr) << run->stdout_data;
  EXPECT_FALSE(ready->FindBool("isError").value_or(true)) << run->stdout_data;
  const json::Object* structured = ready->FindObject("structuredContent");
  ASSERT_NE(structured, nullptr) << run->stdout_data;
  EXPECT_EQ(*structured->FindString("status"), "success") << run->stdout_data;
  EXPECT_EQ(*structured->FindObject("result")->FindString("status"), "ready") << run->stdout_data;

  // "software_robot_execute" with its own scope and no grant is refused on /mcp as well.
  const json::Object* execute = mcp.FindObject("execute");
  ASSERT_NE(execute, nullptr) << run->stdout_data;
  const std::string execute_text = robotText(json::Value(*execute));
  EXPECT_NE(execute_text.find("software_robot_run_grant_invalid"), std::string::npos) << execute_text;
  EXPECT_EQ(execute_text.find(R"("status":"success")"), std::string::npos) << execute_text;

  // And through the socket's "run_skill" (the identity is the synced workspace's).
  const auto ask = [&](const std::string& body) -> json::Object {
    int fd = testing::ConnectTCP((*p)->socket_addr);
    if (fd < 0) return json::Object{{"connect", "failed"}};
    testing::SendAll(fd, socketipc::EncodeFrame(socketipc::kDefaultPacketType, body));
    const std::string bytes = testing::ReadToEOF(fd);
    ::close(fd);
    socketipc::StringReader in(bytes);
    auto frame = socketipc::DecodeFrame(in);
    return frame ? robotObject(frame->payload) : json::Object{{"frame", frame.error().text()}};
  };
  json::Object socket_ready = ask(
      R"({"cmd":"run_skill","skill_name":"software_robot_check_readiness","input":)" + readiness_args + "}");
  EXPECT_EQ(*socket_ready.FindString("status"), "success") << robotText(json::Value(socket_ready));
  EXPECT_NE(robotText(json::Value(socket_ready)).find(R"("status":"ready")"), std::string::npos)
      << robotText(json::Value(socket_ready));
  const std::string socket_execute = robotText(json::Value(ask(
      std::string(R"({"cmd":"run_skill","skill_name":"software_robot_execute","input":{"definition_ref":")") +
      kRobotRef +
      R"(","parameters":{"operation_id":"submit-customer","native_window":3001,"expected_process_id":7100,)"
      R"("authorization_receipt":"forged"}}})")));
  EXPECT_NE(socket_execute.find("software_robot_run_grant_invalid"), std::string::npos) << socket_execute;
  // Nothing reached the window: the form is still on its first page.
  EXPECT_EQ(core->Control(R"({"cmd":"focus","element":"customerName"})"), R"({"ok":true})");

  // With the core gone the readiness tool says the runtime is not ready.
  core.reset();
  rs = client.Do(base::Context::Background(), rq);
  ASSERT_TRUE(rs.has_value()) << rs.error().text();
  EXPECT_NE(rs->body.find(R"("status":"failed")"), std::string::npos) << rs->body;
  EXPECT_EQ(rs->body.find(R"("status":"ready")"), std::string::npos) << rs->body;
}

// A server whose managed local application adapter (the python3 adapter of the
// applications tests) serves "software_robot_execute" of the robot application, with
// the native core behind its native-resource routes.
class RobotAdapterRig {
 public:
  explicit RobotAdapterRig(const std::string& core_url) {
    skills_.AddSkill("software_robot_execute", "def run(**kw):\n    return {}\n");
    if (!testing::CompleteSkillAuthorizationCaches(dir())) ADD_FAILURE() << "no authorization caches";
    const fs::path root = dir() / "applications/lunari_software_robot/adapters/adp/1.0.0";
    fs::create_directories(root);
    const std::string script =
        srt::ReadText(fs::path(TESSIVA_SOURCE_DIR) /
                      "veskcore/internal/adapter/applications/testdata/app_adapter/app_adapter.py");
    srt::WriteText(root / "app_adapter.py", script);
    ::chmod((root / "app_adapter.py").c_str(), 0755);
    srt::WriteText(root / "adapter_config.json", R"({"tools":["software_robot_execute"]})");
    skillruntime::skillAssetCache r{
        .schema = std::string(skillruntime::kSkillAssetCacheSchema),
        .synced_at = "2026-01-01T00:00:00Z",
        .source = "http://cloud/api/v1/vesk/skills/assets",
        .skill_code = "software_robot_execute",
        .asset_code = "bin",
        .file_name = "app_adapter.py",
        .asset_type = "executable",
        .target_path = "applications/lunari_software_robot/adapters/adp/1.0.0/app_adapter.py",
        .sha256 = base::Sha256Hex(script),
        .size_bytes = 0};
    srt::WriteText(dir() / "data/skill_assets/software_robot_execute_bin.json", json::Encode(r).value());

    Config cfg = testing::SkillFixtureConfig(dir());
    // The listener comes first: managed adapters are told this address for their calls.
    cfg.Addr.clear();
    for (int attempt = 0; attempt < 5 && cfg.Addr.empty(); ++attempt) {
      const std::string addr = "127.0.0.1:" + std::to_string(testing::FreePort());
      if (http.Listen(addr)) cfg.Addr = addr;
    }
    if (cfg.Addr.empty()) ADD_FAILURE() << "no loopback port to listen on";
    cfg.NativeCoreBaseURL = core_url;
    cfg.NativeCoreToken = kCoreToken;
    server = NewServer(cfg);
    auto profile = json::Decode<application::DeploymentProfile>(
        std::string(R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p-robot",)"
                    R"("application_id":"lunari_software_robot","enterprise_code":")") +
        srt::kEnterprise + R"(","instance_code":")" + srt::kInstance +
        R"(","execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],)"
        R"("providers":[{"provider_id":"prov-robot","provider_type":"local_process","capability_codes":["robot.exec"],)"
        R"("execution_target_ref":"host","adapter_ref":"adapters/software_robot_execute","enabled":true,)"
        R"("config":{"local_application_adapter_ref":"adp",)"
        R"("application_adapter_process":{"asset_code":"bin","version":"1.0.0"}}}],)"
        R"("routing_policies":[{"capability_code":"robot.exec","strategy":"fixed",)"
        R"("candidates":[{"provider_ref":"prov-robot"}]}]})");
    if (!profile) ADD_FAILURE() << profile.error().text();
    if (profile) {
      if (auto st = server->capabilityStore().Save(*profile); !st) ADD_FAILURE() << st.error().text();
    }
    svc = testing::SoftwareRobotServiceOf(*server);
    if (!svc) {
      ADD_FAILURE() << "no robot application";
      return;
    }
    if (auto rc = svc->definitions()->Install(testing::CustomerFormEnvelope(srt::kEnterprise, srt::kUser),
                                              base::Timestamp::Now(base::RealClock()));
        !rc) {
      ADD_FAILURE() << rc.error().text();
    }
  }
  ~RobotAdapterRig() { server->Stop(); }
  const fs::path& dir() const { return skills_.dir(); }

  // A dispatch of "software_robot_execute" to the adapter under run id `key`.
  tool::ToolDispatch Dispatch(const std::string& key, const json::Object& arguments) const {
    tool::ToolDispatch d;
    d.protocol_version = std::string(tool::kDispatchProtocol);
    d.user_id = srt::kUser;
    d.enterprise_code = srt::kEnterprise;
    d.instance_code = srt::kInstance;
    d.application_code = "lunari_software_robot";
    d.session_generation = srt::kGeneration;
    d.authorization_epoch = srt::kEpoch;
    d.task_id = "task-" + key;
    d.domain_code = "robot";
    d.task_code = "robot.exec";
    d.tool_name = "software_robot_execute";
    d.executor_type = "local_skill";
    d.executor_ref = "application-adapter:adp";
    d.arguments = arguments;
    d.invocation_policy = json::Object{{"capability_ref", "robot.exec"}};
    d.idempotency_key = key;
    return d;
  }

  std::shared_ptr<Server> server;
  base::http::Server http{[this](base::http::Request& rq, base::http::Response& rs) {
    if (server) server->Handler()(rq, rs);  // listening starts before the server exists
  }};
  std::shared_ptr<apps::marrowfin::adapter::coreapplication::Service> svc;

 private:
  srt::SkillFixture skills_;
};

// The arguments of a run under grant_id whose adapter makes the native calls given.
json::Object robotRunArguments(const std::string& grant_id, const std::string& native_requests,
                               const std::string& then = "") {
  return robotObject(std::string(R"({"definition_ref":")") + kRobotRef +
                     R"(","parameters":{"operation_id":" submit-customer ","execution_grant_id":")" +
                     grant_id +
                     R"(","native_window":999,"expected_process_id":1,"authorization_receipt":"forged",)"
                     R"("authorized_actions":{"delete_everything":true}},"mode":"native","then":")" +
                     then + R"(","native_requests":)" + native_requests + "}");
}

std::string robotObserve(const std::string& id, uint64_t window, const std::string& extra = "") {
  return R"({"request_id":")" + id + R"(","operation":"observe","scope":{"native_window":)" +
         std::to_string(window) +
         R"(,"expected_process_id":7100},"elements":[{"element_id":"next","locators":)"
         R"([{"automation_id":"nextButton","name":"Next"}]}],"deadline_at":")" +
         robotDeadline() + "\"" + extra + "}";
}

std::string robotAnswerCode(const json::Object& answer) {
  if (const auto* code = answer.FindString("error_code"); code && !code->empty()) return *code;
  if (const auto* status = answer.FindString("status")) return *status;
  return "<" + robotText(json::Value(answer)) + ">";
}

TEST(SoftwareRobotNativeCore, WindowsRunLentToTheLocalAdapterUnderARunGrant) {
  SoftwareRobotCore core(kCoreToken);
  ASSERT_TRUE(core.ok());
  RobotAdapterRig rig(core.url());
  ASSERT_NE(rig.svc, nullptr);
  ApplicationAdapterHost* host = rig.server->applicationAdapterHost();
  ASSERT_NE(host, nullptr);
  const std::string g1 = "lunari-web-run-" + std::string(48, '1');
  rig.svc->fileRunGrant(testing::CustomerFormRunGrant(g1, srt::kEnterprise, srt::kUser));

  // The adapter observes the granted window (admitted) and another one (refused), then
  // uses the definition's locators: the delegation holds its usable UI Automation
  // locators, and only those of invoke steps for "invoke".
  struct NativeCase {
    std::string name, request, code;
  };
  const auto locator_request = [](const std::string& id, const std::string& op, const std::string& locator) {
    return R"({"request_id":")" + id + R"(","operation":")" + op +
           R"(","scope":{"native_window":3001,"expected_process_id":7100},)" +
           (locator.empty() ? "" : R"("locator":)" + locator + ",") + R"("deadline_at":")" + robotDeadline() +
           "\"}";
  };
  const std::vector<NativeCase> native_cases = {
      {"observe the granted window", robotObserve("r1", 3001), "success"},
      {"observe another window", robotObserve("r2", 3002), "native_resource_scope_mismatch"},
      {"resolve a field locator", locator_request("r3", "resolve", R"({"automation_id":"customerName"})"),
       "success"},
      {"invoke a field that no invoke step targets",
       locator_request("r4", "invoke", R"({"automation_id":"customerName"})"),
       "native_resource_locator_not_authorized"},
      {"a locator whose type is not exactly uia",
       locator_request("r5", "resolve", R"({"automation_id":"nextButton"})"),
       "native_resource_locator_not_authorized"},
      {"an operation the delegation does not hold", locator_request("r6", "capture_window", ""),
       "native_resource_operation_not_authorized"},
      {"invoke the button of the first step",
       locator_request("r7", "invoke", R"({"automation_id":"nextButton","name":"Next"})"), "success"},
  };
  std::string requests = "[";
  for (const auto& c : native_cases) requests += (requests.size() > 1 ? "," : "") + c.request;
  auto first =
      host->Offer(base::Context::Background(), rig.Dispatch("run-1", robotRunArguments(g1, requests + "]")));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->status) << first->status.error().text();
  ASSERT_EQ(first->result.status, "success") << first->result.error_code;
  ASSERT_TRUE(first->result.result.has_value());
  const json::Object& r1 = *first->result.result;
  const json::Object& view = *r1.FindObject("delegation");
  EXPECT_EQ(*view.FindString("schema"), "veskcore.native_resource_delegation.v1");
  EXPECT_EQ(*view.FindString("run_id"), "run-1");
  EXPECT_EQ(*view.FindString("application_id"), "lunari_software_robot");
  EXPECT_EQ(*view.FindString("adapter_id"), "adp");
  EXPECT_EQ(*view.FindString("tool_name"), "software_robot_execute");
  EXPECT_EQ(view.FindNumber("native_window")->AsInt64(), std::optional<int64_t>(3001));
  EXPECT_EQ(view.FindNumber("expected_process_id")->AsInt64(), std::optional<int64_t>(7100));
  EXPECT_EQ(robotText(*view.Find("operations")), R"(["observe","resolve","verify_element_exists","invoke"])");
  EXPECT_EQ(*view.FindString("definition_ref"), kRobotRef);
  EXPECT_EQ(*view.FindString("operation_id"), "submit-customer");
  EXPECT_EQ(*view.FindObject("definition")->FindString("robot_id"), "crm.customer-form");
  // The run grant lasts thirty minutes; the delegation no longer than the invocation,
  // which a managed adapter gets for five.
  auto expires = base::ParseRFC3339(*view.FindString("expires_at"));
  ASSERT_TRUE(expires.has_value()) << *view.FindString("expires_at");
  const auto left = expires->Sub(base::Timestamp::Now(base::RealClock()));
  EXPECT_GT(left, std::chrono::seconds(0));
  EXPECT_LE(left, std::chrono::minutes(5));
  const std::string delegation_ref = *view.FindString("delegation_ref");
  EXPECT_TRUE(delegation_ref.starts_with("native-delegation-")) << delegation_ref;
  // The adapter saw the grant's scope, neither the receipt nor the grant id, and none
  // of the scope values the caller sent.
  const json::Object& params = *r1.FindObject("arguments")->FindObject("parameters");
  EXPECT_EQ(robotText(json::Value(params)),
            R"({"expected_process_id":7100,"native_window":3001,"operation_id":"submit-customer"})");
  const json::Array& answers = *r1.FindArray("answers");
  ASSERT_EQ(answers.size(), native_cases.size()) << robotText(json::Value(answers));
  for (size_t i = 0; i < native_cases.size(); ++i) {
    SCOPED_TRACE(native_cases[i].name);
    EXPECT_EQ(robotAnswerCode(answers[i].AsObject()), native_cases[i].code) << robotText(answers[i]);
  }
  EXPECT_EQ(robotText(*answers[0].AsObject().Find("output")), R"({"present_elements":{"next":true}})");
  // The invoke reached the window: the form gave way to its details page.
  EXPECT_NE(core.Control(R"({"cmd":"focus","element":"customerName"})"), R"({"ok":true})");

  // The grant is used now, for this run id as for any other.
  for (const char* key : {"run-1", "run-1b"}) {
    SCOPED_TRACE(key);
    auto again = host->Offer(base::Context::Background(), rig.Dispatch(key, robotRunArguments(g1, "[]")));
    ASSERT_TRUE(again.has_value());
    ASSERT_FALSE(again->status);
    EXPECT_EQ(again->status.error().text(), "software_robot_run_grant_invalid");
  }

  // The first run's delegation ended with its dispatch: revoked, it answers as expired.
  const std::string g2 = "lunari-web-run-" + std::string(48, '2');
  rig.svc->fileRunGrant(testing::CustomerFormRunGrant(g2, srt::kEnterprise, srt::kUser));
  const std::string stale = R"(,"delegation_ref":")" + delegation_ref + R"(","run_id":"run-1")";
  auto second =
      host->Offer(base::Context::Background(),
                  rig.Dispatch("run-2", robotRunArguments(g2, "[" + robotObserve("s1", 3001, stale) + "," +
                                                                  robotObserve("s2", 3001) + "]")));
  ASSERT_TRUE(second.has_value());
  ASSERT_TRUE(second->status) << second->status.error().text();
  const json::Array& second_answers = *second->result.result->FindArray("answers");
  ASSERT_EQ(second_answers.size(), 2u);
  EXPECT_EQ(robotAnswerCode(second_answers[0].AsObject()), "native_resource_authorization_expired")
      << robotText(second_answers[0]);
  EXPECT_EQ(robotAnswerCode(second_answers[1].AsObject()), "success") << robotText(second_answers[1]);

  // A run whose context is cancelled while the adapter holds it: its delegation goes.
  const std::string g3 = "lunari-web-run-" + std::string(48, '3');
  rig.svc->fileRunGrant(testing::CustomerFormRunGrant(g3, srt::kEnterprise, srt::kUser));
  auto cancel = base::Context::WithCancel(base::Context::Background());
  std::optional<DispatchOutcome> held;
  std::thread runner([&] {
    held = host->Offer(
        cancel, rig.Dispatch("run-3", robotRunArguments(g3, "[" + robotObserve("h1", 3001) + "]", "hang")));
  });
  std::string held_ref;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (held_ref.empty() && std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(rig.dir() / "application_state", ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->path().filename() == "native_ref") held_ref = srt::ReadText(it->path());
    }
    if (held_ref.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(held_ref.empty()) << "the adapter never reached its hold";
  cancel.Cancel();
  runner.join();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(held->status);
  const std::string g4 = "lunari-web-run-" + std::string(48, '4');
  rig.svc->fileRunGrant(testing::CustomerFormRunGrant(g4, srt::kEnterprise, srt::kUser));
  auto fourth = host->Offer(
      base::Context::Background(),
      rig.Dispatch("run-4", robotRunArguments(g4, "[" +
                                                      robotObserve("c1", 3001,
                                                                   R"(,"delegation_ref":")" + held_ref +
                                                                       R"(","run_id":"run-3")") +
                                                      "]")));
  ASSERT_TRUE(fourth.has_value());
  ASSERT_TRUE(fourth->status) << fourth->status.error().text();
  const json::Array& fourth_answers = *fourth->result.result->FindArray("answers");
  ASSERT_EQ(fourth_answers.size(), 1u);
  EXPECT_EQ(robotAnswerCode(fourth_answers[0].AsObject()), "native_resource_authorization_expired")
      << robotText(fourth_answers[0]);
}

TEST(SoftwareRobotNativeCore, WorkflowNodeBindsItsRunGrantOnce) {
  SoftwareRobotCore core(kCoreToken);
  ASSERT_TRUE(core.ok());
  srt::SkillFixture skills;
  skills.AddSkill("software_robot_execute", "def run(**kw):\n    return {'ran_as_skill': True}\n");
  ASSERT_TRUE(testing::CompleteSkillAuthorizationCaches(skills.dir()));
  Config cfg = testing::SkillFixtureConfig(skills.dir());
  cfg.NativeCoreBaseURL = core.url();
  cfg.NativeCoreToken = kCoreToken;
  auto server = NewServer(cfg);
  auto profile = json::Decode<application::DeploymentProfile>(
      std::string(R"({"schema":"tessiva.application_deployment_profile.v1","profile_id":"p-robot-wf",)"
                  R"("application_id":"lunari_software_robot","enterprise_code":")") +
      srt::kEnterprise + R"(","instance_code":")" + srt::kInstance +
      R"(","execution_targets":[{"target_id":"host","kind":"local","enabled":true,"health_check":{}}],)"
      R"("providers":[{"provider_id":"prov-run","provider_type":"local_process","capability_codes":["robot.run"],)"
      R"("execution_target_ref":"host","adapter_ref":"skills/software_robot_execute","enabled":true,"config":{}}],)"
      R"("routing_policies":[{"capability_code":"robot.run","strategy":"fixed",)"
      R"("candidates":[{"provider_ref":"prov-run"}]}]})");
  ASSERT_TRUE(profile.has_value()) << profile.error().text();
  ASSERT_TRUE(server->capabilityStore().Save(*profile).has_value());
  auto svc = testing::SoftwareRobotServiceOf(*server);
  ASSERT_NE(svc, nullptr);
  ASSERT_TRUE(svc->definitions()
                  ->Install(testing::CustomerFormEnvelope(srt::kEnterprise, srt::kUser),
                            base::Timestamp::Now(base::RealClock()))
                  .has_value());
  const std::string grant = "lunari-web-run-" + std::string(48, 'a');
  svc->fileRunGrant(testing::CustomerFormRunGrant(grant, srt::kEnterprise, srt::kUser));

  auto node = [&](const std::string& id) {
    workflow::runtimev1::NodeExecutionRequest rq;
    rq.identity = {srt::kEnterprise, srt::kUser};
    rq.instance_id = "wfi_robot";
    rq.workflow_id = "wf.robot";
    rq.application_id = "lunari_software_robot";
    rq.application_version = "1.0.0";
    rq.workflow_content_hash = "sha256:wf";
    rq.desktop_instance_code = srt::kInstance;
    rq.attempt = 1;
    rq.node.id = id;
    rq.node.type = "capability";
    rq.node.config = srt::ParseObject(R"({"capability_ref":"robot.run"})");
    rq.input = robotObject(
        std::string(R"({"definition_ref":")") + kRobotRef +
        R"(","parameters":{"operation_id":"submit-customer","execution_grant_id":")" + grant +
        R"(","minimum_state_confidence":"0.9","native_window":1,"authorized_actions":{"x":true}}})");
    auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(90));
    return server->workflowV1()->nodeExecutor().Execute(ctx, std::move(rq));
  };

  // The node runs the robot on the granted window of the real core.
  auto ran = node("n1");
  ASSERT_FALSE(ran.error.has_value()) << ran.error->text();
  ASSERT_TRUE(ran.result.output.has_value());
  const std::string output = robotText(json::Value(*ran.result.output));
  EXPECT_EQ(output.find("ran_as_skill"), std::string::npos) << output;
  EXPECT_NE(output.find(R"("step_count":2)"), std::string::npos) << output;
  EXPECT_EQ(core.Control(R"({"cmd":"click","element":"nextButton"})").find(R"("ok":true)"), std::string::npos)
      << "the form was not submitted";

  // A second node with the same grant is refused before anything runs.
  auto refused = node("n2");
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.error->text(), "software_robot_run_grant_invalid");
  EXPECT_FALSE(refused.result.output.has_value());

  // The desktop's session invalidation drops every grant of the application.
  svc->fileRunGrant(
      testing::CustomerFormRunGrant("lunari-web-run-" + std::string(48, 'b'), srt::kEnterprise, srt::kUser));
  ASSERT_EQ(svc->grantCounts().run, 2u);
  auto invalidated = testing::PostInProcess(*server, "/orvanta/v1/runtime/session/invalidate", "{}");
  EXPECT_EQ(invalidated.status, 200) << invalidated.body;
  EXPECT_EQ(svc->grantCounts().run, 0u);
  server->Stop();
}

}  // namespace
}  // namespace veskcore::adapter
