// Action-event control and remote forwarding: legacy command translation, parameter
// merging, the exact logic packets posted to stand-in channel stations, and the
// execute/forward/skip decisions with the cloud forward request they post.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <rapidjson/document.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "legacy/manager/ae_control.h"
#include "legacy/manager/manager_test_fixture.h"
#include "legacy/manager/remote_forward.h"

namespace legacy::manager {
namespace {
using testing::Sink;
using testing::Text;
using testing::UInt;

// The default parameters stay empty unless given, so a packet built from such an action carries
// only the address members and what the command adds.
devices::CapabilityAction Action(const char* code, const char* packet,
                                 std::map<std::string, std::string> params = {}) {
  devices::CapabilityAction a;
  a.code = code;
  a.packet_id = packet;
  a.params = std::move(params);
  return a;
}

void Capability(devices::QMD17InfoNode* dev, const char* name, const char* se,
                std::vector<devices::CapabilityAction> actions) {
  devices::CapabilityGroup g;
  g.name = name;
  g.se = se;
  g.actions = std::move(actions);
  dev->capabilities.push_back(std::move(g));
  // push_back may move the groups in memory, which would leave the pointers already in the index
  // dangling. So the whole index is rebuilt each time, with se and name both leading to the same
  // group.
  dev->capability_index.clear();
  for (const auto& group : dev->capabilities) {
    dev->capability_index[group.se] = &group;
    dev->capability_index[group.name] = &group;
  }
}

// The whole text is compared, not just the members, because the order of the members is part of
// the result. The cases include missing digits, numbers outside the tables, junk around items, an
// overflowing number and products with no grammar.
TEST(MapOldCmdToAeJson, TranslatesTheLegacyGrammarOfEachProduct) {
  struct Case {
    int32_t product;
    const char* text;
    const char* ae;  // nullptr: no translation
  } cases[] = {
      {3043, "temp:1a",
       R"({"se":"Temp_control_1","action":"set_cool_temp","cmd_type":"ae_action","params":{"val":"26"}})"},
      {3043, "temp:", nullptr},
      {3043, "mode:1",
       R"({"se":"Mode_control_1","action":"mode_cool","cmd_type":"ae_action","params":{"val":"0"}})"},
      {3043, "mode:4",
       R"({"se":"Mode_control_1","action":"mode_heat","cmd_type":"ae_action","params":{"val":"1"}})"},
      {3043, "mode:2", nullptr},
      {3043, "wind_speed:5",
       R"({"se":"Fan_control_1","action":"fan_high","cmd_type":"ae_action","params":{"val":"2"}})"},
      {3043, "wind_speed:2", nullptr},
      {3043, "no_2:1", R"({"se":"Switch_1","action":"turn_on","cmd_type":"ae_action","params":{"val":"1"}})"},
      {3043, "no_2:0",
       R"({"se":"Switch_1","action":"turn_off","cmd_type":"ae_action","params":{"val":"0"}})"},
      {3043, "hello", nullptr},
      {4010, "no_1:1,no_2:0",
       R"({"se":"Switch_1","action":"turn_on","cmd_type":"ae_action","params":{"relay_1":"1","val":"1","relay_2":"0"}})"},
      {4012, " ,no_3:0",
       R"({"se":"Switch_3","action":"turn_off","cmd_type":"ae_action","params":{"relay_3":"0","val":"0"}})"},
      {4007, "xno_2:1junk,no_4:1",
       R"({"se":"Switch_2","action":"turn_on","cmd_type":"ae_action","params":{"relay_2":"1","val":"1","relay_4":"1"}})"},
      {4008, ",, ,", nullptr},
      {4009, "no_1:1", nullptr},
      {4036, "no_1:1", nullptr},
      {4011, "no_99999999999:1",
       R"({"se":"Switch_2147483647","action":"turn_on","cmd_type":"ae_action","params":{"relay_2147483647":"1","val":"1"}})"},
  };
  devices::QMD17InfoNode dev;
  dev.dev_id = 25;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.product) + " " + c.text);
    dev.product_code = c.product;
    // A fresh string per case, so text left by an earlier translation cannot satisfy the
    // comparison.
    std::string out;
    EXPECT_EQ(MapOldCmdToAeJson(&dev, c.text, &out, nullptr), c.ae != nullptr);
    if (c.ae != nullptr) {
      EXPECT_EQ(out, c.ae);
    }
  }
  // After the loop dev still has product 4011, which does have a grammar, so the second refusal
  // can only be due to the null text.
  std::string out;
  EXPECT_FALSE(MapOldCmdToAeJson(nullptr, "no_1:1", &out, nullptr));
  EXPECT_FALSE(MapOldCmdToAeJson(&dev, nullptr, &out, nullptr));
}

TEST(MergeAeParams, MembersBecomeTextsAndOverrideDefaults) {
  rapidjson::Document d;
  d.Parse(
      R"({"val":5,"on":true,"off":false,"s":"x","f":1.5,"big":4294967295,"n":null,"a":[1],"o":{},"neg":-3})");
  // "val" shows a default being replaced and "keep" one that the object does not mention and so
  // survives.
  AeParamMap map{{"val", "1"}, {"keep", "k"}};
  MergeAeParams(d, &map);
  // The order is that of the sorted map, not of the input. "big" is above the signed 32-bit range
  // and "f" is not an integer, so both become empty, as do null, the array and the object.
  EXPECT_EQ(
      AeParamMapJson(map),
      R"({"a":"","big":"","f":"","keep":"k","n":"","neg":"-3","o":"","off":"0","on":"1","s":"x","val":"5"})");
  rapidjson::Document not_object;
  not_object.Parse("[1]");
  MergeAeParams(not_object, &map);
  // Ten members and "keep" make eleven entries; merging an array must leave that number as it is.
  EXPECT_EQ(map.size(), 11u);
}

// Covers the decision alone, without a manager or messages. The host is a process-wide singleton,
// so the fields set here are put back to 0 at the end to keep them from reaching later tests.
TEST(RemoteForwardDecide, FollowsOwnershipAndSourceAndTheSoftHostTable) {
  auto& host = devices::SmartHostData::Instance();
  host.hub_dev_id = 5;
  devices::QMD17InfoNode mine, unowned, remote;
  mine.center_control_id = 5;
  remote.center_control_id = 9;
  // With product 64028 ownership comes first: an own or unowned device runs here in all three
  // rows, and for a remote one source 1 skips, 2 does both and 0 or 7 forwards. With 65001 even
  // the hub's own device is not run here: source 0 forwards it, while 1, 3 and 7 skip.
  struct Case {
    int32_t product;
    const devices::QMD17InfoNode* dev;
    uint32_t source;
    RemoteDecision want;
  } cases[] = {
      {64028, &unowned, 0, kExecuteLocal},
      {64028, &unowned, 1, kExecuteLocal},
      {64028, &mine, 2, kExecuteLocal},
      {64028, &remote, 1, kSkip},
      {64028, &remote, 0, kForwardOnly},
      {64028, &remote, 7, kForwardOnly},
      {64028, &remote, 2, kExecuteLocalAndForward},
      {64028, nullptr, 0, kForwardOnly},
      {65001, &mine, 0, kForwardOnly},
      {65003, &remote, 2, kForwardOnly},
      {65001, &mine, 1, kSkip},
      {65001, &mine, 7, kSkip},
      {65001, &mine, 3, kSkip},
  };
  for (const Case& c : cases) {
    host.host_product_code = c.product;
    SCOPED_TRACE(std::to_string(c.product) + " source " + std::to_string(c.source));
    // Comparing the names instead of the numbers makes a failure readable.
    EXPECT_STREQ(RemoteDecisionName(RemoteForwardDecide(host, c.dev, c.source)), RemoteDecisionName(c.want));
  }
  // 9 is no decision, so this checks the fallback text.
  EXPECT_STREQ(RemoteDecisionName(9), "unknown");
  host.host_product_code = 0;
  host.hub_dev_id = 0;
}

// Runs the manager against sinks that join the bus under the station ids it posts to. Each test
// sends a command and then looks at which sink received what, so routing and packet contents are
// checked together.
class AeTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    for (uint32_t id : {359u, 360u, 365u, 366u, 368u, 371u, 376u}) {
      sinks_[id] = std::make_unique<Sink>();
      ASSERT_TRUE(sinks_[id]->Join(id));
    }
    Create();  // it takes the identity from the INI file
    auto& host = devices::SmartHostData::Instance();
    // Device 40 below belongs to centre 9 and is therefore remote to this hub, while the other
    // devices keep their default centre and run here.
    host.hub_dev_id = 5;
    host.host_product_code = 64028;
    host.gateway_id = "gw-1";
    host.sid = "sess-1";

    // One device per kind of route: 25 without an address, 26 with a numeric one, 27 with a chip
    // id, 28 without a station and 40 owned by another centre. The default "addr" of "x" on 25
    // must never arrive, as the manager overwrites it.
    auto* uart = testing::AddDevice(25, 2);
    uart->pid = 7;
    Capability(uart, "Relay", "Switch_1",
               {Action("turn_on", "sw.on", {{"val", "1"}, {"addr", "x"}}), Action("off", "sw.off"),
                Action("blank", "")});
    auto* rs485 = testing::AddDevice(26, 1);
    rs485->sub_addr = 9;
    Capability(rs485, "Relay", "Switch_1", {Action("turn_on", "rs.on")});
    auto* korv = testing::AddDevice(27, 19, 4036);
    // 20 characters, below the limit of 31, so the address is expected back uncut.
    korv->chip_id = "01:aa:bb:cc:dd:ee:ff";
    Capability(korv, "Curtain", "curtain_ctrl",
               {Action("open", "curtain.open", {{"position", "100"}, {"val", "1"}}),
                Action("half", "curtain.half", {{"position", "50"}})});
    // Comm kind 7 has no case in RouteOfDevice, so the command passes every check and is then
    // dropped for lack of a station.
    auto* plc = testing::AddDevice(28, 7);
    Capability(plc, "Relay", "Switch_1", {Action("turn_on", "plc.on")});
    auto* remote = testing::AddDevice(40, 2);
    remote->center_control_id = 9;
    Capability(remote, "Relay", "Switch_1", {Action("turn_on", "sw.on")});
  }
  // The base fixture is taken down first, while the sinks the manager posts to still exist.
  void TearDown() override {
    ManagerFixture::TearDown();
    sinks_.clear();
  }
  // Hands the manager the same message a station would send it. The source is written even when it
  // is 0, while a null topic leaves its key out altogether.
  void Command(uint32_t dev, const std::string& text, uint32_t source = 0, const char* topic = nullptr) {
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x402D00BE;
    m.SetUInt(0x5A0016, dev);
    m.SetUInt(0x5A004B, source);
    m.SetString(0x5A004C, text.c_str());
    if (topic != nullptr) m.SetString(0x5A004D, topic);
    Handle(m);
  }
  // Every sink's messages since the last call.
  std::map<uint32_t, std::vector<xmbs::XMBS_CTpdu>> Arrived() {
    // Got() returns everything a sink has received so far, and seen_ remembers how much of it was
    // already reported, starting from 0. A sink with nothing new has no entry in the result;
    // indexing it with [] then gives an empty list.
    std::map<uint32_t, std::vector<xmbs::XMBS_CTpdu>> out;
    for (auto& [id, sink] : sinks_) {
      EXPECT_TRUE(sink->Settle());
      auto got = sink->Got();
      for (size_t i = seen_[id]; i < got.size(); ++i) out[id].push_back(got[i]);
      seen_[id] = got.size();
    }
    return out;
  }
  std::map<uint32_t, std::unique_ptr<Sink>> sinks_;
  std::map<uint32_t, size_t> seen_;
};

// Each row goes from command text to the finished packet, or to the log line that explains why
// there is none. The rows cover the precedence of parameters, the address per channel, the curtain
// override and the points where a command is refused.
TEST_F(AeTest, CommandsBecomeTheExactLogicPacketsOfTheDevicesChannel) {
  struct Case {
    const char* what;
    uint32_t dev;
    const char* command;
    uint32_t station;  // 0: nothing posted
    const char* packet;
    const char* params;
    // -1 stands for a packet without the pid pair, as expected from devices whose pid is 0.
    int64_t pid;
    const char* log;
  } cases[] = {
      {"members without braces", 25, "  \"se\":\"Switch_1\",\"action\":\"turn_on\"  ", 371, "sw.on",
       R"({"addr":"","device_addr":"","val":"1"})", 7, "Logic Packet Dispatched: ID=sw.on"},
      {"action and params of the first actions element", 25,
       R"({"se":"Switch_1","actions":[{"action":"off","params":{"x":1}}]})", 371, "sw.off",
       R"({"addr":"","device_addr":"","x":"1"})", 7, nullptr},
      {"top-level params win over the element's and the defaults", 25,
       R"({"se":"Switch_1","action":"turn_on","actions":[{"params":{"val":7}}],"params":{"val":5}})", 371,
       "sw.on", R"({"addr":"","device_addr":"","val":"5"})", 7, nullptr},
      {"true and a real", 25, R"({"se":"Switch_1","action":"turn_on","params":{"val":true,"r":1.5}})", 371,
       "sw.on", R"({"addr":"","device_addr":"","r":"","val":"1"})", 7, nullptr},
      {"se only inside actions", 25, R"({"actions":[{"se":"Switch_1","action":"turn_on"}]})", 0, nullptr,
       nullptr, 0, "AE action mapping not found dev=25 se= action=turn_on ae_count=1"},
      {"rs485 address, no pid", 26, R"({"se":"Relay","action":"turn_on"})", 366, "rs.on",
       R"({"addr":"9","device_addr":"9"})", -1, nullptr},
      {"curtain override", 27, R"({"se":"curtain_ctrl","action":"open"})", 376, "korvble.control.device",
       R"({"addr":"01:aa:bb:cc:dd:ee:ff","device_addr":"01:aa:bb:cc:dd:ee:ff","raw_data":"01 01 F5 F5 F5 F5 F5 F5 F5 F5 F5 F5 F5 F5 F5 F5"})",
       -1, "[AE_SPECIAL] 4036 curtain override dev=27 action=open"},
      {"curtain without override", 27, R"({"se":"curtain_ctrl","action":"half"})", 376, "curtain.half",
       R"({"addr":"01:aa:bb:cc:dd:ee:ff","device_addr":"01:aa:bb:cc:dd:ee:ff","position":"50"})", -1,
       nullptr},
      {"no station for the channel", 28, R"({"se":"Switch_1","action":"turn_on"})", 0, nullptr, nullptr, 0,
       "AE dispatch skipped dev=28 reason=no_target_handle packet=plc.on comm=7"},
      {"empty packet id", 25, R"({"se":"Switch_1","action":"blank"})", 0, nullptr, nullptr, 0,
       "AE packet id empty dev=25 se=Switch_1 action=blank"},
      {"unknown device", 99, R"({"se":"Switch_1","action":"turn_on"})", 0, nullptr, nullptr, 0,
       "AE device node not found dev=99"},
      {"blanks only", 25, "   ", 0, nullptr, nullptr, 0, "AE Cmd Parse Error dev=25"},
      {"not json", 25, "{\"se\":", 0, nullptr, nullptr, 0, "AE Cmd Parse Error dev=25"},
      {"device 0", 0, R"({"se":"Switch_1"})", 0, nullptr, nullptr, 0,
       "HandleDeviceAEUp abort dev=0 reason=empty_device_or_cmd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Command(c.dev, c.command, 0, "t/1");
    auto arrived = Arrived();
    if (c.log != nullptr) {
      EXPECT_TRUE(LogHas(c.log));
    }
    if (c.station == 0) {
      // Only the channel stations are checked here, since a command that fails must not reach any
      // of them.
      for (uint32_t id : {365u, 366u, 368u, 371u, 376u}) EXPECT_TRUE(arrived[id].empty()) << id;
      continue;
    }
    // This has to be an ASSERT, because the next line reads element 0.
    ASSERT_EQ(arrived[c.station].size(), 1u);
    const auto& p = arrived[c.station][0];
    EXPECT_EQ(p.msgId, 0x402D00BDu);
    EXPECT_EQ(Text(p, 0x5A0020), c.packet);
    EXPECT_EQ(Text(p, 0x5A004C), c.params);
    EXPECT_EQ(UInt(p, 0x5A006A), c.pid);
    EXPECT_EQ(UInt(p, 0x5A0016), c.dev);
    EXPECT_EQ(Text(p, 0x5A004D), "t/1");
    // Packet id, parameters, device id and topic are the four pairs that are always there; a pid
    // makes five. The count would reveal an extra pair that the checks above do not look for.
    EXPECT_EQ(p.PairCount(), c.pid >= 0 ? 5u : 4u);
    // Only a KORV device is acknowledged to the MQTT client, with the request's topic.
    ASSERT_EQ(arrived[360].size(), c.station == 376 ? 1u : 0u);
    if (c.station == 376) {
      EXPECT_EQ(arrived[360][0].msgId, 0x402D0033u);
      EXPECT_EQ(Text(arrived[360][0], 0x5A004D), "t/1");
    }
  }
}

// A command text posted by the MQTT client stand-in (360) carries a line break and a
// stamp of its own: the manager's log shows it escaped inside the one line it belongs to.
TEST_F(AeTest, LineBreaksInACommandTextForgeNoLogLine) {
  const std::string forged = "[2026-01-01 00:00:00:000000]FAKE LINE";
  // The text is parsed before the device is looked up, so the unknown device gives the same parse
  // error as the known one. That is why two matching lines are expected below.
  for (uint32_t dev : {25u, 999u}) {  // parse error of a known device, and an unknown one
    xmbs::XMBS_CTpdu m;
    m.msgId = 0x402D00BE;
    m.sender = 360;
    m.receiver = 362;
    m.SetUInt(0x5A0016, dev);
    m.SetString(0x5A004C, ("{bad\r\n" + forged).c_str());
    // Sent over the bus from the sink instead of through Command(), so the text takes the full
    // receiving path before it is logged.
    ASSERT_EQ(sinks_[360]->PostMessage(m), 0);
  }
  Drain();
  const std::string log = testing::Slurp(log_path_);
  EXPECT_TRUE(LogHas("json={bad\\r\\n" + forged + "\n", 2)) << log;
  size_t lines = 0;
  // Moves from the start of one line to the next. The break at the end of the body is needed when
  // the last line has no newline: npos + 1 wraps to 0 and the loop would start over without end.
  for (size_t at = 0; at < log.size(); at = log.find('\n', at) + 1) {
    ++lines;
    // The forged text also starts with "[", so the check for a leading bracket below would not
    // notice it; this comparison does.
    EXPECT_NE(log.compare(at, forged.size(), forged), 0) << log;
    EXPECT_EQ(log[at], '[') << log.substr(at, 60);
    if (log.find('\n', at) == std::string::npos) break;
  }
  EXPECT_GT(lines, 2u);
  EXPECT_EQ(log.find('\r'), std::string::npos);
}

// Device 40 belongs to centre 9 and the hub is 5, so the source alone decides: 1 does nothing, 0
// only forwards, 2 forwards and also runs the command here.
TEST_F(AeTest, ADeviceOfAnotherCentreIsSkippedForwardedOrBoth) {
  struct Case {
    uint32_t source;
    bool forwarded, executed;
  } cases[] = {{1, false, false}, {0, true, false}, {2, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    Command(40, R"({"se":"Switch_1","action":"turn_on"})", c.source);
    auto arrived = Arrived();
    EXPECT_EQ(arrived[371].size(), c.executed ? 1u : 0u);
    ASSERT_EQ(arrived[359].size(), c.forwarded ? 1u : 0u);
    if (!c.forwarded) continue;
    const auto& f = arrived[359][0];
    EXPECT_EQ(f.msgId, 0x402D0037u);
    EXPECT_EQ(f.sender, 362u);
    EXPECT_EQ(Text(f, 0x5A0058), "/brivex/dev/transcommand");
    const std::string body = Text(f, 0x5A0059);
    ASSERT_FALSE(body.empty());
    EXPECT_EQ(body.back(), '\n');
    Json::Value v;
    ASSERT_TRUE(Json::Reader().parse(body, v));
    EXPECT_EQ(v["controlcenterID"].asInt(), 9);
    EXPECT_EQ(v["deviceid"].asInt(), 40);
    EXPECT_EQ(v["forward_type"].asString(), "ae");
    EXPECT_EQ(v["from_cloud"].asUInt(), c.source);
    EXPECT_EQ(v["gateway_id"].asString(), "gw-1");
    EXPECT_EQ(v["session"].asString(), "sess-1");
    // The id differs from request to request, so only its length can be compared.
    EXPECT_EQ(v["request_id"].asString().size(), 36u);
    EXPECT_EQ(v["transcommand"].asString(), R"({"se":"Switch_1","action":"turn_on"})");
    EXPECT_FALSE(v.isMember("topic"));
    EXPECT_FALSE(v.isMember("scene_id"));
    // The eight members checked above are all there may be; the count catches any that was added
    // by mistake.
    EXPECT_EQ(v.getMemberNames().size(), 8u);
  }
  EXPECT_TRUE(LogHas("[RemoteForward] TryForwardRemoteAE skip dev=40 reason=route_skip\n"));
  // A cloud command for a device of this hub runs here.
  Command(25, R"({"se":"Switch_1","action":"turn_on"})", 1);
  // The same source that skipped device 40 does not stop device 25, because the decision looks at
  // the owner first.
  EXPECT_EQ(Arrived()[371].size(), 1u);
}

TEST_F(AeTest, LegacyControlForwardCarriesTheSceneAndATopicOnlyForAe) {
  auto& host = devices::SmartHostData::Instance();
  const devices::QMD17InfoNode* remote = host.FindDevice(40);
  EXPECT_TRUE(TryForwardRemoteControl(host, *manager_, log_, remote, 40, "no_1:1", 0, 12));
  // False does not mean that nothing was sent: with source 2 the request goes out and the caller
  // still has to run the command itself.
  EXPECT_FALSE(TryForwardRemoteControl(host, *manager_, log_, remote, 40, "no_1:1", 2, 12));
  // Without a device node the legacy path neither forwards nor claims the command, although the
  // bare decision for a null device and source 0 is to forward.
  EXPECT_FALSE(TryForwardRemoteControl(host, *manager_, log_, nullptr, 40, "no_1:1", 0, 12));
  EXPECT_FALSE(TryForwardRemoteAE(host, *manager_, log_, remote, 40, "{}", "top/ic", 2));
  auto arrived = Arrived()[359];
  // Three of the four calls post a request; the one with the null device does not. Index 0 is
  // therefore the first legacy request and index 2 the AE one.
  ASSERT_EQ(arrived.size(), 3u);
  Json::Value legacy, ae;
  ASSERT_TRUE(Json::Reader().parse(Text(arrived[0], 0x5A0059), legacy));
  EXPECT_EQ(legacy["forward_type"].asString(), "general");
  EXPECT_EQ(legacy["scene_id"].asInt(), 12);
  EXPECT_FALSE(legacy.isMember("topic"));
  ASSERT_TRUE(Json::Reader().parse(Text(arrived[2], 0x5A0059), ae));
  EXPECT_EQ(ae["topic"].asString(), "top/ic");
  EXPECT_NE(legacy["request_id"].asString(), ae["request_id"].asString());
}

// Calls the two entry points of the manager directly, first the gate for new payloads and then the
// bridge for old texts, and tells from the arriving packets which way each text took.
TEST_F(AeTest, NewAeModelGateAndRs485Bridge) {
  auto* dev = devices::SmartHostData::Instance().FindDevice(25);
  struct Case {
    const char* payload;
    bool dispatched;
    const char* log;
  } cases[] = {
      {R"([{"se":"Switch_1","action":"turn_on"}])", false,
       nullptr},  // actions pass the gate; se is top-level only
      {R"({"cmd_type":"ae_action","se":"Switch_1","action":"off"})", true, nullptr},
      {"no_1:1", false, "[AE] reject legacy/non-json payload dev=25 payload=no_1:1"},
      {R"({"cmd_type":"general","se":"Switch_1"})", false,
       "[AE] reject non-AE payload dev=25 cmd_type=general"},
      {"  ", false, "[AE] reject empty payload dev=25"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    // The message has no device id, source or topic; the id used afterwards comes from the node
    // passed beside it.
    xmbs::XMBS_CTpdu m;
    m.SetString(0x5A004C, c.payload);
    manager_->DoNewAEModel(m, dev);
    EXPECT_EQ(Arrived()[371].size(), c.dispatched ? 1u : 0u);
    if (c.log != nullptr) {
      EXPECT_TRUE(LogHas(c.log));
    }
  }
  // Left by the array case: it was wrapped and passed the gate, and its action was taken from the
  // first element, but with no top-level se the lookup found nothing.
  EXPECT_TRUE(LogHas("AE action mapping not found dev=25 se= action=turn_on"));

  // A translatable thermostat text goes the AE way; anything else to station 366.
  auto* thermostat = testing::AddDevice(50, 1, 3043);
  // Comm kind 1 sends both the translated and the raw form to station 366, so one sink sees them
  // in order. The sub address 4 must show up as the address of the translated packet.
  thermostat->sub_addr = 4;
  Capability(thermostat, "Temp", "Temp_control_1", {Action("set_cool_temp", "th.temp")});
  xmbs::XMBS_CTpdu m;
  m.SetString(0x5A004C, "temp:1a");
  manager_->DoRS485DeviceAction(thermostat, m);
  // No thermostat form starts with "power:", so this text has no translation and has to arrive
  // unchanged.
  m.SetString(0x5A004C, "power:1");
  m.SetString(0x5A004D, "tp");
  manager_->DoRS485DeviceAction(thermostat, m);
  auto arrived = Arrived()[366];
  ASSERT_EQ(arrived.size(), 2u);
  // The message id tells the two ways apart: the first is a logic packet with merged parameters,
  // where hexadecimal 1a has become 26, and the second is the old control message with the raw
  // text.
  EXPECT_EQ(arrived[0].msgId, 0x402D00BDu);
  EXPECT_EQ(Text(arrived[0], 0x5A004C), R"({"addr":"4","device_addr":"4","val":"26"})");
  EXPECT_EQ(arrived[1].msgId, 0x002D0012u);
  EXPECT_EQ(arrived[1].sender, 362u);
  EXPECT_EQ(UInt(arrived[1], 0x5A0051), 3043);
  EXPECT_EQ(Text(arrived[1], 0x5A004C), "power:1");
  EXPECT_EQ(Text(arrived[1], 0x5A004D), "tp");
  EXPECT_TRUE(LogHas("[Bridge] Translate Old:[temp:1a] to NewJson:["));
}

}  // namespace
}  // namespace legacy::manager
