// The cloud session against a broker that misbehaves (a python3 raw-socket broker): one
// that never sends a login reply, one that refuses the connection, one that drops it in
// the middle of the session.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <gtest/gtest.h>

#include "legacy/cloudhttp/connect_data.h"
#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt {
namespace {
using testing::FakeBroker;
using testing::WaitForFileText;
using testing::WorkDir;

class UnreliableBrokerTest : public ::testing::Test {
 protected:
  void Start(FakeBroker& broker, SessionTimings timings) {
    ASSERT_NE(broker.port(), 0);
    devices::SmartHostData::Instance().devvar.Reset();
    {
      std::unique_lock lock(xmbs::g_net_status_lock);
      xmbs::g_net_status = 1;
    }
    cloudhttp::CloudMqttConnectData d;
    d.server_addr = "127.0.0.1";
    d.port = broker.port();
    d.client_id = "hub-x";
    d.user_name = "u9";
    d.keep_alive_s = 30;
    d.topics = {"xsys/gw/u9/rrpc/request/+"};
    cloudhttp::StoreCloudConnect(d);
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient.log", 1, xmbs::kTraceLogDefaultLimit);
    timings.reconnect_settle_ms = 0;
    client_ = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log_.get(), timings);
    xmbs::XMBS_CTpdu m;
    m.sender = 362;
    m.receiver = 360;
    m.msgId = kMsgStartUpMqtt;
    client_->PostMessage(m);
  }
  void TearDown() override { client_.reset(); }
  std::filesystem::path LogFile() const { return dir_.path() / "log/mqttclient.log"; }
  std::string Log() const { return dir_.Read("log/mqttclient.log"); }

  WorkDir dir_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<Mqttclient> client_;
};

TEST_F(UnreliableBrokerTest, NoLoginReplyDropsAtTheSecondTickAndReconnectsAtTheNext) {
  FakeBroker broker("silent");
  SessionTimings t;
  t.health_ms = 150;
  Start(broker, t);
  ASSERT_TRUE(broker.WaitLine("PUBLISH sys/gw/u9/login/get"));
  EXPECT_TRUE(broker.WaitLine("SUBSCRIBE sys/gw/u9/rrpc/request/+"));
  ASSERT_TRUE(broker.WaitLine("CONNECT 2")) << Log();
  const std::string log = Log();
  const size_t first = log.find("[MQTT_HEALTH] first login not completed yet, delay one minute then recheck");
  const size_t drop = log.find("[MQTT_HEALTH] first login not completed in time, disconnect current session");
  const size_t reconnect = log.find("[MQTT_HEALTH] broker disconnected, prepare reconnect flow.");
  ASSERT_NE(first, std::string::npos) << log;
  ASSERT_NE(drop, std::string::npos);
  ASSERT_NE(reconnect, std::string::npos);
  EXPECT_LT(first, drop);
  EXPECT_LT(drop, reconnect);
  EXPECT_NE(log.find("Disconnected successfully.", drop), std::string::npos);
  // The dropped session's threads ended before its client was destroyed.
  const std::string before = log.substr(0, log.find("Disconnected successfully.", drop));
  EXPECT_NE(before.find("Exit MQTT SUB thread"), std::string::npos);
  EXPECT_NE(before.find("Exit MQTT PUB thread"), std::string::npos);
  // Still no login: the new session announces on login/get again.
  EXPECT_TRUE(broker.WaitLine("PUBLISH sys/gw/u9/login/get", 2));
  EXPECT_TRUE(WaitForFileText(LogFile(), "[MQTT_CONN] reconnect connected successfully"));
}

TEST_F(UnreliableBrokerTest, ARefusedFirstConnectIsRetried) {
  FakeBroker broker("refuse");
  SessionTimings t;
  t.first_connect_retry_ms = 20;
  Start(broker, t);
  ASSERT_TRUE(broker.WaitLine("CONNECT 3"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "Failed to connect mqtt server, return code 5", 2)) << Log();
  EXPECT_EQ(client_->connectflag(), 1);  // the constructor's value: no session yet
  EXPECT_EQ(Log().find("[MQTT_CONN] init connected successfully"), std::string::npos);
}

TEST_F(UnreliableBrokerTest, ADroppedSessionEndsItsThreadsAndTheHealthTickReconnects) {
  FakeBroker broker("drop");
  SessionTimings t;
  t.health_ms = 150;
  Start(broker, t);
  ASSERT_TRUE(broker.WaitLine("PUBLISH sys/gw/u9/login/get"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "MQTT connection lost, cause=")) << Log();
  EXPECT_TRUE(WaitForFileText(LogFile(), "Exit MQTT SUB thread"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "Exit MQTT PUB thread"));
  ASSERT_TRUE(broker.WaitLine("CONNECT 2")) << Log();
  EXPECT_TRUE(WaitForFileText(LogFile(), "[MQTT_CONN] reconnect connected successfully"));
  EXPECT_TRUE(WaitForFileText(LogFile(), "Enter MQTT SUB thread", 2));
}

}  // namespace
}  // namespace legacy::mqtt
