// The cloud's commands through the whole path, the fixture of the command tests: a python3
// paho cloud publishes each command on an rrpc request topic of a real mosquitto, the
// session routes it through the command table, and a case reads back its
// acknowledgements on the response topic and what reached the HTTP client (359) and the
// manager (362) stand-ins.
//   auto [acks, got] = Send({"name", payload, nullptr, 1, 362, 0x402D002C, {U(kDevice, 3)}, ...});
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/mosquitto_broker.h"
#include "legacy/cloudhttp/connect_data.h"
#include "legacy/devices/host_data.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt::testing {
// The host's fresh mode: the session's message thread writes it by atomic exchange.
inline std::atomic_ref<int32_t> FreshMode() {
  return std::atomic_ref<int32_t>(devices::SmartHostData::Instance().fresh_mode);
}
using xmbs::XMBS_CTpdu;

inline constexpr const char* kMissing = "<missing>";
inline constexpr int kFreshUntouched = -7;

struct KeyValue {
  uint32_t key;
  bool text;
  std::string value;  // kMissing: the key is absent
};
inline KeyValue U(uint32_t key, uint32_t v) { return {key, false, std::to_string(v)}; }
inline KeyValue T(uint32_t key, std::string v) { return {key, true, std::move(v)}; }
inline KeyValue NoU(uint32_t key) { return {key, false, kMissing}; }

struct NoticeCase {
  const char* name;
  const char* payload;
  const char* direct_key;  // set: called on the table directly (the routing never passes such a payload)
  int acks;
  uint32_t to;  // 0: nothing is posted
  uint32_t msg_id;
  std::vector<KeyValue> keys;
  int fresh_mode;  // kFreshUntouched: not written
  const char* log_line;
};

// A fresh host on line whose cloud session will log in as hub "u1" on the test's broker.
inline void StoreHubCloudConnect(uint16_t port) {
  devices::SmartHostData::Instance().devvar.Reset();
  {
    std::unique_lock lock(xmbs::g_net_status_lock);
    xmbs::g_net_status = 1;
  }
  cloudhttp::CloudMqttConnectData d;
  d.server_addr = "127.0.0.1";
  d.port = port;
  d.client_id = "hub-client-1";
  d.user_name = "u1";
  d.password = "pw";
  d.keep_alive_s = 30;
  d.topics = {"xsys/gw/u1/rrpc/request/+"};
  cloudhttp::StoreCloudConnect(d);
}

class CommandNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = base::testkit::MosquittoBroker::Start({});
    ASSERT_TRUE(started) << started.error().text();
    broker_ = std::move(*started);
    StoreHubCloudConnect(broker_->port());
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient.log", 1, xmbs::kTraceLogDefaultLimit);
    cloud_ = std::make_unique<MqttPeer>(
        broker_->port(), "cloud", std::vector<std::string>{"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
    ASSERT_TRUE(cloud_->ready());
    SessionTimings timings;
    timings.reconnect_settle_ms = 0;
    client_ = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log_.get(), timings);
    XMBS_CTpdu m;
    m.sender = 362;
    m.receiver = 360;
    m.msgId = kMsgStartUpMqtt;
    client_->PostMessage(m);
    ASSERT_TRUE(cloud_->NextOn("sys/gw/u1/login/get")) << Log();
  }
  void TearDown() override {
    client_.reset();
    cloud_.reset();
  }
  std::string Log() { return dir_.Read("log/mqttclient.log"); }

  // Sends one case, then a marker command that acknowledges at once; the session handles
  // them in order, so once the marker's acknowledgement is back the case is done.
  // Returns the case's acknowledgements and what reached 359 and 362.
  std::pair<int, std::vector<XMBS_CTpdu>> Send(const NoticeCase& c) {
    http_.Clear();
    manager_.Clear();
    const std::string n = std::to_string(++count_);
    const std::string request = "sys/gw/u1/rrpc/request/" + n;
    if (c.direct_key != nullptr) {
      XMBS_CTpdu call;  // runs on the test thread; the session's queue is idle here
      (void)client_->CallModuleFunc(c.direct_key, c.payload, request);
    } else {
      cloud_->Publish(request, c.payload);
    }
    cloud_->Publish("sys/gw/u1/rrpc/request/m" + n, R"({"cmd_type":"quilletcommand","cmd":"xunfei"})");
    EXPECT_TRUE(cloud_->NextOn("sys/gw/u1/rrpc/response/m" + n)) << Log();
    int acks = 0;
    while (cloud_->NextOn("sys/gw/u1/rrpc/response/" + n, std::chrono::milliseconds(0))) ++acks;
    EXPECT_TRUE(http_.Flush());
    EXPECT_TRUE(manager_.Flush());
    std::vector<XMBS_CTpdu> got = http_.Got();
    for (const XMBS_CTpdu& m : manager_.Got()) got.push_back(m);
    return {acks, got};
  }

  WorkDir dir_;
  std::unique_ptr<base::testkit::MosquittoBroker> broker_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  BusRecorder http_{xmbs::kModuleIdHttpClient};
  BusRecorder manager_{xmbs::kModuleIdManager};
  BusRecorder radio_{361};
  std::unique_ptr<MqttPeer> cloud_;
  std::unique_ptr<Mqttclient> client_;
  int count_ = 0;

  void CheckKeys(const XMBS_CTpdu& m, const std::vector<KeyValue>& keys) {
    for (const KeyValue& kv : keys) {
      std::string want = kv.value;
      if (auto at = want.find("<n>"); at != std::string::npos) want.replace(at, 3, std::to_string(count_));
      const std::string have = kv.text ? Text(m, kv.key)
                               : (want == kMissing && UInt(m, kv.key) == 0xFFFFFFFF)
                                   ? std::string(kMissing)
                                   : std::to_string(UInt(m, kv.key));
      EXPECT_EQ(have, want) << "key 0x" << std::hex << kv.key;
    }
  }
};

inline constexpr uint32_t kPull = 0x2D0008;
inline constexpr uint32_t kMsgDumbControlId = 0x402D002C;
inline constexpr uint32_t kDevice = 0x5A0016;
inline constexpr uint32_t kCentre = 0x5A0010;
inline constexpr uint32_t kIndex = 0x5A0053;
inline constexpr uint32_t kValue = 0x5A0054;
inline constexpr uint32_t kTopic = 0x5A004D;
inline constexpr uint32_t kServerIp = 0x5A005E;
inline constexpr uint32_t kHostType = 0x5A005F;
inline constexpr uint32_t kRestart = 0x5A0064;

}  // namespace legacy::mqtt::testing
