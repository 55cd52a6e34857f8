#include <gtest/gtest.h>
#include <json/reader.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/testkit/fake_cloud.h"
#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/cloudhttp/connect_data.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/devices/host_data.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::cloudhttp {
namespace {

using base::testkit::Answer;
using base::testkit::FakeCloud;
using testing::BusSink;
using testing::CloudDir;
using testing::InstantClock;

constexpr const char* kMqttPassword = "MQTT-PASS-93xq";
constexpr const char* kAccessKey = "AK0123456789abcdefAK0123456789abcdefAK0123456789abcdefAK01234567";

std::string ConnectAnswer(const std::string& extra_data = "") {
  return std::string(R"({"code":100000,"msg":"ok","req_id":"r-1","data":{"api":"https://api.example/v2/",)") +
         R"("home_addr":"ABCDEFGHIJKLMN","request_key":"rk","home_id":"h1",)" + extra_data +
         R"("connect_server":{"connect_type":"mqtt","server_addr":"10.0.0.5","port":1883,"clientid":"cl-1",)" +
         R"("username":"u1","password":")" + kMqttPassword +
         R"(","keep_alive_interval":60,"topic":["vesk/core/inbox/123","vesk/core/inbox/","sys/gw/u1/x"]}}})";
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

class LoginFixture : public ::testing::Test {
 protected:
  void Start(int port, const std::string& more_utmq = "AccessKey=" + std::string(kAccessKey) + "\n") {
    dir_ = std::make_unique<CloudDir>("Serverport=" + std::to_string(port) + "\n" + more_utmq);
    devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
    self.SetInt("self", "Hosttype", 2);
    (void)self.SetText("self", "ChipID", "chip-1");
    (void)self.SetText("self", "CID", "cid-1");
    (void)self.SetText("self", "Mobile", "");
    (void)self.SetText("self", "AccountPWD", "acct-secret-pw");
    self.SetInt("self", "RunningState", 8);
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/httpclient.log", 1, 100000000);
    client_ = std::make_unique<HttpserverClient>(xmbs::kModuleIdHttpClient, xmbs::XMBS_CTstring("HTTPClient"),
                                                 log_.get(), clock_);
    xmbs::g_module_http_client = client_.get();
  }
  void TearDown() override {
    xmbs::g_module_http_client = nullptr;
    client_.reset();
    log_.reset();
    dir_.reset();
  }
  static std::vector<xmbs::XMBS_CTpdu> Settled(BusSink& sink) { return sink.Settled(); }
  static uint32_t Key(const xmbs::XMBS_CTpdu& p, uint32_t key) {
    uint32_t v = 0xFFFFFFFF;
    (void)p.GetUInt(key, &v);
    return v;
  }
  static std::string Text(const xmbs::XMBS_CTpdu& p, uint32_t key) {
    xmbs::XMBS_CTstring s;
    return p.GetString(key, &s) == 0 ? std::string(s.c_str()) : std::string("<none>");
  }
  static xmbs::XMBS_CTpdu BindPdu(const char* account, const char* req_id, uint32_t word) {
    xmbs::XMBS_CTpdu pdu;
    pdu.msgId = 0x2D0013;
    (void)pdu.SetString(0x5A0008, account);
    (void)pdu.SetString(0x5A000C, "chip-1");
    (void)pdu.SetString(0x5A004E, req_id);
    (void)pdu.SetUInt(0x5A006A, word);
    return pdu;
  }
  std::string LogText() const { return dir_->Read("log/httpclient.log"); }

  BusSink manager_{xmbs::kModuleIdManager};
  BusSink shell_{xmbs::kModuleIdSocket};
  BusSink engine_{xmbs::kModuleIdWorkflowEngine};
  InstantClock clock_;
  std::unique_ptr<CloudDir> dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<HttpserverClient> client_;
};

TEST_F(LoginFixture, ConnectDataIsStoredAndReported) {
  FakeCloud cloud;
  Start(cloud.port());
  cloud.On("POST", "/brivex/getServerConn", Answer::Json(200, ConnectAnswer()));
  xmbs::XMBS_CTpdu pdu;
  pdu.msgId = 0x2D0004;
  (void)client_->OnMessage(pdu);
  auto got = Settled(manager_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgId, 0x202D0004u);
  EXPECT_EQ(Key(got[0], 0x5A002B), 0u);
  CloudMqttConnectData d = CloudConnectSnapshot();
  EXPECT_EQ(d.server_addr, "10.0.0.5");
  EXPECT_EQ(d.port, 1883);
  EXPECT_EQ(d.client_id, "cl-1");
  EXPECT_EQ(d.password, kMqttPassword);
  EXPECT_EQ(d.keep_alive_s, 60);
  EXPECT_EQ(d.topics.size(), 3u);
  EXPECT_EQ(CloudApiBase(), "api.example/v2");
  EXPECT_EQ(devices::SmartHostData::Instance().devvar.GetInt("self", "GatewayDeviceID", 0), 123);
  EXPECT_EQ(devices::SmartHostData::Instance().address, "ABCDEFGHIJK");
  EXPECT_NE(dir_->Read("data/Hostserver.ini").find("address=ABCDEFGHIJK"), std::string::npos);
  Json::Value body = Parse(cloud.Requests("POST", "/brivex/getServerConn").at(0).body);
  EXPECT_EQ(body["chip_id"].asString(), "chip-1");
  EXPECT_EQ(body["channel_id"].asString(), "cid-1");
  EXPECT_EQ(body["app_id"].asInt(), 888);
  EXPECT_FALSE(body.isMember("support_https"));
  EXPECT_EQ(LogText().find(kMqttPassword), std::string::npos);
}

TEST_F(LoginFixture, ConnectAnswersAndTheirResultCodes) {
  FakeCloud cloud;
  Start(cloud.port());
  struct Case {
    std::string answer;
    uint32_t result;
  } cases[] = {
      {R"({"code":100108})", 2},
      {R"({"code":100200,"data":{"connect_server":{}}})", 3},
      {R"({"code":100000,"data":{"api":"x"}})", 4},
      {R"({"code":100000,"data":{},"note":"connect_server"})", 5},
      {"not json", 6},
      {std::string(1100, '[') + std::string(1100, ']'), 6},  // past the reader's own nesting limit
      {R"({"code":100000,"data":{"home_addr":"","connect_server":{"server_addr":"a"}}})", 8},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    cloud.On("POST", "/brivex/getServerConn", Answer::Json(200, c.answer));
    client_->Request_http_ServerInfo();
    auto got = Settled(manager_);
    ASSERT_EQ(got.size(), ++seen);
    EXPECT_EQ(Key(got.back(), 0x5A002B), c.result);
  }
}

TEST_F(LoginFixture, NonMqttConnectTypeKeepsCredentials) {
  FakeCloud cloud;
  Start(cloud.port());
  cloud.On("POST", "/brivex/getServerConn", Answer::Json(200, ConnectAnswer()));
  client_->Request_http_ServerInfo();
  cloud.On("POST", "/brivex/getServerConn",
           Answer::Json(
               200, R"({"code":100000,"data":{"api":"plain/","connect_server":)"
                    R"({"connect_type":"coap","server_addr":"10.9.9.9","port":5683,"clientid":"other"}}})"));
  client_->Request_http_ServerInfo();
  CloudMqttConnectData d = CloudConnectSnapshot();
  EXPECT_EQ(d.server_addr, "10.9.9.9");
  EXPECT_EQ(d.port, 5683);
  EXPECT_EQ(d.client_id, "cl-1");
  EXPECT_EQ(CloudApiBase(), "plain/");  // no scheme: the final slash stays
}

TEST_F(LoginFixture, RegistrationBodyAndHomeAddress) {
  FakeCloud cloud;
  Start(cloud.port());
  cloud.On("POST", "/brivex/getServerConn", Answer::Json(200, ConnectAnswer()));
  client_->Request_http_HostRegToCloud();
  auto got = Settled(manager_);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].msgId, 0x202D0016u);
  EXPECT_EQ(Key(got[0], 0x5A002B), 0u);
  EXPECT_EQ(Text(got[0], 0x5A0069), "ABCDEFGHIJK");
  Json::Value body = Parse(cloud.Requests("POST", "/brivex/getServerConn").at(0).body);
  EXPECT_EQ(body["support_https"].asString(), "1");
  EXPECT_FALSE(body.isMember("channel_id"));
}

TEST_F(LoginFixture, NewAccountLoginCleansDataAndHoldsLoginresp) {
  FakeCloud cloud;
  Start(cloud.port());
  std::ofstream("data/dev_list.json") << "{}";
  cloud.On("POST", "/brivex/dev/applogin", Answer::Json(200, ConnectAnswer()));
  auto pdu = BindPdu("13900000001", "r-1", (21u << 16) | 4u);
  (void)client_->OnMessage(pdu);
  EXPECT_FALSE(std::filesystem::exists("data/dev_list.json"));
  EXPECT_NE(dir_->Read("data/Hostserver.ini").find("dev_list_ver=0"), std::string::npos);
  EXPECT_TRUE(Settled(shell_).empty());  // held back until the data sync ends
  Json::Value resp = Parse(client_->TakeDeferredLoginResp());
  EXPECT_EQ(resp["cmd"].asString(), "loginresp");
  EXPECT_EQ(resp["code"].asInt(), 100000);
  EXPECT_EQ(resp["request_key"].asString(), "rk");
  EXPECT_FALSE(resp.isMember("data"));
  EXPECT_EQ(client_->TakeDeferredLoginResp(), "");
  Json::Value body = Parse(cloud.Requests("POST", "/brivex/dev/applogin").at(0).body);
  EXPECT_EQ(body["access_key"].asString(), kAccessKey);
  EXPECT_EQ(body["account"].asString(), "13900000001");
  EXPECT_EQ(body["session"].asString(), "chip-1");
  const std::string log = LogText();
  EXPECT_EQ(log.find(kAccessKey), std::string::npos);
  EXPECT_EQ(log.find("acct-secret-pw"), std::string::npos);
  EXPECT_EQ(log.find(kMqttPassword), std::string::npos);
}

TEST_F(LoginFixture, SameAccountAndFailedLoginAnswerTheShellAtOnce) {
  FakeCloud cloud;
  Start(cloud.port());
  std::ofstream("data/Hostserver.ini", std::ios::app) << "[IOT]\nmobile=ABC-Phone\n";
  cloud.On("POST", "/brivex/dev/applogin", Answer::Json(200, ConnectAnswer()));
  std::ofstream("data/dev_list.json") << "{}";
  auto same = BindPdu("abc-phone", "r-2", (21u << 16) | 4u);
  (void)client_->OnMessage(same);
  EXPECT_TRUE(std::filesystem::exists("data/dev_list.json"));  // same account: nothing cleaned
  auto frames = Settled(shell_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].msgId, kMsgSendSocketCmd);
  EXPECT_EQ(Key(frames[0], kKeyFrameType), 0x49u);
  EXPECT_EQ(Key(frames[0], kKeyConnection), (21u << 16) | 4u);
  EXPECT_EQ(Parse(Text(frames[0], kKeyPayload))["cmd"].asString(), "loginresp");
  auto sync = Settled(engine_);
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_EQ(Key(sync[0], kKeyConnection), (21u << 16) | 4u);
  client_->SendLoginSyncNotice();
  client_->SendLoginSyncNotice();  // sent once
  frames = Settled(shell_);
  ASSERT_EQ(frames.size(), 2u);
  Json::Value notice = Parse(Text(frames[1], kKeyPayload));
  EXPECT_EQ(notice["cmd"].asString(), "refreshdata");
  EXPECT_EQ(notice["reason"].asString(), "login_sync_complete");
  EXPECT_EQ(notice["req_id"].asString(), "r-2");

  cloud.On("POST", "/brivex/dev/applogin", Answer::Json(200, R"({"code":100001,"msg":"bad password"})"));
  auto failing = BindPdu("abc-phone", "r-3", (21u << 16) | 5u);
  (void)client_->OnMessage(failing);
  frames = Settled(shell_);
  ASSERT_EQ(frames.size(), 3u);
  Json::Value resp = Parse(Text(frames[2], kKeyPayload));
  EXPECT_EQ(resp["code"].asInt(), 100001);
  EXPECT_EQ(resp["msg"].asString(), "bad password");
  EXPECT_EQ(resp["req_id"].asString(), "r-3");
  EXPECT_EQ(Settled(engine_).size(), 1u);  // no second shell sync
}

TEST_F(LoginFixture, NoAccessKeyNoBindRequest) {
  FakeCloud cloud;
  Start(cloud.port(), "");
  ::unsetenv("TESSI_LEGACY_ACCESS_KEY");
  cloud.On("POST", "/console/bindscreen", Answer::Json(200, ConnectAnswer()));
  auto pdu = BindPdu("13900000001", "", 0);
  (void)client_->OnMessage(pdu);
  EXPECT_EQ(cloud.Count("POST", "/console/bindscreen"), 0u);
  EXPECT_NE(LogText().find("[Bind host] access key not configured"), std::string::npos);
  EXPECT_TRUE(Settled(shell_).empty()) << "a registration has no shell waiting";

  // A shell login is answered with a failed loginresp instead of waiting for nothing.
  auto login = BindPdu("13900000001", "r-7", (21u << 16) | 9u);
  (void)client_->OnMessage(login);
  EXPECT_EQ(cloud.Count("POST", "/brivex/dev/applogin"), 0u);
  auto frames = Settled(shell_);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(Key(frames[0], kKeyConnection), (21u << 16) | 9u);
  EXPECT_EQ(Key(frames[0], kKeyFrameType), 0x49u);
  Json::Value resp = Parse(Text(frames[0], kKeyPayload));
  EXPECT_EQ(resp["cmd"].asString(), "loginresp");
  EXPECT_EQ(resp["code"].asInt(), 100001);
  EXPECT_EQ(resp["msg"].asString(), "access key not configured");
  EXPECT_EQ(resp["req_id"].asString(), "r-7");
}

TEST_F(LoginFixture, BindConfirmationApprovalAndAnswer) {
  FakeCloud cloud;
  Start(cloud.port());
  cloud.On("POST", "/brivex/dev/appbindconfirm", Answer::Json(200, R"({"code":100000,"data":{"x":1}})"));
  struct Case {
    const char* approve;
    bool value;
  } cases[] = {{"No", false}, {"", false}, {"FALSE", false}, {"0", false}, {"yes", true}, {"1", true}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.approve);
    xmbs::XMBS_CTpdu pdu;
    pdu.msgId = 0x402D00C6;
    (void)pdu.SetString(0x5A0008, "acct");
    (void)pdu.SetString(0x5A0009, "confirm-pw-77");
    (void)pdu.SetString(0x5A004E, "rq-9");
    (void)pdu.SetString(0x5A0088, "key-5");
    (void)pdu.SetString(0x5A0089, c.approve);
    (void)pdu.SetUInt(0x5A006A, (8u << 16) | 2u);
    (void)client_->OnMessage(pdu);
    auto rq = cloud.Requests("POST", "/brivex/dev/appbindconfirm");
    ASSERT_EQ(rq.size(), ++n);
    EXPECT_EQ(Parse(rq.back().body)["approve"].asBool(), c.value);
  }
  auto frames = Settled(shell_);
  ASSERT_EQ(frames.size(), n);
  Json::Value resp = Parse(Text(frames.back(), kKeyPayload));
  EXPECT_EQ(resp["cmd"].asString(), "bind_confirm_resp");
  EXPECT_EQ(resp["request_key"].asString(), "key-5");
  EXPECT_EQ(resp["req_id"].asString(), "rq-9");
  EXPECT_FALSE(resp.isMember("data"));
  EXPECT_EQ(LogText().find("confirm-pw-77"), std::string::npos);
}

TEST_F(LoginFixture, RetryTimerAsksAgainOnlyInRunningStatesThatWantIt) {
  FakeCloud cloud;
  Start(cloud.port());
  cloud.On("POST", "/brivex/getServerConn", Answer::Json(200, R"({"code":100108})"));
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  struct Case {
    int state;
    bool asks;
  } cases[] = {{2, false}, {3, false}, {6, false}, {10, false}, {0, true}, {8, true}, {14, true}};
  size_t asked = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    self.SetInt("self", "RunningState", c.state);
    client_->OnTimer(kTimerServerInfoRetry, 0);
    client_->OnTimer(kTimerServerInfoRetry + 1, 0);  // other ids do nothing
    asked += c.asks;
    EXPECT_EQ(cloud.Count("POST", "/brivex/getServerConn"), asked);
  }
  self.SetInt("self", "Hosttype", 4);
  xmbs::XMBS_CTpdu pdu;
  pdu.msgId = 0x2D0004;
  (void)client_->OnMessage(pdu);
  EXPECT_EQ(cloud.Count("POST", "/brivex/getServerConn"), asked);
  self.SetInt("self", "Hosttype", 2);
}

TEST_F(LoginFixture, AFailedHostInformationRequestArmsARetryThatTheStopDrops) {
  testing::RefusedPort refused;
  Start(refused.port());
  devices::SmartHostData::Instance().devvar.SetInt("self", "RunningState", 8);
  client_->Request_http_ServerInfo();
  EXPECT_NE(LogText().find("Request_http_ServerInfo ERROR"), std::string::npos);
  // The retry is 30 s away; neither the plain Stop start-up calls nor destroying the
  // client may wait for it (the test would take 30 s on a stop that drains timers).
  client_->Stop();
  EXPECT_FALSE(client_->IsRunning());
  xmbs::g_module_http_client = nullptr;
  client_.reset();
  EXPECT_EQ(LogText().find("Request_http_ServerInfo ERROR"), LogText().rfind("Request_http_ServerInfo ERROR"))
      << "the dropped retry never ran";
}

}  // namespace
}  // namespace legacy::cloudhttp
