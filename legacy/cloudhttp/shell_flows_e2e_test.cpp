// The real runtime program between the python3 shell client and the python3 fake device
// cloud: logins, a bind confirmation and a headless provisioning go from the shell
// channel through the HTTP client to the cloud, and their answers come back as frames.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/process.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/cloudhttp/runtime_process_testing.h"

namespace legacy::cloudhttp::shell_flows_test {
namespace {

using namespace std::chrono_literals;
using testing::PyCloud;
using testing::ReadFile;

constexpr const char* kAccountPassword = "pw-e2e-never-logged";
constexpr const char* kMqttPassword = "E2E-MQTT-PW-5501";
constexpr const char* kAccessKey = "E2E-ACCESS-KEY-0123456789abcdef";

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

class ShellCloudRuntime : public testing::RuntimeProcessTest {
 protected:
  ShellCloudRuntime() : RuntimeProcessTest("shell_cloud", kAccessKey, 180s) {}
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
    // Point the default settings at the fake.
    ASSERT_NO_FATAL_FAILURE(WriteDefaultSettings());
    ASSERT_NO_FATAL_FAILURE(
        EditSettings({{"Serverport=80\n", "Serverport=" + std::to_string(cloud_->port()) + "\n"}}));
    ASSERT_NO_FATAL_FAILURE(StartRuntime());
  }

  std::optional<PyCloud> cloud_;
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

  StopRuntime();
  ExpectNoSecretInLogs({kAccountPassword, kMqttPassword, kAccessKey, "confirm-pw", "wifi-pw"});
}

}  // namespace
}  // namespace legacy::cloudhttp::shell_flows_test
