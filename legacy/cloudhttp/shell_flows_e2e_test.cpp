// The real runtime program between the python3 shell client and the python3 fake device
// cloud: logins, a bind confirmation and a headless provisioning go from the shell
// channel through the HTTP client to the cloud, and their answers come back as frames.
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/cloudhttp/py_cloud.h"

namespace legacy::cloudhttp::shell_flows_test {
namespace {

using namespace std::chrono_literals;
using testing::PyCloud;

const std::string kBin = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
constexpr const char* kAccountPassword = "pw-e2e-never-logged";
constexpr const char* kMqttPassword = "E2E-MQTT-PW-5501";
constexpr const char* kAccessKey = "E2E-ACCESS-KEY-0123456789abcdef";

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string LoginAnswer(int code, const char* msg) {
  if (code != 100000)
    return std::string(R"({"status":200,"body":{"code":)") + std::to_string(code) + R"(,"msg":")" + msg +
           R"("}})";
  return std::string(R"({"status":200,"body":{"code":100000,"msg":")") + msg +
         R"(","data":{"api":"http://api.local/","home_addr":"HX1","home_id":"h-1","chip_id":"c-1",)"
         R"("connect_server":{"connect_type":"mqtt","server_addr":"127.0.0.1","port":1,"clientid":"c1",)"
         R"("username":"u1","password":")" +
         kMqttPassword + R"(","keep_alive_interval":60,"topic":["sys/gw/u1/a"]}}}})";
}

class ShellCloudRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    // The four logins in the order the test sends them: a new account, the same account,
    // a refused one, the headless provisioning's. The runtime's default settings put the
    // cloud's paths under BasePath /tessiva/cloud.
    cloud_.emplace(
        std::string(R"({"paths":{"/tessiva/cloud/brivex/dev/applogin":[)") + LoginAnswer(100000, "new") +
        "," + LoginAnswer(100000, "same") + "," + LoginAnswer(100001, "bad password") + "," +
        LoginAnswer(100000, "headless") +
        R"(],"/tessiva/cloud/brivex/dev/appbindconfirm":{"status":200,"body":{"code":100000,"req_id":"B1",)"
        R"("data":{"request_key":"rk-1","status":"approved"}}},)"
        R"("/tessiva/cloud/api/v1/vesk/intent":{"status":200,"body":{"code":200,"msg":"ok","data":{"reply":"hello"}}},)"
        R"("/tessiva/cloud/brivex/sync/check":{"status":200,"body":{"code":100000,"data":{"scene_ver":3}}},)"
        R"("/tessiva/cloud/api/v1/vesk/workflow/catalog":{"status":200,"body":{"code":200,"items":[)"
        R"({"workflow_id":"wf-e2e","job_id":"j"}]}},)"
        R"("/tessiva/cloud/api/v1/vesk/workflow/detail":{"status":200,"body":{"code":200,)"
        R"("reference":{"workflow_id":"wf-e2e"},"definition":{"steps":[]}}},)"
        R"("/tessiva/cloud/api/v1/skills/workspace":{"status":200,"body":{"code":200,"skills":[)"
        R"({"skill_code":"e2e_skill","script_content":"print(1)\n"}]}},)"
        R"("/tessiva/cloud/api/v1/skills/store":{"status":200,"body":{"code":200,"skills":[]}},)"
        R"("/tessiva/cloud/api/v1/vesk/skills/acquire":{"status":200,"body":{"code":200,"data":{"ok":1}}}},)"
        R"("default":{"status":200,"body":{"code":100001,"msg":"not here"}}})");
    ASSERT_NE(cloud_->port(), 0) << "python3 fake cloud did not start " << cloud_->script_error();
    // A first short run writes the default settings; then point them at the fake.
    base::ProcessOptions first = Options({});
    auto r = base::RunProcess(first, base::Context::WithTimeout(base::Context::Background(), 30s));
    ASSERT_TRUE(r.has_value());
    const auto ini = dir_.path() / "data" / "Hostserver.ini";
    std::string text = ReadFile(ini);
    ASSERT_NE(text.find("Serverport=80\n"), std::string::npos);
    text.replace(text.find("Serverport=80\n"), 14, "Serverport=" + std::to_string(cloud_->port()) + "\n");
    std::ofstream(ini, std::ios::trunc) << text;

    port_ = base::testkit::FreePort();
    ASSERT_NE(port_, 0);
    base::ProcessOptions o = Options({"--stay"});
    out_ = std::fopen(dir_.File("stdout.txt").c_str(), "w");
    o.stdout_fd = ::fileno(out_);
    o.stderr_fd = ::fileno(out_);
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p.has_value());
    runtime_.emplace(std::move(*p));
    ASSERT_TRUE(WaitForLog("socketclient.log", "listening on", 60s));
  }
  void TearDown() override {
    if (runtime_) {
      runtime_->SignalGroup(SIGTERM);
      (void)runtime_->Wait(base::Context::WithTimeout(base::Context::Background(), 60s));
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  base::ProcessOptions Options(std::vector<std::string> args) {
    base::ProcessOptions o;
    o.program = kBin;
    o.args = std::move(args);
    auto env = base::EnvironmentWithout(base::CurrentEnvironment(),
                                        {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE",
                                         "TESSI_DESKTOP_USER_ID", "TESSI_DESKTOP_SYNC_OWNER"});
    env = base::EnvironmentWith(env, "TESSI_LEGACY_ACCESS_KEY", kAccessKey);
    o.env = base::EnvironmentWith(env, "TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:" + std::to_string(port_));
    o.dir = dir_.path().string();
    return o;
  }
  std::string Log(const char* name) { return ReadFile(dir_.path() / "log" / name); }
  bool WaitForLog(const char* name, const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);  // polling a file, bounded above
    }
    return false;
  }
  base::ProcessResult RunClient(const std::string& script) {
    const std::string path = dir_.File("script.json");
    std::ofstream(path, std::ios::trunc) << script;
    base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/shell/testdata/shell_client.py", "127.0.0.1",
              std::to_string(port_), path};
    auto r = base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), 180s));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }

  base::testkit::TempDir dir_{"shell_cloud"};
  std::optional<PyCloud> cloud_;
  uint16_t port_ = 0;
  std::FILE* out_ = nullptr;
  std::optional<base::Process> runtime_;
};

TEST_F(ShellCloudRuntime, LoginsBindConfirmationAndHeadlessProvisioningReachTheCloudAndAnswer) {
  // A new account: the local data are cleaned and the loginresp waits for the data sync
  // the manager starts once the connect data are in.
  std::filesystem::create_directories(dir_.path() / "data");
  std::ofstream(dir_.path() / "data" / "sceneinfo.json") << R"({"old":1})";
  base::ProcessResult r = RunClient(std::string(R"({"steps":[
    {"type":73,"body":{"account":"13800000001","password":")") +
                                    kAccountPassword + R"(","request_id":"L1"}},
    {"expect_type":73,"expect":"\"req_id\":\"L1\"","timeout":120}]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data << Log("httpclient.log") << cloud_->Errors();
  const std::string http_log = Log("httpclient.log");
  const size_t deferred = http_log.find("[LOGIN_FLOW] defer shell loginresp");
  const size_t pulled = http_log.find("[CheckDataVersion] serial pull end");
  const size_t sent = http_log.find("[LOGIN_FLOW] send deferred shell loginresp");
  ASSERT_NE(deferred, std::string::npos) << http_log;
  ASSERT_NE(sent, std::string::npos) << http_log;
  EXPECT_LT(deferred, pulled);
  EXPECT_LT(pulled, sent);
  EXPECT_NE(http_log.find("Home_addr = [HX1]"), std::string::npos);
  EXPECT_NE(ReadFile(dir_.path() / "data" / "Hostserver.ini").find("scene_ver=3"), std::string::npos);

  // The same account answers at once; a refused login answers with the cloud's code.
  r = RunClient(R"({"steps":[
    {"type":73,"body":{"account":"13800000001","password":"x","request_id":"L2"}},
    {"expect_type":73,"expect":"\"req_id\":\"L2\"","timeout":60},
    {"type":73,"body":{"account":"13800000001","password":"x","request_id":"L3"}},
    {"expect_type":73,"expect":"\"msg\":\"bad password\"","timeout":60},
    {"type":128,"body":{"cmd":"bind_confirm","account":"13800000001","password":"confirm-pw","request_id":"B1",
                        "request_key":"rk-1","approve":"1"}},
    {"expect":"\"cmd\":\"bind_confirm_resp\"","timeout":60}
  ]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_NE(r.stdout_data.find("\"code\":100000"), std::string::npos) << r.stdout_data;
  EXPECT_NE(r.stdout_data.find("\"request_key\":\"rk-1\""), std::string::npos) << r.stdout_data;

  // The skill and workflow refreshes and a skill acquisition run the client's requests on
  // the connection's thread and answer once the files are written.
  r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"refresh_workflows"},"expect":"refresh_workflows_result"},
    {"type":128,"body":{"cmd":"sync_skills"},"expect":"sync_skills_result"},
    {"type":128,"body":{"cmd":"acquire_skill","skill_code":"e2e_skill"},"expect":"\"ok\":1"},
    {"type":128,"body":{"cmd":"assistant_chat","request_id":"A1","content":"hi"},"expect_type":95,
     "expect":"\"reply\":\"hello\"","timeout":60}
  ]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "workflow" / "definitions" / "wf-e2e.json"));
  EXPECT_EQ(ReadFile(dir_.path() / "skills" / "e2e_skill.py"), "print(1)\n");
  EXPECT_NE(ReadFile(dir_.path() / "data" / "skill_store.json").find("\"skills\""), std::string::npos);
  EXPECT_EQ(cloud_->Count("/tessiva/cloud/api/v1/skills/workspace"), 2u)
      << "sync_skills, then the acquisition";
  for (const auto& rq : cloud_->Requests())
    if (rq.path == "/tessiva/cloud/api/v1/vesk/skills/acquire") {
      EXPECT_NE(rq.raw.find("\"skill_code\":\"e2e_skill\""), std::string::npos);
      EXPECT_EQ(rq.raw.find("\"cmd\""), std::string::npos);
      EXPECT_EQ(rq.raw.find("X-Session-Id"), std::string::npos);
    }

  // Headless provisioning: accepted once the router is configured, then the bind's
  // progress frames (0x57) to the same connection.
  r = RunClient(R"({"steps":[
    {"type":87,"body":{"target_ssid":"HomeNet","target_password":"wifi-pw","request_id":"H1",
                       "account":"13800000001","session_id":"S-H1"},"expect":"\"accepted\"","timeout":90},
    {"expect_type":87,"expect":"\"stage\":\"binding_cloud\"","timeout":60},
    {"expect_type":87,"expect":"\"stage\":\"success\"","timeout":60}
  ]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;

  const auto requests = cloud_->Requests();
  size_t logins = 0;
  for (const auto& rq : requests) {
    if (rq.path != "/tessiva/cloud/brivex/dev/applogin") continue;
    ++logins;
    EXPECT_NE(rq.raw.find(std::string("\"access_key\":\"") + kAccessKey + "\""), std::string::npos);
  }
  EXPECT_EQ(logins, 4u);
  EXPECT_EQ(cloud_->Count("/tessiva/cloud/brivex/dev/appbindconfirm"), 1u);
  EXPECT_EQ(ReadFile(dir_.path() / "data" / "sceneinfo.json").find("\"old\""), std::string::npos)
      << "the new account's login cleaned the old data";

  runtime_->SignalGroup(SIGTERM);
  (void)runtime_->Wait(base::Context::WithTimeout(base::Context::Background(), 60s));
  runtime_.reset();
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir_.path() / "log")) {
    if (!e.is_regular_file()) continue;
    SCOPED_TRACE(e.path().string());
    const std::string text = ReadFile(e.path());
    for (const char* secret : {kAccountPassword, kMqttPassword, kAccessKey, "confirm-pw", "wifi-pw"})
      EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace legacy::cloudhttp::shell_flows_test
