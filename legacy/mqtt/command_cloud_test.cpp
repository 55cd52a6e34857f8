// hub/set_all through mosquitto and the session starts the real HTTP client's data-version
// sync against the python3 fake cloud, once: a repeated hub/set_all does not start it again;
// a device-list change notice starts one, a device-list flush pulls the list.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/mosquitto_broker.h"
#include "legacy/cloudhttp/cloud_test_support.h"
#include "legacy/cloudhttp/connect_data.h"
#include "legacy/cloudhttp/http_client.h"
#include "legacy/cloudhttp/py_cloud.h"
#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt {
namespace {
using testing::MqttPeer;
using testing::WaitUntil;

TEST(CommandCloudTest, HubSetAllStartsTheDataVersionSyncOnce) {
  cloudhttp::testing::PyCloud cloud(
      R"({"paths":{"/brivex/sync/check":{"status":200,"body":{"code":100000,"cloud_versions":{"scene_ver":2}}}},)"
      R"("default":{"status":200,"body":{"code":100000,"data":{"x":1}}}})");
  ASSERT_NE(cloud.port(), 0) << cloud.script_error();
  cloudhttp::testing::CloudDir dir("Serverport=" + std::to_string(cloud.port()) +
                                   "\nAccessKey=sync-access-key-1\n[SYNC_VERSION]\nscene_ver=2\n");
  auto started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  host.devvar.Reset();
  host.devvar.SetInt("self", "Hosttype", 2);
  host.devvar.SetInt("self", "RunningState", 8);
  {
    std::unique_lock lock(xmbs::g_net_status_lock);
    xmbs::g_net_status = 1;
  }
  cloudhttp::testing::InstantClock clock;
  auto http_log = std::make_unique<xmbs::XMBS_TraceLog>("./log/httpclient.log", 1, 100000000);
  auto http = std::make_unique<cloudhttp::HttpserverClient>(
      xmbs::kModuleIdHttpClient, xmbs::XMBS_CTstring("HTTPClient"), http_log.get(), clock);
  xmbs::g_module_http_client = http.get();
  cloudhttp::CloudMqttConnectData d;
  d.server_addr = "127.0.0.1";
  d.port = broker->port();
  d.client_id = "hub-client-1";
  d.user_name = "u1";
  d.password = "pw";
  d.keep_alive_s = 30;
  d.topics = {"xsys/gw/u1/rrpc/request/+"};
  cloudhttp::StoreCloudConnect(d);
  auto log = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient.log", 1, xmbs::kTraceLogDefaultLimit);
  MqttPeer peer(broker->port(), "cloud", {"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
  ASSERT_TRUE(peer.ready());
  auto client = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log.get());
  xmbs::XMBS_CTpdu start;
  start.sender = 362;
  start.receiver = 360;
  start.msgId = kMsgStartUpMqtt;
  client->PostMessage(start);
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/login/get"));

  auto sync_checks = [&] {
    size_t n = 0;
    for (const auto& r : cloud.Requests()) n += r.path == "/brivex/sync/check";
    return n;
  };
  const std::string set_all = R"({"cmd_type":"hub","cmd":"set_all","home_id":"77","session":"tok-9"})";
  peer.Publish("sys/gw/u1/rrpc/request/1", set_all);
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/1"));
  EXPECT_TRUE(WaitUntil([&] { return sync_checks() == 1; })) << dir.Read("log/httpclient.log");
  // The sync pulls what the cloud names.
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : cloud.Requests())
      if (r.path == "/brivex/scene/qry") return true;
    return false;
  }));
  peer.Publish("sys/gw/u1/rrpc/request/2", set_all);
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/2"));
  // A device-list change notice starts the next one.
  peer.Publish("sys/gw/u1/rrpc/request/3", R"({"cmd_type":"runtime_sync","cmd":"dev_list_changed"})");
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/3"));
  // A device-list flush pulls the list; the HTTP client works one message at a time, so once
  // that pull is in, every sync posted before it has run.
  peer.Publish("sys/gw/u1/rrpc/request/4", R"({"cmd_type":"devflush","cmd":"flush"})");
  ASSERT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/4"));
  EXPECT_TRUE(peer.NextOn("sys/gw/u1/rrpc/response/4"));
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : cloud.Requests())
      if (r.path == "/brivex/homeinfo/qryDev") return true;
    return false;
  })) << dir.Read("log/httpclient.log");
  EXPECT_EQ(sync_checks(), 2u) << "the repeated hub/set_all starts none, the change notice one";

  client.reset();
  xmbs::g_module_http_client = nullptr;
  http.reset();
}

}  // namespace
}  // namespace legacy::mqtt
