// The cloud session against a real mosquitto with a python3 paho peer as the cloud:
// announcement, login and session replies, acknowledgements, reconnects with the
// announcement they choose, the delayed disconnect, the broker's will and the logs.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "base/testkit/mosquitto_broker.h"
#include "legacy/cloudhttp/connect_data.h"
#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/mqtt/paho_support.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt {
namespace {
using testing::BusRecorder;
using testing::MqttPeer;
using testing::WaitForFileText;
using testing::WaitUntil;
using testing::WorkDir;

constexpr const char* kPassword = "cloud-pass-Secret-0042";

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = base::testkit::MosquittoBroker::Start({});
    ASSERT_TRUE(started) << started.error().text();
    broker_ = std::move(*started);
    devices::SmartHostData::Instance().devvar.Reset();
    Self().SetInt("self", "Hosttype", 2);
    Self().SetInt("self", "HubID", 5);
    Self().SetInt("self", "RunningState", 8);
    {
      std::unique_lock lock(xmbs::g_net_status_lock);
      xmbs::g_net_status = 1;
    }
    StoreConnect(broker_->port());
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient.log", 1, xmbs::kTraceLogDefaultLimit);
  }
  void TearDown() override {
    client_.reset();
    http_.reset();
    manager_.reset();
  }

  static devices::DevvarStore& Self() { return devices::SmartHostData::Instance().devvar; }
  static void StoreConnect(uint16_t port) {
    cloudhttp::CloudMqttConnectData d;
    d.server_addr = "127.0.0.1";
    d.port = port;
    d.client_id = "hub-client-1";
    d.user_name = "u1";
    d.password = kPassword;
    d.keep_alive_s = 30;
    d.topics = {"xsys/gw/u1/rrpc/request/+", "xsys/gw/u1/session/reply"};
    cloudhttp::StoreCloudConnect(d);
  }
  void StartSession(SessionTimings timings = {}) {
    timings.reconnect_settle_ms = 0;
    client_ = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log_.get(), timings);
    Send(kMsgStartUpMqtt);
  }
  void Send(uint32_t id) {
    xmbs::XMBS_CTpdu m;
    m.sender = 362;
    m.receiver = 360;
    m.msgId = id;
    client_->PostMessage(m);
  }
  std::filesystem::path LogFile() const { return dir_.path() / "log/mqttclient.log"; }

  WorkDir dir_;
  std::unique_ptr<base::testkit::MosquittoBroker> broker_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<BusRecorder> http_ = std::make_unique<BusRecorder>(xmbs::kModuleIdHttpClient);
  std::unique_ptr<BusRecorder> manager_ = std::make_unique<BusRecorder>(xmbs::kModuleIdManager);
  std::unique_ptr<Mqttclient> client_;
};

TEST_F(SessionTest, LogsInAcknowledgesRefreshesItsSessionAndAnnouncesByLoginState) {
  MqttPeer cloud(broker_->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(cloud.ready());
  StartSession();
  auto hello = cloud.NextOn("sys/gw/u1/login/get");
  ASSERT_TRUE(hello) << dir_.Read("log/mqttclient.log");
  EXPECT_EQ(hello->payload, R"({"status":"online"})");
  EXPECT_EQ(client_->connectflag(), 1);

  // The login reply: a home, a numeric session id, a new hub id and the channel id.
  cloud.Publish(
      "sys/gw/u1/rrpc/request/9",
      R"({"cmd_type":"login","home_id":"77","session_id":12345,"dev_id":"6","mobile":"13900001111",)"
      R"("channel_id":"ch-1","status":"ok"})");
  auto ack = cloud.NextOn("sys/gw/u1/rrpc/response/9");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload, R"({"ret":0})");
  EXPECT_TRUE(http_->WaitForId(kMsgHostConfigPull));
  EXPECT_TRUE(http_->WaitForId(kMsgPullDeviceList));
  EXPECT_EQ(client_->firstLogin(), 1);
  EXPECT_EQ(client_->realLoginState(), 1);
  EXPECT_EQ(client_->connectflag(), 3);
  EXPECT_EQ(client_->homeId(), "77");
  EXPECT_EQ(Self().GetText("self", "SID"), "12345");
  EXPECT_EQ(Self().GetText("self", "HomeIDString"), "77");
  EXPECT_EQ(Self().GetInt("self", "HubID", 0), 6);
  EXPECT_EQ(Self().GetInt("self", "RunningState", 0), 14);
  EXPECT_EQ(Self().GetText("self", "ChipID"), "ch-1");
  const std::string ini = dir_.Read("data/Hostserver.ini");
  for (const char* line : {"sid=12345", "home_id=77", "hub_dev_id=6", "mobile=13900001111", "CID=ch-1"})
    EXPECT_NE(ini.find(line), std::string::npos) << line << "\n" << ini;

  // The session reply refreshes the session id; a boolean token changes nothing.
  cloud.Publish("sys/gw/u1/session/reply", R"({"session_token":"tok-abcdefgh-9","expires_in":7200})");
  // The expiry is the reply's last write.
  EXPECT_TRUE(WaitUntil([] { return Self().GetInt("self", "SIDExpiresIn", 0) == 7200; }));
  EXPECT_EQ(Self().GetText("self", "SID"), "tok-abcdefgh-9");
  EXPECT_EQ(client_->sid(), "tok-abcdefgh-9");
  cloud.Publish("sys/gw/u1/session/reply", R"({"session":true})");
  EXPECT_TRUE(WaitForFileText(LogFile(), "HandleSessionReply session field type unsupported"));
  EXPECT_EQ(Self().GetText("self", "SID"), "tok-abcdefgh-9");

  // After a login with a home a reconnect announces on session/get, unless asked for login/get once.
  Send(kMsgSimpleMqttReconnect);
  auto again = cloud.NextOn("sys/gw/u1/session/get");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload, R"({"status":"online"})");
  Self().SetInt("self", "ForceMQTTLoginGet", 1);
  Send(kMsgSimpleMqttReconnect);
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));
  EXPECT_EQ(Self().GetInt("self", "ForceMQTTLoginGet", -1), 0);
  EXPECT_EQ(client_->connectflag(), 3);

  // A request to the new session is acknowledged by its new threads.
  cloud.Publish("sys/gw/u1/rrpc/request/11", R"({"cmd_type":"login","home_id":"77","dev_id":"6"})");
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/11"));
  // A zero byte ends the payload: what comes before it is routed (the rest would not parse).
  cloud.Publish("sys/gw/u1/rrpc/request/12",
                std::string(R"({"cmd_type":"login","home_id":"88","dev_id":"6"})") + '\0' + "{{ cut");
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/12"));
  EXPECT_TRUE(WaitUntil([&] { return client_->homeId() == "88"; }));

  // Neither the password nor a whole session id reaches the log.
  client_.reset();
  const std::string log = dir_.Read("log/mqttclient.log");
  EXPECT_EQ(log.find(kPassword), std::string::npos);
  EXPECT_EQ(log.find("tok-abcdefgh-9"), std::string::npos);
  EXPECT_NE(log.find("Connect mqtt credential configured: yes"), std::string::npos);
}

TEST_F(SessionTest, CloudMessagesThroughTheBrokerReachTheirModules) {
  BusRecorder shell(xmbs::kModuleIdSocket), engine(xmbs::kModuleIdWorkflowEngine),
      skills(xmbs::kModuleIdSkillCall);
  Self().SetInt("self", "AssistantSocketPID", 39280);
  Self().SetInt("self", "AssistantSocketCID", 2);
  MqttPeer cloud(broker_->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(cloud.ready());
  StartSession();
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));
  // An AE command is forwarded to the manager and acknowledged on the reply twin.
  cloud.Publish("sys/gw/u1/rrpc/request/20",
                R"({"transcommand":{"se":"light","action":"on"},"deviceid":"12"})");
  auto ae = manager_->WaitForId(kMsgDeviceAeUp);
  ASSERT_TRUE(ae);
  EXPECT_EQ(testing::UInt(*ae, kKeyDeviceId), 12u);
  EXPECT_EQ(testing::Text(*ae, kKeyPayload), R"({"action":"on","se":"light"})");
  auto ack = cloud.NextOn("sys/gw/u1/rrpc/response/20");
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->payload, R"({"ret":0})");
  // The four assistant answer types reach the shell, in arrival order; none is acknowledged.
  for (const char* type :
       {"chat_result", "scene_automation_pending_confirm", "assistant_error", "assistant_task_result"})
    cloud.Publish("sys/gw/u1/rrpc/request/21", std::string(R"({"sys_meta":{"message_type":")") + type +
                                                   R"("},"payload":{"request_id":")" + type +
                                                   R"(","content":"c"}})");
  ASSERT_TRUE(WaitUntil([&] { return shell.Got().size() == 4; }));
  const auto frames = shell.Got();
  const char* behaviors[] = {"chat_reply", "scene_automation_confirmation", "error", "assistant_task_result"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(frames[i].msgId, kMsgSkillUiRender);
    EXPECT_NE(
        testing::Text(frames[i], kKeyPayload).find(std::string("\"behavior\":\"") + behaviors[i] + "\""),
        std::string::npos)
        << testing::Text(frames[i], kKeyPayload);
  }
  // Workflow requests, cloud results and skill requests go on unchanged.
  const std::string workflow = R"({"agentic_workflow":{"workflow_id":"w"}})";
  const std::string result = R"({"sys_meta":{"message_type":"task_result_callback"},"step_id":"a"})";
  const std::string skill = R"({"skill_id":"s","session_id":"x"})";
  cloud.Publish("sys/gw/u1/rrpc/request/22", workflow);
  cloud.Publish("sys/gw/u1/rrpc/request/23", result);
  cloud.Publish("sys/gw/u1/rrpc/request/24", skill);
  auto w = engine.WaitForId(kMsgWorkflowRequest);
  auto r = engine.WaitForId(kMsgCloudStepResult);
  auto k = skills.WaitForId(kMsgSkillRequest);
  ASSERT_TRUE(w && r && k);
  EXPECT_EQ(testing::Text(*w, kKeyPayload), workflow);
  EXPECT_EQ(testing::Text(*w, kKeyTopic), "sys/gw/u1/rrpc/request/22");
  EXPECT_EQ(testing::Text(*r, kKeyPayload), result);
  EXPECT_EQ(testing::Text(*k, kKeyPayload), skill);
  // Only the AE commands are acknowledged: acknowledgements go out in routing order, so one
  // for an earlier message would have come before this one.
  cloud.Publish("sys/gw/u1/rrpc/request/25", R"({"transcommand":{"actions":[]},"deviceid":3})");
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/25"));
  EXPECT_FALSE(cloud.NextOn("sys/gw/u1/rrpc/response/21", std::chrono::milliseconds(0)).has_value());
  EXPECT_FALSE(cloud.NextOn("sys/gw/u1/rrpc/response/22", std::chrono::milliseconds(0)).has_value());
}

// Every TCP socket of this process connected to the broker's port. In this process that
// is the session's own: the test's peer runs in a child.
std::vector<int> NoDelayOfSocketsTo(int port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || peer.ss_family != AF_INET)
      continue;
    if (ntohs(reinterpret_cast<const sockaddr_in*>(&peer)->sin_port) != port) continue;
    int on = 0;
    len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0) out.push_back(on);
  }
  return out;
}

// Commands and their acknowledgements are small writes back to back: the session's socket
// must not hold one back for the broker's delayed acknowledgement of the one before.
TEST_F(SessionTest, TheBrokerConnectionSendsWithoutNagleDelay) {
  MqttPeer cloud(broker_->port(), "cloud", {"sys/gw/u1/+/get"});
  ASSERT_TRUE(cloud.ready());
  StartSession();
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));
  EXPECT_EQ(NoDelayOfSocketsTo(broker_->port()), std::vector<int>{1});
}

TEST(BrokerPort, ComesFromTheUrlOrItsScheme) {
  const std::pair<const char*, int> cases[] = {
      {"tcp://127.0.0.1:18830", 18830},
      {"ssl://[::1]:8884", 8884},
      {"tcp://broker.example", 1883},
      {"ssl://broker.example", 8883},
      {"tcp://[::1]", 1883},
      {"tcp://host:70000", 0},
      {"tcp://host:x", 0},
      {"ws://host/mqtt", 0},
  };
  for (const auto& [url, port] : cases) EXPECT_EQ(BrokerPortOf(url), port) << url;
}

// A session id the cloud sets over MQTT, at login or in a session reply, is masked from
// that moment: in the log where a later message echoes it under a name that says
// nothing, and in an assistant answer to the shell. No HTTP request runs in between here.
TEST_F(SessionTest, ASessionIdFromTheCloudIsMaskedAtOnceInTheLogAndTheShellAnswers) {
  BusRecorder shell(xmbs::kModuleIdSocket);
  Self().SetInt("self", "AssistantSocketPID", 39280);
  Self().SetInt("self", "AssistantSocketCID", 2);
  const std::string at_login = "sid-at-login-4471x", in_reply = "sid-in-reply-9912y";
  MqttPeer cloud(broker_->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(cloud.ready());
  StartSession();
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));
  auto echo = [&](const std::string& n, const std::string& sid) {
    cloud.Publish("sys/gw/u1/rrpc/request/" + n,
                  R"({"cmd_type":"quilletcommand","cmd":"xunfei","note":"now on )" + sid + R"("})");
    EXPECT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/" + n)) << n;
  };
  cloud.Publish("sys/gw/u1/rrpc/request/1",
                R"({"cmd_type":"login","home_id":"77","session_id":")" + at_login + R"(","dev_id":"5"})");
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/1"));
  echo("2", at_login);
  cloud.Publish("sys/gw/u1/session/reply", R"({"session_token":")" + in_reply + R"("})");
  ASSERT_TRUE(WaitForFileText(LogFile(), "[MQTT_SESSION] session id refreshed"));
  echo("3", in_reply);
  cloud.Publish("sys/gw/u1/rrpc/request/4", R"({"sys_meta":{"message_type":"chat_result"},)"
                                            R"("payload":{"request_id":"r-1","content":"session )" +
                                                in_reply + R"( is yours"}})");
  ASSERT_TRUE(WaitUntil([&] { return shell.Got().size() == 1; }));
  const std::string frame = testing::Text(shell.Got()[0], kKeyPayload);
  EXPECT_EQ(frame.find(in_reply), std::string::npos) << frame;
  EXPECT_NE(frame.find("\"text\":\"session *** is yours\""), std::string::npos) << frame;
  client_.reset();
  const std::string log = dir_.Read("log/mqttclient.log");
  for (const std::string& sid : {at_login, in_reply}) EXPECT_EQ(log.find(sid), std::string::npos) << sid;
  EXPECT_NE(log.find(R"("note":"now on ***")"), std::string::npos) << log;
}

TEST_F(SessionTest, AnonymousLoginInAppConfigAsksTheManagerToBind) {
  Self().SetInt("self", "RunningState", 9);
  MqttPeer cloud(broker_->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(cloud.ready());
  StartSession();
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));
  cloud.Publish("sys/gw/u1/rrpc/request/1", R"({"cmd_type":"login","home_id":""})");
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/1"));
  EXPECT_TRUE(manager_->WaitForId(kMsgBindHost));
  // The state is set just after the bind request goes out, on the client's own thread.
  EXPECT_TRUE(WaitUntil([&] { return Self().GetInt("self", "RunningState", 0) == 13; }))
      << Self().GetInt("self", "RunningState", 0);
  EXPECT_EQ(client_->realLoginState(), 2);
  EXPECT_EQ(client_->firstLogin(), 0);
  EXPECT_EQ(client_->connectflag(), 3);
  // A reconnect before any login with a home still announces on login/get.
  Send(kMsgSimpleMqttReconnect);
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));
}

TEST_F(SessionTest, AStartUpWhileConnectedDisconnectsLaterAndTheHealthTickComesBack) {
  MqttPeer cloud(broker_->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(cloud.ready());
  SessionTimings t;
  t.health_ms = 400;
  t.delayed_disconnect_ms = 100;
  StartSession(t);
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));
  cloud.Publish("sys/gw/u1/rrpc/request/1", R"({"cmd_type":"login","home_id":"5","dev_id":"5"})");
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/1"));
  Send(kMsgStartUpMqtt);
  EXPECT_TRUE(WaitForFileText(LogFile(), "Start Re_CmdXMBS_ISmartHost_StartUpMqtt"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "Unsubscribed MQTT topic -- sys/gw/u1/rrpc/request/+"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "Timed disconnect MQTT Server"));
  // The health tick finds the client gone and reconnects; the home is known, so session/get.
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/session/get"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "[MQTT_HEALTH] broker disconnected, prepare reconnect flow."));
  // Both threads had ended before the client was disconnected and destroyed.
  const std::string log = dir_.Read("log/mqttclient.log");
  const std::string before =
      log.substr(0, log.find("Disconnected successfully.", log.find("Timed disconnect")));
  EXPECT_NE(before.find("Exit MQTT SUB thread"), std::string::npos);
  EXPECT_NE(before.find("Exit MQTT PUB thread"), std::string::npos);
}

TEST_F(SessionTest, TheBrokerPublishesTheRetainedWillWhenTheSessionIsTakenOver) {
  StartSession();
  ASSERT_TRUE(WaitForFileText(LogFile(), "Message published successfully. Topic:sys/gw/u1/login/get"));
  // Another client with the session's client id makes the broker drop it without a
  // DISCONNECT, so the will goes out, retained.
  {
    MqttPeer thief(broker_->port(), "hub-client-1", {});
    ASSERT_TRUE(thief.ready());
    EXPECT_TRUE(WaitForFileText(LogFile(), "MQTT connection lost"));
  }
  MqttPeer reader(broker_->port(), "reader", {"sys/gw/u1/status"});
  ASSERT_TRUE(reader.ready());
  auto will = reader.NextOn("sys/gw/u1/status");
  ASSERT_TRUE(will);
  EXPECT_EQ(will->payload, R"({"status":"offline"})");
  EXPECT_TRUE(will->retain);
}

TEST_F(SessionTest, TheFirstConnectRetriesUntilTheBrokerIsUpAndAStopEndsTheRetries) {
  broker_->Stop();
  SessionTimings t;
  t.first_connect_retry_ms = 50;
  StartSession(t);
  EXPECT_TRUE(WaitForFileText(LogFile(), "Failed to connect mqtt server, return code", 2));
  ASSERT_TRUE(broker_->Restart());
  EXPECT_TRUE(WaitForFileText(LogFile(), "[MQTT_CONN] init connected successfully"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "Message published successfully. Topic:sys/gw/u1/login/get"));
  client_.reset();

  // A broker that never comes: deleting the module ends the loop.
  broker_->Stop();
  log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient2.log", 1, xmbs::kTraceLogDefaultLimit);
  client_ = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log_.get(), t);
  Send(kMsgStartUpMqtt);
  EXPECT_TRUE(WaitForFileText(dir_.path() / "log/mqttclient2.log", "Failed to connect mqtt server", 2));
  client_.reset();
  EXPECT_TRUE(
      WaitForFileText(dir_.path() / "log/mqttclient2.log", "init connect retries ended by module stop"));
}

TEST_F(SessionTest, AServerAddressThatDoesNotFitTheUrlIsRefused) {
  cloudhttp::CloudMqttConnectData d = cloudhttp::CloudConnectSnapshot();
  d.server_addr = std::string(700, 'h');
  cloudhttp::StoreCloudConnect(d);
  StartSession();
  EXPECT_TRUE(WaitForFileText(LogFile(), "server address does not fit mqttUrl (700 characters), refused"));
  EXPECT_EQ(dir_.Read("log/mqttclient.log").find("MQTTClient_create rc="), std::string::npos);
}

}  // namespace
}  // namespace legacy::mqtt
