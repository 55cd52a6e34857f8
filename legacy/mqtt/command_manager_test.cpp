// Cloud commands reach the real manager module: a handled one changes what the manager
// does (its handler's line), an id the manager has no handler for leaves its
// "callModuleFunc not found" line.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/mosquitto_broker.h"
#include "legacy/cloudhttp/connect_data.h"
#include "legacy/devices/host_data.h"
#include "legacy/manager/manager_client.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt {
namespace {
using testing::MqttPeer;
using testing::WaitForFileText;
using testing::WorkDir;

TEST(CommandManagerTest, CloudCommandsReachTheRealManager) {
  WorkDir dir;
  auto started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  devices::SmartHostData::Instance().devvar.Reset();
  {
    std::unique_lock lock(xmbs::g_net_status_lock);
    xmbs::g_net_status = 1;
  }
  cloudhttp::CloudMqttConnectData d;
  d.server_addr = "127.0.0.1";
  d.port = broker->port();
  d.client_id = "hub-client-1";
  d.user_name = "u1";
  d.password = "pw";
  d.keep_alive_s = 30;
  d.topics = {"xsys/gw/u1/rrpc/request/+"};
  cloudhttp::StoreCloudConnect(d);
  auto manager_log =
      std::make_unique<xmbs::XMBS_TraceLog>("./log/managerclient.log", 5, xmbs::kTraceLogDefaultLimit);
  auto manager = std::make_unique<manager::ManagerClient>(362, "ManagerClient", manager_log.get());
  auto log = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient.log", 1, xmbs::kTraceLogDefaultLimit);
  MqttPeer cloud(broker->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(cloud.ready());
  auto client = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log.get());
  xmbs::XMBS_CTpdu start;
  start.sender = 362;
  start.receiver = 360;
  start.msgId = kMsgStartUpMqtt;
  client->PostMessage(start);
  ASSERT_TRUE(cloud.NextOn("sys/gw/u1/login/get"));

  // Device 1 is the host itself: the manager takes the variable.
  cloud.Publish("sys/gw/u1/rrpc/request/1",
                R"({"cmd_type":"dev_var","cmd":"set","dev_id":1,"key":"probe_var","value":"v-42"})");
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/1"));
  EXPECT_TRUE(
      WaitForFileText(dir.path() / "log/managerclient.log", "HandleMQTTDevvarInfo --[probe_var]-[v-42]"))
      << dir.Read("log/managerclient.log");
  // The IR initialisation has no manager handler: posted all the same.
  cloud.Publish("sys/gw/u1/rrpc/request/2", R"({"cmd_type":"ir433","cmd":"init"})");
  EXPECT_TRUE(cloud.NextOn("sys/gw/u1/rrpc/response/2"));
  EXPECT_TRUE(WaitForFileText(dir.path() / "log/managerclient.log", "HandleMessage = [2d000d] ....\n"));
  EXPECT_TRUE(WaitForFileText(dir.path() / "log/managerclient.log", "callModuleFunc not found\n"));

  client.reset();
  for (uint32_t id : {manager::kTimerPullHostData, manager::kTimerCheckStart}) (void)manager->KillTimer(id);
  manager.reset();
}

}  // namespace
}  // namespace legacy::mqtt
