#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/testkit/fake_cloud.h"
#include "legacy/cloudhttp/cloud_test_support.h"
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
using testing::RefusedPort;

constexpr const char* kSid = "SECRETSID-4711-abcdef";

// A client on the fake cloud with the manager, the shell channel and the MQTT session
// standing in as recording bus modules.
class PullFixture : public ::testing::Test {
 protected:
  void SetUpFor(int port) {
    dir_ = std::make_unique<CloudDir>("Serverport=" + std::to_string(port) + "\n");
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    saved_sid_ = host.sid;
    host.sid = kSid;
    host.mobile = "13800000000";
    host.home_id = "home-9";
    host.devvar.SetInt("self", "Hosttype", 2);
    host.devvar.SetInt("self", "AssistantSocketPID", 7);
    host.devvar.SetInt("self", "AssistantSocketCID", 3);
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
  }
  // Everything posted to sink before this call has been recorded when it returns.
  static std::vector<xmbs::XMBS_CTpdu> Settled(BusSink& sink) { return sink.Settled(); }
  static uint32_t Key(const xmbs::XMBS_CTpdu& p, uint32_t key) {
    uint32_t v = 0xFFFFFFFF;
    (void)p.GetUInt(key, &v);
    return v;
  }
  std::string LogText() const { return dir_->Read("log/httpclient.log"); }

  BusSink manager_{xmbs::kModuleIdManager};
  BusSink shell_{xmbs::kModuleIdSocket};
  BusSink mqtt_{xmbs::kModuleIdMqttClient};
  InstantClock clock_;
  std::unique_ptr<CloudDir> dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<HttpserverClient> client_;
  std::string saved_sid_;
};

TEST_F(PullFixture, DeviceListAnswersDecideFileAndResult) {
  FakeCloud cloud;
  SetUpFor(cloud.port());
  ASSERT_TRUE(manager_.joined() && shell_.joined() && mqtt_.joined());
  // Nested past the strict reader's limit, where it throws: not one document.
  const std::string deep =
      R"({"code":100000,"data":{"dev_list":)" + std::string(1001, '[') + std::string(1001, ']') + "}}";
  struct Case {
    const char* answer;
    uint32_t result;
    const char* file;  // dev_list.json afterwards
  } cases[] = {
      {R"({"code":100000,"data":{"dev_list":[]}})", kPullWritten, R"({"dev_list":[]})"},
      {R"({"code":100000,"data":{"list":[]}})", kPullNotDevList, "old"},
      {R"({"code":100000,"data":null,"note":"dev_list"})", kPullWritten, "null"},
      {R"({"code":"100000","data":{"dev_list":[]}})", kPullBadCode, "old"},
      {R"({"code":100000})", kPullBadCode, "old"},
      {R"([1,2])", kPullUnreadable, "old"},
      {R"({"data":{"dev_list":[]}})", kPullUnreadable, "old"},
      {"", kPullNotJson, "old"},
      {R"({"code":100000,"data":{"dev_list":[]}} x)", kPullNotJson, "old"},
      {deep.c_str(), kPullNotJson, "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::ofstream("data/dev_list.json") << "old";
    size_t before = Settled(manager_).size();
    cloud.On("POST", "/brivex/homeinfo/qryDev", Answer::Json(200, c.answer));
    client_->Pull_DevList();
    auto got = Settled(manager_);
    ASSERT_EQ(got.size(), before + 1);  // an answer of status 200 ends the pull
    EXPECT_EQ(got.back().msgId, 0x202D0008u);
    EXPECT_EQ(Key(got.back(), kKeyPullResult), c.result);
    EXPECT_EQ(Key(got.back(), kKeyPullDone), c.result == kPullWritten ? 1u : 0xFFFFFFFFu);
    EXPECT_EQ(dir_->Read("data/dev_list.json"), c.file);
  }
  // Each written list asked the shell for a device reload, one second before the result.
  auto frames = Settled(shell_);
  ASSERT_EQ(frames.size(), 2u);
  xmbs::XMBS_CTstring text;
  ASSERT_EQ(frames[0].GetString(kKeyPayload, &text), 0);
  EXPECT_STREQ(text.c_str(),
               R"({"action":"refresh","cmd":"0x82","data":{},"scope":"all","target":"device"})");
  EXPECT_EQ(Key(frames[0], kKeyFrameType), 0x82u);
  EXPECT_EQ(Key(frames[0], kKeyConnection), (7u << 16) | 3u);
  const std::vector<int64_t> sleeps = clock_.Sleeps();
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1000), 2);
  // The request carried the host's session; the log never shows it.
  auto rq = cloud.Requests("POST", "/brivex/homeinfo/qryDev");
  ASSERT_FALSE(rq.empty());
  EXPECT_EQ(rq[0].body,
            std::string(R"({"home_id":"home-9","mobile":"13800000000","sid":")") + kSid + "\"}\n");
  EXPECT_EQ(LogText().find(kSid), std::string::npos);
}

TEST_F(PullFixture, ExpiredSessionAsksTheMqttSessionOnceAndStops) {
  FakeCloud cloud;
  SetUpFor(cloud.port());
  cloud.On("POST", "/brivex/scene/qry", Answer::Json(200, R"({"code":100006})"));
  client_->Pull_SceneInfo();
  client_->Pull_SceneInfo();  // within the 5 s cooldown: no second reconnect
  // Both results first: the second pull's may reach the manager after a marker posted now.
  ASSERT_TRUE(manager_.WaitFor(2));
  auto got = Settled(manager_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Key(got[0], kKeyPullResult), kPullBadCode);
  EXPECT_EQ(cloud.Count("POST", "/brivex/scene/qry"), 2u);
  ASSERT_TRUE(mqtt_.WaitFor(1));
  auto mq = Settled(mqtt_);
  ASSERT_EQ(mq.size(), 1u);
  EXPECT_EQ(mq[0].msgId, kMsgSimpleMqttReconnect);
  EXPECT_EQ(devices::SmartHostData::Instance().devvar.GetInt("self", "ForceMQTTLoginGet", 0), 1);
}

TEST_F(PullFixture, FailedStatusesReachTheWriterThenTheAttemptsRunOut) {
  FakeCloud cloud;
  SetUpFor(cloud.port());
  cloud.On("POST", "/brivex/event/v2/qry", Answer::Json(500, "{}"));
  client_->EventInfo();
  auto got = Settled(manager_);
  ASSERT_EQ(got.size(), 6u);  // five empty answers, then the attempts ran out
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(Key(got[i], kKeyPullResult), kPullNotJson);
  EXPECT_EQ(Key(got[5], kKeyPullResult), kPullNoAnswer);
  EXPECT_EQ(cloud.Count("POST", "/brivex/event/v2/qry"), 5u);
  EXPECT_EQ(clock_.Sleeps(), std::vector<int64_t>(5, 5000));
}

TEST_F(PullFixture, AttemptsAndWaitsPerPullWithoutAnAnswer) {
  RefusedPort refused;
  SetUpFor(refused.port());
  client_->VRNQGroup();
  client_->VRNQAeInfo();
  client_->AutomationRuleInfo();  // reports nothing to the manager
  auto got = Settled(manager_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].msgId, 0x202D003Eu);
  EXPECT_EQ(got[1].msgId, 0x202D003Du);
  for (auto& m : got) EXPECT_EQ(Key(m, kKeyPullResult), kPullNoAnswer);
  // VRNQGroup waits not at all, VRNQAeInfo once, the rule pull after each of its five.
  EXPECT_EQ(clock_.Sleeps(), std::vector<int64_t>(6, 5000));
  std::string log = LogText();
  EXPECT_NE(log.find("[VRNQGroup]:error,errorcode=[-1]"), std::string::npos);
  EXPECT_NE(log.find("[VRNQAeInfo]:error,repeat_num[1],errorcode=[-1]"), std::string::npos);
  EXPECT_NE(log.find("[AutomationRuleInfo]:error,repeat_num[5]"), std::string::npos);
}

TEST_F(PullFixture, WholeAnswerFilesAndAFileThatCannotBeReplaced) {
  FakeCloud cloud;
  SetUpFor(cloud.port());
  const std::string answer = "{\"code\":100000,\"data\":{\"scene_list\":[]}}\n";
  cloud.On("POST", "/brivex/scene/qry", Answer::Json(200, answer));
  cloud.On("POST", "/brivex/ir433/qry", Answer::Json(200, answer));
  client_->Pull_SceneInfo();
  std::filesystem::create_directories("data/ir433.json");  // in the way of the rename
  client_->Ir433Info();
  auto got = Settled(manager_);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(Key(got[0], kKeyPullResult), kPullWritten);
  EXPECT_EQ(dir_->Read("data/sceneinfo.json"), answer);  // byte for byte
  EXPECT_EQ(Key(got[1], kKeyPullResult), kPullWriteFailed);
  auto frames = Settled(shell_);
  ASSERT_EQ(frames.size(), 1u);
  xmbs::XMBS_CTstring text;
  ASSERT_EQ(frames[0].GetString(kKeyPayload, &text), 0);
  EXPECT_NE(std::string(text.c_str()).find("\"target\":\"scene\""), std::string::npos);
}

TEST_F(PullFixture, LocalRunHostIgnoresEveryMessage) {
  FakeCloud cloud;
  SetUpFor(cloud.port());
  cloud.On("POST", "/brivex/scene/qry", Answer::Json(200, R"({"code":100000,"data":{}})"));
  devices::SmartHostData::Instance().devvar.SetInt("self", "Hosttype", 4);
  xmbs::XMBS_CTpdu pdu;
  pdu.msgId = 0x2D000A;
  (void)client_->OnMessage(pdu);
  EXPECT_EQ(cloud.Count("POST", "/brivex/scene/qry"), 0u);
  devices::SmartHostData::Instance().devvar.SetInt("self", "Hosttype", 2);
  (void)client_->OnMessage(pdu);
  EXPECT_EQ(cloud.Count("POST", "/brivex/scene/qry"), 1u);
}

TEST_F(PullFixture, NoReloadNoticeWithoutAShellConnection) {
  SetUpFor(80);
  struct Case {
    int pid;
    bool sent;
  } cases[] = {{0, false}, {-3, false}, {9, true}};
  devices::DevvarStore& self = devices::SmartHostData::Instance().devvar;
  self.SetInt("self", "AssistantSocketCID", -1);
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    self.SetInt("self", "AssistantSocketPID", c.pid);
    UIReload("skill", nullptr, nullptr, "k", "v", nullptr);
    sent += c.sent;
    auto frames = Settled(shell_);
    ASSERT_EQ(frames.size(), sent);
  }
  auto frames = Settled(shell_);
  EXPECT_EQ(Key(frames.back(), kKeyConnection), (9u << 16) | 0xFFFFu);  // missing cid is -1
  xmbs::XMBS_CTstring text;
  ASSERT_EQ(frames.back().GetString(kKeyPayload, &text), 0);
  EXPECT_STREQ(text.c_str(),
               R"({"action":"refresh","cmd":"0x82","data":{"k":"v"},"scope":"all","target":"skill"})");
}

}  // namespace
}  // namespace legacy::cloudhttp
