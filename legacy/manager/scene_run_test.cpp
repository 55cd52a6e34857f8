// Scene runs: a table of scenes (reverse rules, resume points, missing devices, panel
// actions) executed against stand-in channel stations with the exact packet requests
// in their order, and the helpers of the KORV and panel mirrors.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacy/manager/manager_test_fixture.h"
#include "legacy/manager/scene_run.h"

namespace legacy::manager {
namespace {
using devices::HostSceneNode;
using testing::Sink;
using testing::Text;

TEST(SceneRunHelpers, KorvBytesRelayStatesAndReversedText) {
  EXPECT_EQ(KorvRunSceneRaw(5, 0), "03 01 00 00 00 00 05 F5 F5 F5 F5 F5 F5 F5 F5 F5");
  EXPECT_EQ(KorvRunSceneRaw(0x01020304, 1), "02 03 00 01 02 03 04 F5 F5 F5 F5 F5 F5 F5 F5 F5");
  EXPECT_EQ(ReverseSceneText("no_1:1,no_2:0"), "no_1:0,no_2:1");
  EXPECT_EQ(ReverseSceneText("no_3:7"), "no_3:0");
  struct Case {
    const char* action;
    bool ok;
    const char* states;  // six hex pairs
  } cases[] = {
      {R"({"action":"turn_off","params":{"relay_2":"x"}})", true, "F5 00 F5 F5 F5 F5"},
      {R"({"action":"toggle","params":{"relay_2":"x"}})", false, "F5 F5 F5 F5 F5 F5"},
      {R"({"action":"toggle","params":{"relay_1":"1","relay_6":0}})", true, "01 F5 F5 F5 F5 00"},
      {R"({"action":"turn_on","se":"Relay_3"})", true, "F5 F5 01 F5 F5 F5"},
      {R"({"action":"turn_on","se":"Relay_7"})", false, "F5 F5 F5 F5 F5 F5"},
      {R"([1])", false, "F5 F5 F5 F5 F5 F5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    rapidjson::Document d;
    d.Parse(c.action);
    uint8_t states[6];
    EXPECT_EQ(ParseRelayStates(d, states), c.ok);
    EXPECT_EQ(BytesToHexText(states, 6), c.states);
  }
  rapidjson::Document d;
  d.Parse(R"({"action":"turn_on","params":{"relay_1":1}})");
  std::string raw;
  ASSERT_TRUE(BuildKorvSceneRaw(d, 5, 0x2A, 1, &raw));
  EXPECT_EQ(raw, "01 2A 00 00 00 05 07 B2 01 F5 F5 F5 F5 F5 F5 F5");
  ASSERT_TRUE(BuildKorvSceneRaw(d, 5, 0x2A, 0, &raw));
  EXPECT_EQ(raw, "02 01 2A 00 00 00 05 F5 F5 F5 F5 F5 F5 F5 F5 F5");
}

devices::QMD17InfoNode* Switchable(uint32_t id, int32_t comm, const char* on, const char* off) {
  auto* dev = testing::AddDevice(id, comm);
  devices::CapabilityGroup g;
  g.name = "Relay";
  g.se = "Switch_1";
  for (auto [code, packet] : {std::pair{"turn_on", on}, std::pair{"turn_off", off}}) {
    devices::CapabilityAction a;
    a.code = code;
    a.packet_id = packet;
    g.actions.push_back(a);
  }
  dev->capabilities.push_back(g);
  dev->capability_index["Switch_1"] = &dev->capabilities.back();
  return dev;
}

std::string Ae(int action_id, int priority, int dev, const char* action) {
  return R"({"cmd_type":"ae_action","action_id":)" + std::to_string(action_id) + R"(,"priority":)" +
         std::to_string(priority) + R"(,"dev_id":)" + std::to_string(dev) + R"(,"se":"Switch_1","action":")" +
         action + R"("})";
}

class SceneRunTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    for (uint32_t id : {366u, 371u}) {
      sinks_[id] = std::make_unique<Sink>();
      ASSERT_TRUE(sinks_[id]->Join(id));
    }
    Switchable(25, 2, "uart.on", "uart.off");
    Switchable(26, 1, "rs.on", "rs.off")->sub_addr = 4;
    Switchable(30, 2, "panel.on", "panel.off")->b_transit = 9;  // a panel-bus action
    Create();
    AddScene(R"({"scene_id":"7","reverse":1,"actions":[)" + Ae(10, 1, 25, "turn_on") + "," +
             Ae(12, 2, 26, "turn_on") + "," + Ae(14, 3, 99, "turn_on") + "," + Ae(16, 4, 25, "turn_off") +
             "," + Ae(18, 5, 30, "turn_on") + "]}");
    AddScene(R"({"scene_id":"8","reverse":0,"actions":[)" + Ae(1, 1, 25, "turn_on") + "]}");
    AddScene(R"({"scene_id":"9","is_default":"3","actions":[)" + Ae(1, 1, 25, "turn_on") + "]}");
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    sinks_.clear();
    testing::ClearSceneTable();
  }
  void AddScene(const std::string& json) {
    rapidjson::Document d;
    d.Parse(json.c_str());
    ASSERT_EQ(manager_->Scenes().SetSceneNode(d), 0);
  }
  void Run(uint32_t scene, uint32_t resume, uint32_t request) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x402D002A;
    m.SetUInt(0x5A0035, scene);
    m.SetUInt(0x5A004A, resume);
    m.SetUInt(0x5A0077, request);
    m.SetUInt(0x5A004B, 2);
    Handle(m);
  }
  // "station:packet" of what arrived since the last call, per station in order.
  std::vector<std::string> Arrived() {
    std::vector<std::string> out;
    for (auto& [id, sink] : sinks_) {
      EXPECT_TRUE(sink->Settle());
      auto got = sink->Got();
      for (size_t i = seen_[id]; i < got.size(); ++i)
        out.push_back(std::to_string(id) + ":" + Text(got[i], 0x5A0020));
      seen_[id] = got.size();
    }
    return out;
  }
  std::map<uint32_t, std::unique_ptr<Sink>> sinks_;
  std::map<uint32_t, size_t> seen_;
};

TEST_F(SceneRunTest, ScenesRunTheirActionsInOrderAsPacketRequests) {
  auto& self = devices::SmartHostData::Instance().devvar;
  struct Case {
    const char* what;
    uint32_t scene, resume;
    int32_t vrnq;
    std::vector<std::string> packets;
  } cases[] = {
      {"every action; the missing device and the panel action do nothing",
       7,
       0,
       -1,
       {"366:rs.on", "371:uart.on", "371:uart.off"}},
      {"after the resume point", 7, 12, -1, {"371:uart.off"}},
      {"a resume point no action has", 7, 77, -1, {}},
      {"panel actions run once VRNQType is set", 7, 16, 1, {"371:panel.on"}},
      {"a group scene goes to its bus as a whole", 9, 0, -1, {"366:<absent>"}},
      {"an unknown scene", 55, 0, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    self.SetInt("self", "VRNQType", c.vrnq);
    Run(c.scene, c.resume, 99);
    EXPECT_EQ(Arrived(), c.packets);
    EXPECT_EQ(self.GetInt("self", "CurSceneID", 0), static_cast<int32_t>(c.scene));
  }
  self.SetInt("self", "CardState", 0);
  Run(7, 0, 99);
  EXPECT_TRUE(Arrived().empty());
  EXPECT_TRUE(LogHas("[Scene] HandleGotoScene scene not found scene=55\n"));
}

TEST_F(SceneRunTest, ReverseRequestsToggleSetOrKeepTheState) {
  auto state = [](uint32_t id) {
    return devices::FindNode<HostSceneNode>(devices::SmartHostData::Instance().scene_table, id)
        ->run_reverse_state;
  };
  std::vector<int32_t> seen;
  for (int i = 0; i < 3; ++i) {
    Run(7, 77, 9);
    seen.push_back(state(7));
  }
  EXPECT_EQ(seen, (std::vector<int32_t>{1, 0, 1}));
  Run(8, 77, 9);
  Run(8, 77, 9);
  EXPECT_EQ(state(8), 1);  // a scene that cannot be reversed stays at 1
  Run(8, 77, 1);
  EXPECT_EQ(state(8), 0);
  Run(8, 77, 99);
  EXPECT_EQ(state(8), 0);
  Run(8, 77, 0);
  EXPECT_EQ(state(8), 1);
  xmbs::XMBS_CTpdu del;
  del.msgId = 0x402D00AE;
  del.SetUInt(0x5A0035, 8);
  Handle(del);
  EXPECT_EQ(devices::FindNode<HostSceneNode>(devices::SmartHostData::Instance().scene_table, 8), nullptr);
  del.SetUInt(0x5A0035, 4444);  // unknown: nothing changes
  Handle(del);
  EXPECT_NE(devices::FindNode<HostSceneNode>(devices::SmartHostData::Instance().scene_table, 7), nullptr);
}

}  // namespace
}  // namespace legacy::manager
