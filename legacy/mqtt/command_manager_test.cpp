// Cloud commands reach the real manager module: a handled one changes what the manager
// does (its handler's line, the host data, the message it sends on to the device
// station), an id the manager has no handler for leaves its "callModuleFunc not found"
// line. The manager is wrapped to record each message once it has handled it, so the
// test waits for that instead of for time.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/mosquitto_broker.h"
#include "legacy/cloudhttp/connect_data.h"
#include "legacy/devices/host_data.h"
#include "legacy/manager/manager_client.h"
#include "legacy/mqtt/command_notice_testing.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/mqtt/mqtt_testing.h"
#include "legacy/xmbs/process_state.h"

namespace legacy::mqtt {
namespace {
using testing::BusRecorder;
using testing::MqttPeer;
using testing::WaitForFileText;
using testing::WorkDir;
using xmbs::XMBS_CTpdu;

// The real manager, recording every message after its handler has run.
class HandledRecorder : public manager::ManagerClient {
 public:
  using ManagerClient::ManagerClient;
  // The pump stops before the recorder's members go.
  ~HandledRecorder() override { Stop(); }
  int OnMessage(XMBS_CTpdu& msg) override {
    const XMBS_CTpdu arrived = msg;
    const int rc = ManagerClient::OnMessage(msg);
    {
      std::lock_guard lock(mu_);
      handled_.push_back(arrived);
    }
    cv_.notify_all();
    return rc;
  }
  // The first handled message with msg_id, waited for up to the bound.
  std::optional<XMBS_CTpdu> WaitHandled(uint32_t msg_id) {
    std::unique_lock lock(mu_);
    std::optional<XMBS_CTpdu> found;
    cv_.wait_for(lock, testing::kWaitBound, [&] {
      for (const XMBS_CTpdu& m : handled_) {
        if (m.msgId == msg_id) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    handled_.clear();
  }

 private:
  std::mutex mu_;  // guards handled_
  std::condition_variable cv_;
  std::vector<XMBS_CTpdu> handled_;
};

constexpr uint32_t kDimmer = 7001;
constexpr uint32_t kKeyDevice = 0x5A0016;
constexpr uint32_t kKeyCommand = 0x5A004C;

class CommandManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = base::testkit::MosquittoBroker::Start({});
    ASSERT_TRUE(started) << started.error().text();
    broker_ = std::move(*started);
    testing::StoreHubCloudConnect(broker_->port());
    manager_log_ =
        std::make_unique<xmbs::XMBS_TraceLog>("./log/managerclient.log", 5, xmbs::kTraceLogDefaultLimit);
    manager_ = std::make_unique<HandledRecorder>(362, "ManagerClient", manager_log_.get());
    log_ = std::make_unique<xmbs::XMBS_TraceLog>("./log/mqttclient.log", 1, xmbs::kTraceLogDefaultLimit);
    cloud_ = std::make_unique<MqttPeer>(
        broker_->port(), "cloud", std::vector<std::string>{"sys/gw/u1/+/get", "sys/gw/u1/rrpc/response/+"});
    ASSERT_TRUE(cloud_->ready());
    client_ = std::make_unique<Mqttclient>(360, xmbs::XMBS_CTstring("MQTTClient"), log_.get());
    XMBS_CTpdu start;
    start.sender = 362;
    start.receiver = 360;
    start.msgId = kMsgStartUpMqtt;
    client_->PostMessage(start);
    ASSERT_TRUE(cloud_->NextOn("sys/gw/u1/login/get"));
  }
  void TearDown() override {
    client_.reset();
    if (manager_ != nullptr)
      for (uint32_t id : {manager::kTimerPullHostData, manager::kTimerCheckStart})
        (void)manager_->KillTimer(id);
    manager_.reset();
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    if (host.device_table.RemoveKey(kDimmer)) delete dimmer_;
  }
  std::string ManagerLog() { return dir_.Read("log/managerclient.log"); }

  // A dimmer of this host on the device station, with one learned IR code "power".
  void AddDimmer() {
    devices::SmartHostData& host = devices::SmartHostData::Instance();
    dimmer_ = new devices::QMD17InfoNode();
    dimmer_->dev_id = kDimmer;
    dimmer_->product_code = 3002;
    dimmer_->dev_addr = "A1B2C3D4E5";
    for (uint8_t i = 0; i < sizeof dimmer_->addr_bytes; ++i) dimmer_->addr_bytes[i] = 0xA1 + i;
    dimmer_->center_control_id = host.hub_dev_id;
    auto* code = new devices::IR433Node();
    code->dev_id = kDimmer;
    code->sub_id = 1;
    code->name = "power";
    code->frequency = 38000;
    code->send_number = 1;
    code->value = "AAECAwQ=";
    dimmer_->ir433_codes.AddTail(code);
    host.device_table[kDimmer] = dimmer_;
  }

  WorkDir dir_;
  std::unique_ptr<base::testkit::MosquittoBroker> broker_;
  std::unique_ptr<xmbs::XMBS_TraceLog> manager_log_;
  std::unique_ptr<HandledRecorder> manager_;
  std::unique_ptr<xmbs::XMBS_TraceLog> log_;
  std::unique_ptr<MqttPeer> cloud_;
  std::unique_ptr<Mqttclient> client_;
  devices::QMD17InfoNode* dimmer_ = nullptr;
};

TEST_F(CommandManagerTest, CloudCommandsReachTheRealManager) {
  // Device 1 is the host itself: the manager takes the variable.
  cloud_->Publish("sys/gw/u1/rrpc/request/1",
                  R"({"cmd_type":"dev_var","cmd":"set","dev_id":1,"key":"probe_var","value":"v-42"})");
  EXPECT_TRUE(cloud_->NextOn("sys/gw/u1/rrpc/response/1"));
  EXPECT_TRUE(
      WaitForFileText(dir_.path() / "log/managerclient.log", "HandleMQTTDevvarInfo --[probe_var]-[v-42]"))
      << ManagerLog();
  // The IR initialisation has no manager handler: posted all the same.
  cloud_->Publish("sys/gw/u1/rrpc/request/2", R"({"cmd_type":"ir433","cmd":"init"})");
  EXPECT_TRUE(cloud_->NextOn("sys/gw/u1/rrpc/response/2"));
  EXPECT_TRUE(WaitForFileText(dir_.path() / "log/managerclient.log", "HandleMessage = [2d000d] ....\n"));
  EXPECT_TRUE(WaitForFileText(dir_.path() / "log/managerclient.log", "callModuleFunc not found\n"));
}

// Device control, curtain, relay, IR and scene commands, each handled by the manager:
// the dimmer's commands go on to the device station (361, a stand-in here), the scene
// becomes the host's current scene.
TEST_F(CommandManagerTest, DeviceSceneRelayCurtainAndIrCommandsTakeEffectInTheManager) {
  AddDimmer();
  BusRecorder station(361);
  ASSERT_TRUE(station.registered);
  const struct {
    const char* name;
    const char* payload;
    uint32_t handled;     // the manager's message
    uint32_t station_id;  // what it sends on to 361 (0: nothing)
    const char* command;  // that message's command text (null: not checked)
    const char* line;     // the manager's log line
  } cases[] = {
      {"dimming through general/control",
       R"({"cmd_type":"general","cmd":"control","dev_id":7001,"luminance":30,"msg_id":"d1"})", 0x402D002C,
       0x2D0012, "luminance:30",
       "Post DoQMD17DeviceAction addr = [A1B2C3D4E5],command = [luminance:30],devid = [7001]"},
      {"stop", R"({"cmd_type":"general","cmd":"stop","dev_id":7001})", 0x402D002F, 0x2D0012, "stop",
       "Post CmdXMBS_ISmartHost_Qmd17DumpControl2222 addr = [A1B2C3D4E5],command = [stop],devid = [7001]"},
      {"relay channel 2", R"({"cmd_type":"general","cmd":"set_relay","dev_id":7001,"sub_id":2})", 0x402D002D,
       0x402D0036, "2", "HandleMessage = [402d002d] ...."},
      {"curtain auto", R"({"cmd_type":"general","cmd":"auto","dev_id":7001})", 0x402D0058, 0x2D0012, "auto",
       "Set Curtain  addr = [A1B2C3D4E5],command = [auto],devid = [7001]"},
      {"learned IR code",
       R"({"cmd_type":"ir433","cmd":"ir_lib_send_v2","dev_id":7001,"sub_id":1,"key":"power"})", 0x402D0044,
       0x402D0044, nullptr, "Post HandleIRSend addr = [A1B2C3D4E5],command = [power],devid = [7001]"},
      {"scene from the cloud", R"({"cmd_type":"core_command","cmd":"execute_scene","scene_id":"12"})",
       0x402D002A, 0, nullptr, "HandleGotoScene: nSceneID=12,Source=1 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    manager_->Clear();
    station.Clear();
    cloud_->Publish("sys/gw/u1/rrpc/request/" + std::to_string(++n), c.payload);
    auto handled = manager_->WaitHandled(c.handled);
    ASSERT_TRUE(handled) << ManagerLog();
    EXPECT_EQ(handled->sender, 360u);
    EXPECT_TRUE(WaitForFileText(dir_.path() / "log/managerclient.log", c.line)) << ManagerLog();
    // What the manager posted while it handled the command is queued at the station by now.
    ASSERT_TRUE(station.Flush());
    std::vector<XMBS_CTpdu> sent;
    for (const XMBS_CTpdu& m : station.Got())
      if (m.msgId == c.station_id || testing::UInt(m, kKeyDevice) == kDimmer) sent.push_back(m);
    if (c.station_id == 0) {
      EXPECT_TRUE(sent.empty()) << std::hex << sent.front().msgId;
      continue;
    }
    ASSERT_EQ(sent.size(), 1u) << ManagerLog();
    EXPECT_EQ(sent[0].msgId, c.station_id);
    EXPECT_EQ(sent[0].sender, 362u);
    if (c.command != nullptr) {
      EXPECT_EQ(testing::Text(sent[0], kKeyCommand), c.command);
      EXPECT_EQ(testing::UInt(sent[0], kKeyDevice), kDimmer);
    }
  }
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  EXPECT_EQ(host.devvar.GetInt("self", "CurSceneID", -1), 12);
  EXPECT_TRUE(
      WaitForFileText(dir_.path() / "log/managerclient.log", "HandleGotoScene scene not found scene=12"));
  // The IR code was sent, so the device's state is the key.
  EXPECT_NE(ManagerLog().find("APP Control AC"), std::string::npos);
}

}  // namespace
}  // namespace legacy::mqtt
