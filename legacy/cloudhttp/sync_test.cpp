// The data-version sync against the python3 fake cloud: the request, the versions the
// cloud names, the serial pull and the release of a held-back loginresp.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <memory>
#include <string>

#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/devices/host_data.h"
#include "legacy/platform/profile.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::cloudhttp::sync_test {
namespace {

using testing::BusSink;
using testing::CloudDir;
using testing::InstantClock;
using testing::PyCloud;

constexpr const char* kConnect =
    R"({"code":100000,"msg":"ok","data":{"api":"http://api.local/","home_addr":"H1","request_key":"rk",)"
    R"("connect_server":{"connect_type":"mqtt","server_addr":"127.0.0.1","port":1,"clientid":"c",)"
    R"("username":"u","password":"p-sync-9","keep_alive_interval":60,"topic":["sys/gw/u/a"]}}})";

class DataVersionSync : public ::testing::Test {
 protected:
  void Start(const std::string& sync_answer) {
    cloud_ =
        std::make_unique<PyCloud>(R"({"paths":{"/brivex/sync/check":)" + sync_answer +
                                  R"(,"/brivex/dev/applogin":{"status":200,"body":)" + kConnect +
                                  R"(}},"default":{"status":200,"body":{"code":100000,"data":{"x":1}}}})");
    ASSERT_NE(cloud_->port(), 0) << cloud_->script_error();
    dir_ = std::make_unique<CloudDir>("Serverport=" + std::to_string(cloud_->port()) +
                                      "\nAccessKey=sync-access-key-1\n[SYNC_VERSION]\nscene_ver=2\n");
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    saved_sid_ = host.sid;
    host.sid = "SYNC-SID-0123456789";
    host.devvar.SetInt("self", "Hosttype", 2);
    (void)host.devvar.SetText("self", "ChipID", "chip-s");
    // No shell from an earlier login: pulled data would ask it for a reload.
    host.devvar.SetInt("self", "AssistantSocketPID", -1);
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/httpclient.log", 1, 100000000);
    client_ = std::make_unique<HttpserverClient>(xmbs::kModuleIdHttpClient, xmbs::XMBS_CTstring("HTTPClient"),
                                                 log_.get(), clock_);
    xmbs::g_module_http_client = client_.get();
  }
  void TearDown() override {
    xmbs::g_module_http_client = nullptr;
    client_.reset();
    log_.reset();
    devices::SmartHostData::Instance().sid = saved_sid_;
    dir_.reset();
    cloud_.reset();
  }
  std::string Version(const char* key) const {
    char buf[64];
    platform::GetPrivateProfileString("SYNC_VERSION", key, "<none>", buf, sizeof buf,
                                      "./data/Hostserver.ini");
    return buf;
  }
  std::vector<std::string> PulledPaths() const {
    std::vector<std::string> out;
    for (const auto& r : cloud_->Requests())
      if (r.path != "/brivex/sync/check" && r.path != "/brivex/dev/applogin") out.push_back(r.path);
    return out;
  }
  std::string LogText() const { return dir_->Read("log/httpclient.log"); }

  BusSink manager_{xmbs::kModuleIdManager};
  BusSink shell_{xmbs::kModuleIdSocket};
  BusSink engine_{xmbs::kModuleIdWorkflowEngine};
  InstantClock clock_;
  std::unique_ptr<PyCloud> cloud_;
  std::unique_ptr<CloudDir> dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<HttpserverClient> client_;
  std::string saved_sid_;
};

TEST_F(DataVersionSync, TheRequestIsAnArrayOfOneObjectWithEveryLocalVersion) {
  Start(R"({"status":200,"body":{"code":100000,"data":{}}})");
  client_->CheckDataVersion();
  const auto rq = cloud_->Requests();
  ASSERT_EQ(rq.size(), 1u);
  const std::string body = rq[0].raw.substr(rq[0].raw.find("\r\n\r\n") + 4);
  ASSERT_FALSE(body.empty());
  EXPECT_EQ(body.back(), '\n');
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(body, v));
  ASSERT_TRUE(v.isArray());
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["sid"].asString(), "SYNC-SID-0123456789");
  EXPECT_EQ(v[0]["enterprise_code"].asString(), "demo-enterprise");
  EXPECT_EQ(v[0]["gateway_id"].asString(), "desktop-demo-001");
  EXPECT_EQ(v[0]["user_id"].asString(), "demo-enterprise:demo");
  EXPECT_EQ(v[0]["home_id"].asString(), "demo-enterprise:demo");
  const Json::Value& local = v[0]["local_versions"];
  EXPECT_EQ(local.size(), 13u);
  EXPECT_EQ(local["scene_ver"].asInt(), 2);
  EXPECT_EQ(local["homeprofile_ver"].asInt(), 0);
  EXPECT_EQ(local["home_profile_ver"].asInt(), 0);
  EXPECT_TRUE(PulledPaths().empty());
  EXPECT_NE(LogText().find("[CheckDataVersion] serial pull end"), std::string::npos);
  EXPECT_EQ(LogText().find("SYNC-SID-0123456789"), std::string::npos);
}

TEST_F(DataVersionSync, OnlyTheVersionsTheCloudNamesAreStoredAndPulledInOrder) {
  Start(R"({"status":200,"body":{"code":100000,"data":"not an object","cloud_versions":{
      "scene_ver":2,"home_profile_ver":"17","ir433_ver":17.5,"event_ver":true,"relation_ver":null,
      "automation_rule_ver":-3,"workflow_catalog_ver":4294967301,"dev_list_ver":9}}})");
  client_->CheckDataVersion();
  // Equal versions are pulled too; the device list first, the catalogue last.
  EXPECT_EQ(PulledPaths(),
            (std::vector<std::string>{"/brivex/homeinfo/qryDev", "/brivex/homeinfo/qryHomeDeviceConfig_new",
                                      "/brivex/scene/qry", "/api/v1/vesk/workflow/catalog"}));
  EXPECT_EQ(Version("dev_list_ver"), "9");
  EXPECT_EQ(Version("scene_ver"), "2");
  EXPECT_EQ(Version("homeprofile_ver"), "17");
  EXPECT_EQ(Version("home_profile_ver"), "17");
  EXPECT_EQ(Version("workflow_catalog_ver"), "5") << "the low 32 bits";
  for (const char* skipped : {"ir433_ver", "event_ver", "relation_ver", "automation_rule_ver", "devvar_ts"})
    EXPECT_EQ(Version(skipped), "<none>") << skipped;
  const std::string log = LogText();
  EXPECT_NE(log.find("[CheckDataVersion] key=ir433_ver type invalid, default=-1"), std::string::npos);
  EXPECT_NE(log.find("[CheckDataVersion] key automation_rule_ver missing in cloud response, skip"),
            std::string::npos);
  EXPECT_NE(log.find("[CheckDataVersion] key=scene_ver local=2 cloud=2 action=pull"), std::string::npos);
}

TEST_F(DataVersionSync, AnswersThatEndTheSyncBeforeAnyPull) {
  const std::string deep =
      R"({"status":200,"body":")" + std::string(1100, '[') + std::string(1100, ']') + "\"}";
  struct Case {
    const char* answer;
    const char* line;
  } cases[] = {
      {R"({"status":200,"body":{"code":"100000","data":{"scene_ver":1}}})",
       "[CheckDataVersion] code invalid"},
      {R"({"status":200,"body":{"code":100000}})", "[CheckDataVersion] data/cloud_versions missing"},
      {R"({"status":200,"body":"[1,2]"})", "[CheckDataVersion] exception while parsing response"},
      {R"({"status":200,"body":"{not json"})", "[CheckDataVersion] parse fail"},
      {deep.c_str(), "[CheckDataVersion] parse fail"},  // past the reader's own nesting limit
      {R"({"status":200,"body":""})", "[CheckDataVersion] empty response"},
  };
  Start(cases[0].answer);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    cloud_->SetScript(std::string(R"({"paths":{"/brivex/sync/check":)") + c.answer + "}}");
    client_->CheckDataVersion();
    EXPECT_NE(LogText().find(c.line), std::string::npos);
  }
  EXPECT_TRUE(PulledPaths().empty());
  EXPECT_EQ(Version("scene_ver"), "2");
  EXPECT_EQ(cloud_->Count("/brivex/sync/check"), std::size(cases))
      << "an answer of status 200 is not retried";
}

TEST_F(DataVersionSync, AHeldBackLoginrespGoesOutAfterTheSerialPullThenTheEngineRebinds) {
  Start(R"({"status":200,"body":{"code":100000,"data":{"scene_ver":5}}})");
  xmbs::XMBS_CTpdu login;
  login.msgId = 0x2D0013;
  (void)login.SetString(0x5A0008, "13700000007");
  (void)login.SetString(0x5A004E, "L9");
  (void)login.SetUInt(0x5A006A, (31u << 16) | 2u);
  (void)client_->OnMessage(login);
  ASSERT_TRUE(shell_.Got().empty());
  xmbs::XMBS_CTpdu sync;
  sync.msgId = 0x402D00C1;
  (void)client_->OnMessage(sync);
  const std::string log = LogText();
  const size_t end = log.find("[CheckDataVersion] serial pull end");
  const size_t sent = log.find("[LOGIN_FLOW] send deferred shell loginresp=");
  ASSERT_NE(end, std::string::npos);
  ASSERT_NE(sent, std::string::npos);
  EXPECT_LT(end, sent);
  ASSERT_TRUE(shell_.WaitFor(1));
  ASSERT_TRUE(engine_.WaitFor(1));
  const auto frames = shell_.Got();
  ASSERT_EQ(frames.size(), 1u) << "no refreshdata notice after a held-back loginresp";
  uint32_t word = 0, type = 0;
  (void)frames[0].GetUInt(kKeyConnection, &word);
  (void)frames[0].GetUInt(kKeyFrameType, &type);
  EXPECT_EQ(word, (31u << 16) | 2u);
  EXPECT_EQ(type, 0x49u);
  xmbs::XMBS_CTstring text;
  ASSERT_EQ(frames[0].GetString(kKeyPayload, &text), 0);
  EXPECT_NE(std::string(text.c_str()).find("\"req_id\":\"L9\""), std::string::npos);
  EXPECT_EQ(engine_.Got()[0].msgId, 0x402D00CFu);
  EXPECT_EQ(client_->TakeDeferredLoginResp(), "");
  EXPECT_EQ(LogText().find("p-sync-9"), std::string::npos);
}

TEST(DataVersionValues, ReadVersionValue) {
  Json::Value v;
  ASSERT_TRUE(Json::Reader().parse(
      R"({"i":17,"s":"17","t":"12ab","n":"x","big":4294967301,"neg":-3,"r":17.5,"b":true,"z":null,"o":{}})",
      v));
  struct Case {
    const char* key;
    int32_t want;
  } cases[] = {{"i", 17}, {"s", 17}, {"t", 12}, {"n", 0},  {"big", 5},  {"neg", -3},
               {"r", -1}, {"b", -1}, {"z", -1}, {"o", -1}, {"none", -1}};
  for (const Case& c : cases) EXPECT_EQ(ReadVersionValue(v, c.key, -1, nullptr), c.want) << c.key;
  EXPECT_EQ(ReadVersionValue(Json::Value("text"), "i", 7, nullptr), 7);
}

}  // namespace
}  // namespace legacy::cloudhttp::sync_test
