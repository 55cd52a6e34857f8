// The manager's device traffic end to end: IR commands and their duplicate filter,
// legacy control (curtain toggle, Modbus switch, PLC defaults, delete), RS485, UART and
// Modbus uplinks with the thermostat relays, switch keys and centres, heartbeats, PLC
// uplinks, panel replies and the double control of super panels.
#include "legacy/xmbs/rapidjson_assert.h"  // first: it configures RapidJSON

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <string>
#include <vector>

#include "legacy/devices/device_status.h"
#include "legacy/devices/host_helpers.h"
#include "legacy/manager/traffic_test_fixture.h"

namespace legacy::manager {
namespace {
using testing::AddPanel;
using testing::Text;
using testing::TrafficFixture;
using testing::UInt;

devices::SmartHostData& Host() { return devices::SmartHostData::Instance(); }

xmbs::XMBS_CTpdu Msg(uint32_t id, std::initializer_list<std::pair<uint32_t, uint32_t>> nums = {},
                     std::initializer_list<std::pair<uint32_t, const char*>> texts = {}) {
  xmbs::XMBS_CTpdu m;
  m.msgId = id;
  for (auto [k, v] : nums) m.SetUInt(k, v);
  for (auto [k, v] : texts) m.SetString(k, v);
  return m;
}

Json::Value Parse(const std::string& text) {
  Json::Value v;
  Json::Reader r;
  EXPECT_TRUE(r.parse(text, v)) << text;
  return v;
}

// The state object of a devvar report (carried as text or nested).
Json::Value ReportValue(const std::string& body) {
  Json::Value env = Parse(body);
  return env["value"].isString() ? Parse(env["value"].asString()) : env["value"];
}

void AddRelation(devices::QMD17InfoNode* dev, int32_t channel, int32_t scene) {
  auto* r = new devices::RelationNode();
  r->dev_id = dev->dev_id;
  r->dev_channel = channel;
  r->uc_scene_id = scene;
  dev->relations.AddTail(r);
}

// The device's chip-id entry under its chip id and its address.
void AddAddressEntry(devices::QMD17InfoNode* dev, const char* chip) {
  dev->chip_id = chip;
  auto* e = new devices::Device_ByChipID();
  e->dev_id = dev->dev_id;
  e->chip_id = chip;
  Host().plc_address_table[devices::HashAddr7(chip)] = e;
  Host().mac_address_table[devices::MacTextToKey(dev->dev_addr.c_str())] = e;
}

devices::IR433Node* AddCode(devices::QMD17InfoNode* dev, uint32_t sub, const char* name) {
  auto* code = new devices::IR433Node();
  code->sub_id = sub;
  code->name = name;
  code->frequency = 38000;
  code->value = "AQID";
  dev->ir433_codes.AddTail(code);
  return code;
}

class DeviceTrafficTest : public TrafficFixture {
 protected:
  std::vector<std::string> RelayCommands() {
    std::vector<std::string> out;
    for (const auto& m : M()->Self(0x402D002C))
      out.push_back(std::to_string(UInt(m, 0x5A0016)) + " " + Text(m, 0x5A004C));
    return out;
  }
  size_t SceneStarts() { return M()->Self(0x402D002A).size(); }
};

TEST_F(DeviceTrafficTest, IrDuplicateFilterDropsRepeatsOnceAndNeverFirstCommands) {
  auto* ir = AddPanel(20, 3007, 0, "e0:e1:e2:e3:e4");
  AddCode(ir, 1, "power_on");
  auto send = [&](uint32_t numeric, const char* host_id, uint32_t from_action = 0) {
    xmbs::XMBS_CTpdu m = Msg(0x402D0044, {{0x5A0016, 20}, {0x5A0060, 1}, {0x5A0079, from_action}},
                             {{0x5A0063, "power_on"}, {0x5A004E, host_id}});
    if (numeric != 0) m.SetUInt(0x5A0085, numeric);
    Run(m);
    return Take(361).size();
  };
  // A repeated id is dropped while it is remembered, with its log line.
  EXPECT_EQ(send(555, ""), 1u);
  EXPECT_EQ(send(555, ""), 0u);
  EXPECT_TRUE(LogHas("HandleIRSend Already deal this deviceID = [20],messageHostID = []"));
  // Two host ids whose first eight digits agree derive the same id: both are commands.
  const char* u1 = "12345678-aaaa-4bbb-8ccc-dddddddddddd";
  const char* u2 = "12345678-eeee-4fff-8aaa-bbbbbbbbbbbb";
  ASSERT_EQ(devices::ParseDigitsAsHexId(u1), devices::ParseDigitsAsHexId(u2));
  EXPECT_EQ(send(0, u1), 1u);
  EXPECT_EQ(send(0, u2), 1u);
  EXPECT_EQ(send(0, u2), 0u);  // its own repeat is still caught
  // Short host ids all derive 0; no id at all gives nothing to compare: never dropped.
  EXPECT_EQ(send(0, "short-1"), 1u);
  EXPECT_EQ(send(0, "short-2"), 1u);
  EXPECT_EQ(send(0, ""), 1u);
  EXPECT_EQ(send(0, ""), 1u);
  // A remembered entry expires after five seconds even in a small table.
  ASSERT_LT(Host().recent_commands.GetCount(), 16u);
  auto* seen = devices::FindNode<devices::MQTTAndTransNode>(Host().recent_commands, 555);
  ASSERT_NE(seen, nullptr);
  seen->time -= 3600;
  EXPECT_EQ(send(555, ""), 1u);
  EXPECT_EQ(send(555, ""), 0u);
  // An app command stores the key name as the device's status; one from a dumb control does not.
  devices::setDevvar(ir, "dev_status", "before");
  EXPECT_EQ(send(900, "", 1), 1u);
  EXPECT_EQ(devices::getDevvar(ir, "dev_status"), "before");
  EXPECT_EQ(send(901, "", 2), 1u);
  EXPECT_EQ(devices::getDevvar(ir, "dev_status"), "power_on");
  // A device of another hub: nothing.
  ir->center_control_id = 99;
  EXPECT_EQ(send(902, ""), 0u);
  EXPECT_TRUE(LogHas("HandleIRSend Need Transfer to another Host[99]"));
}

TEST_F(DeviceTrafficTest, ClimateCommandsOfIrAppliancesSendTheLearnedKey) {
  auto* ir = AddPanel(21, 3007, 0);
  AddCode(ir, 3, "M0_T26_S1");
  AddCode(ir, 3, "M3_T24_S2");
  struct Row {
    uint32_t action, kind;
    const char* text;
    const char* key;
  };
  for (const Row& r : {Row{7, 5, "", "M0_T26_S1"}, Row{7, 0, "24,3,50", "M3_T24_S2"},
                       Row{7, 0, "24,9,50", "_T24_S2"}, Row{1, 0, "", "power_on"}}) {
    M()->ClearSelf();
    xmbs::XMBS_CTpdu m = Msg(0x402D002C,
                             {{0x5A0016, 21},
                              {0x5A0051, 5005},
                              {0x5A0060, 3},
                              {0x5A0086, r.action},
                              {0x5A008B, r.kind},
                              {0x5A0088, 26},
                              {0x5A0089, 1},
                              {0x5A008A, 20}},
                             {{0x5A004C, r.text}});
    Run(m);
    Drain();  // the send it posted to itself
    for (auto& [id, sink] : sinks_) ASSERT_TRUE(sink->Settle());
    const auto sends = M()->Self(0x402D0044);
    ASSERT_EQ(sends.size(), 1u) << r.key;
    EXPECT_EQ(Text(sends[0], 0x5A0063), r.key);
    EXPECT_EQ(UInt(sends[0], 0x5A0079), 1);
    EXPECT_EQ(Take(361).size(), std::string(r.key)[0] == 'M' ? 1u : 0u) << r.key;
  }
  EXPECT_FALSE(devices::getDevvar(ir, "dev_status"));  // dumb control never sets it
}

TEST_F(DeviceTrafficTest, CurtainToggleModbusSwitchPlcDefaultAndDelete) {
  // The same command 3 s after the last one becomes "stop".
  auto* curtain = AddPanel(30, 3048, 0);
  std::vector<std::string> sent;
  for (int64_t at : {1000000, 1002999, 1006000, 1006500}) {
    M()->now_ms = at;
    const char* cmd = at == 1006500 ? "stop" : "open";
    Run(Msg(0x402D002F, {{0x5A0016, 30}}, {{0x5A004C, cmd}}));
    for (const auto& m : Take(361)) sent.push_back(Text(m, 0x5A004C));
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"open", "open", "stop", "stop"}));
  M()->now_ms = 0;
  curtain->center_control_id = 7;  // another centre's curtain: nothing is sent
  Run(Msg(0x402D002F, {{0x5A0016, 30}}, {{0x5A004C, "open"}}));
  EXPECT_TRUE(Take(361).empty());

  // Product 4014 over Modbus: the switch runs, both variables are set, two acknowledgements.
  auto* sw = AddPanel(31, 4014, 4);
  (void)sw;
  Run(Msg(0x402D002C, {{0x5A0016, 31}}, {{0x5A004C, "no_1:1"}, {0x5A004D, "t/31"}}));
  const auto runs = Take(368);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].msgId, 0x402D00B0u);
  EXPECT_EQ(UInt(runs[0], 0x5A0020), 1);
  EXPECT_EQ(Host().devvar.GetInt("31", "dev_status.status", -1), 1);
  EXPECT_EQ(Host().devvar.GetInt("31", "dev_status.status_1", -1), 0);
  const auto acks = Take(360);
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(Text(acks[1], 0x5A004D), "t/31");
  EXPECT_EQ(Reports().size(), 1u);
  AddPanel(32, 3043, 4);
  Run(Msg(0x402D002C, {{0x5A0016, 32}}, {{0x5A004C, "temp:20"}}));
  EXPECT_EQ(Take(360).size(), 1u);
  EXPECT_TRUE(Take(368).empty());

  // Product 4036 behind the PLC gets its default status once.
  auto* plc = AddPanel(33, 4036, 21);
  Run(Msg(0x402D002C, {{0x5A0016, 33}}, {{0x5A004C, "open"}}));
  const auto first = Reports();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(Parse(first[0])["dev_id"].asInt(), 33);
  EXPECT_EQ(Parse(first[0])["key"].asString(), "dev_status");
  EXPECT_EQ(ReportValue(first[0])["support1"].asString(), "1,1,1,1,0,0,0,0");
  EXPECT_EQ(devices::getDevvar(plc, "dev_status")->find("\"backlight\":0,\"signal\":5"), 1u);
  Run(Msg(0x402D002C, {{0x5A0016, 33}}, {{0x5A004C, "close"}}));
  EXPECT_TRUE(Reports().empty());

  (void)Take(370);
  // Deleting a PLC device posts its chip id to the PLC module and drops it with its entries.
  auto* gone = AddPanel(34, 4010, 21, "34:34:34:34:34");
  AddAddressEntry(gone, "01:34:34:34:34:34:34");
  Run(Msg(0x402D00A8, {{0x5A0016, 34}}));
  const auto del = Take(370);
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].msgId, 0x402D00A8u);
  EXPECT_EQ(Text(del[0], 0x5A001B), "01:34:34:34:34:34:34");
  EXPECT_EQ(Host().FindDevice(34), nullptr);
  EXPECT_EQ(Host().FindDeviceByMac("34:34:34:34:34"), nullptr);
  EXPECT_EQ(Host().plc_address_table.GetCount(), 0u);

  // A power-on report counts and is logged.
  auto* on = AddPanel(35, 4010, 0, "35:35:35:35:35");
  AddAddressEntry(on, "01:35:35:35:35:35:35");
  Run(Msg(0x402D0029, {}, {{0x5A0019, "35:35:35:35:35"}}));
  EXPECT_EQ(on->power_on_count, 1u);
}

TEST_F(DeviceTrafficTest, Rs485UartAndModbusUplinks) {
  struct Row {
    const char* what;
    uint32_t kind, pid, dev;
    const char* sub_address;
    const char* command;
    const char* sub_command;
    size_t scene_starts;  // relations run
    size_t reports, plc_posts;
  };
  auto* occupancy = AddPanel(40, 3031, 0);
  AddRelation(occupancy, 1, 401);
  AddRelation(occupancy, 4, 404);
  auto* modbus = AddPanel(41, 2015, 0);
  AddRelation(modbus, 1, 411);
  auto* key_panel = AddPanel(42, 4010, 0);
  auto* uart_sys = AddPanel(43, 4011, 0);
  uart_sys->chip_id = "01:43:43:43:43:43:43";
  auto* card = AddPanel(44, 4028, 0);
  (void)card;
  for (const Row& r : {
           Row{"occupancy 2 is stored, no relation", 1, 0, 40, "2", "", "2", 0, 0, 0},
           Row{"the same value again", 1, 0, 40, "2", "", "2", 0, 0, 0},
           Row{"occupancy 1 runs channel 1", 1, 0, 40, "1", "", "2", 1, 0, 0},
           Row{"another sub-command", 1, 0, 40, "0", "", "3", 0, 0, 0},
           Row{"occupancy 0 runs channel 4", 1, 0, 40, "0", "", "2", 1, 0, 0},
           Row{"unknown device", 1, 0, 49, "1", "", "2", 0, 0, 0},
           Row{"modbus 2015 command 0", 8, 0, 41, "", "0", "", 1, 0, 0},
           Row{"uart key panel state", 2, 0, 42, "5", "", "", 0, 1, 0},
           Row{"uart system command", 2, 10001, 0, "", "31", "{\"dev_id\":\"43\",\"cmd\":\"0\"}", 0, 0, 1},
           Row{"uart system delete", 2, 10001, 0, "", "20", "{\"dev_id\":\"43\"}", 0, 0, 1},
           Row{"uart system not an object", 2, 10001, 0, "", "31", "[1]", 0, 0, 0},
           Row{"uart system 24", 2, 10001, 0, "", "24", "{}", 0, 0, 0},
           Row{"other comm kind", 5, 0, 42, "5", "", "", 0, 0, 0},
       }) {
    M()->ClearSelf();
    Run(Msg(0x002D0038, {{0x5A003D, r.kind}, {0x5A0034, r.pid}, {0x5A0016, r.dev}},
            {{0x5A0054, r.sub_address}, {0x5A0086, r.command}, {0x5A0053, r.sub_command}}));
    EXPECT_EQ(SceneStarts(), r.scene_starts) << r.what;
    EXPECT_EQ(Reports().size(), r.reports) << r.what;
    EXPECT_EQ(Take(370).size(), r.plc_posts) << r.what;
  }
  EXPECT_EQ(Host().devvar.GetInt("self", "manExist", -1), 0);
  EXPECT_EQ(key_panel->channel_state, 5u);
  EXPECT_EQ(key_panel->channel_mask, 1u);
  // An offline device only logs.
  Host().devvar.SetInt("41", "dev_status.status", 0);
  M()->ClearSelf();
  Run(Msg(0x002D0038, {{0x5A003D, 8}, {0x5A0016, 41}}, {{0x5A0086, "0"}}));
  EXPECT_EQ(SceneStarts(), 0u);
}

TEST_F(DeviceTrafficTest, ThermostatFramesDriveTheLinkedRelays) {
  auto* t = AddPanel(50, 3043, 0);
  const char* links[][2] = {
      {"switch", "201,1"}, {"low", "201,2"}, {"mid", "201,3"}, {"high", "201,4"}, {"wind", "201,5"}};
  for (auto& l : links) devices::setDevvar(t, l[0], l[1]);
  t->thermostat_wind = 2;
  auto frame = [&](const char* hex) {
    M()->ClearSelf();
    Run(Msg(0x002D0038, {{0x5A003D, 1}, {0x5A0016, 50}}, {{0x5A0020, hex}}));
    return RelayCommands();
  };
  // Powered, mode 0, fan 2 unchanged, room 0x19 not above set 0x1A: fan relays, wind 0,
  // then everything off, then the report.
  EXPECT_EQ(frame("008000000002001900000000001A"),
            (std::vector<std::string>{"201 no_1:1", "201 no_2:0", "201 no_3:0", "201 no_4:1", "201 no_5:0",
                                      "201 no_1:0", "201 no_2:0", "201 no_3:0", "201 no_4:0"}));
  const auto reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(ReportValue(reports[0])["temp"].asInt(), 0x1A);
  EXPECT_TRUE(frame("008000000002001900000000001A").empty());  // the same frame again
  // State word 400: power 3, only the switch relay hears of it.
  EXPECT_EQ(frame("0190"), (std::vector<std::string>{"201 no_1:3"}));
  EXPECT_TRUE(Reports().empty());
  // Mode 1 with a new fan speed: fan relays twice and the speed is kept.
  EXPECT_EQ(frame("0090000100000015000000000016"),
            (std::vector<std::string>{"201 no_1:1", "201 no_2:0", "201 no_3:1", "201 no_4:0", "201 no_5:1",
                                      "201 no_2:0", "201 no_3:1", "201 no_4:0"}));
  EXPECT_EQ(t->thermostat_wind, 1);
}

TEST_F(DeviceTrafficTest, SwitchKeysRunHereOrAtAnOnlineCentre) {
  auto* remote = AddPanel(60, 4010, 0, "60:60:60:60:60");
  AddAddressEntry(remote, "01:60:60:60:60:60:60");
  AddRelation(remote, 2, 602);
  remote->center_control_id = 9;
  auto key = [&] {
    M()->ClearSelf();
    Run(Msg(0x402D0039, {{0x5A0020, 2}, {0x5A0085, 5}}, {{0x5A0019, "60:60:60:60:60"}}));
    return std::make_pair(SceneStarts(), Take(373).size());
  };
  EXPECT_EQ(key(), std::make_pair(size_t{1}, size_t{0}));
  EXPECT_TRUE(LogHas("[UdpBus] not online 9\n"));
  M()->now_ms = 500000000;
  {
    std::lock_guard l(Host().online_centers_mutex);
    Host().online_centers[9] = 500000000 - 120000;
  }
  EXPECT_EQ(key(), std::make_pair(size_t{0}, size_t{1}));
  {
    std::lock_guard l(Host().online_centers_mutex);
    Host().online_centers[9] = 500000000 - 120001;
  }
  EXPECT_EQ(key(), std::make_pair(size_t{1}, size_t{0}));
  EXPECT_TRUE(LogHas("[UdpBus] device 9 offline (timeout)\n"));
  EXPECT_EQ(Host().online_centers.count(9), 0u);
  // A key handed over from another host: kind 2 runs the relation of the key.
  M()->ClearSelf();
  Run(Msg(0x402D003B, {{0x5A0016, 60}}, {{0x5A004C, "2,1,2"}}));
  EXPECT_EQ(SceneStarts(), 1u);
  M()->ClearSelf();
  Run(Msg(0x402D003B, {{0x5A0016, 60}}, {{0x5A004C, "2,1"}}));
  EXPECT_EQ(SceneStarts(), 0u);
}

std::vector<uint8_t> Heart(std::vector<uint8_t> payload, size_t size = 43) {
  std::vector<uint8_t> f(size, 0);
  f[12] = 3;
  f[17] = 0xFF;
  f[18] = static_cast<uint8_t>(payload.size());
  for (size_t i = 0; i < payload.size() && 19 + i < size; ++i) f[19 + i] = payload[i];
  return f;
}

TEST_F(DeviceTrafficTest, HeartbeatsStoreAndReportStates) {
  auto beat = [&](uint32_t dev, const std::vector<uint8_t>& frame) {
    xmbs::XMBS_CTpdu m = Msg(0x402D0028, {{0x5A0016, dev}});
    m.SetBytes(0x5A0029, frame.data(), static_cast<uint32_t>(frame.size()));
    Run(m);
    return Reports();
  };
  // A key panel reporting 2 for a channel stored as 0 is a change, but the channel keeps 0.
  auto* piano = AddPanel(70, 4010, 0);
  devices::SetDevStatusChannel(70, 1, 0);
  devices::SetDevStatusChannel(70, 2, 1);
  devices::SetDevStatusChannel(70, 3, 1);
  EXPECT_EQ(beat(70, Heart({0, 2, 1, 1})).size(), 1u);
  EXPECT_EQ(devices::GetDevStatusChannel(70, 1), 0);
  EXPECT_EQ(beat(70, Heart({0, 0, 1, 1})).size(), 0u);  // nothing changed
  EXPECT_EQ(piano->power_on_count, 2u);

  // A super panel without "key_number" reads six keys and closes with status_7.
  auto* sp = AddPanel(71, 3044, 0);
  auto r = beat(71, Heart({0, 0, 0, 0, 1, 2, 2, 0, 5, 1}));
  ASSERT_EQ(r.size(), 1u);
  Json::Value s = ReportValue(r[0]);
  EXPECT_EQ(s["status_1"].asInt(), 0);
  EXPECT_EQ(s["status_2"].asInt(), 1);
  EXPECT_EQ(s["status_5"].asInt(), 5);
  EXPECT_EQ(s["status_7"].asInt(), 1);
  EXPECT_EQ(sp->channel_state, 0b10110u);
  EXPECT_EQ(Parse(*devices::getDevvar(sp, "dev_status")), s);

  // A relay key of a coupled super panel sets its partner's key and reports the partner.
  auto* partner = AddPanel(72, 3047, 0);
  partner->channel_mask = 0xFF;  // every channel's state known
  sp->double_control = "71:2,72:3";
  partner->double_control = "72:3,71:2";
  r = beat(71, Heart({1, 2, 2, 0, 1, 2, 1, 1, 1, 1}));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(partner->channel_state, 0b100u);
  EXPECT_EQ(Parse(r[1])["dev_id"].asString(), "72");
  EXPECT_EQ(ReportValue(r[1])["status_3"].asInt(), 1);

  // A Y7 panel whose button_status is not JSON.
  auto* y7 = AddPanel(73, 4043, 0);
  devices::setDevvar(y7, "button_status", "not json");
  r = beat(73, Heart({0, 1, 1}));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(ReportValue(r[0]), Parse("{\"config\":1,\"signal\":5,\"status_1\":1,\"status\":1}"));

  // The VRV gateway posts its unit list with the identity quoted.
  AddPanel(74, 3050, 0);
  Host().sid = "s\"id";
  Host().home_id_number = 12;
  r = beat(74, Heart({0, 0, 0b10, 0b1, 0, 0, 1, 1, 24, 2, 3, 25, 1, 30, 16, 0, 0}));
  ASSERT_EQ(r.size(), 2u);
  const Json::Value list = Parse(r[0]);
  EXPECT_EQ(list["sid"].asString(), "s\"id");
  EXPECT_EQ(list["home_id"].asString(), "12");
  EXPECT_EQ(list["list"], Parse("[2,9]"));
  EXPECT_EQ(Parse(r[1])["dev_id"].asString(), "74:1");

  // Short frames are dropped with a line; the beat still counts.
  AddPanel(75, 3043, 0);
  EXPECT_TRUE(beat(75, std::vector<uint8_t>(10, 0)).empty());
  std::vector<uint8_t> cut = Heart({1, 2, 3, 4, 5, 6}, 22);
  EXPECT_TRUE(beat(75, cut).empty());
  EXPECT_TRUE(LogHas("short frame"));
  EXPECT_EQ(Host().FindDevice(75)->power_on_count, 2u);
}

TEST_F(DeviceTrafficTest, PlcUplinksAndPanelReplies) {
  auto* panel = AddPanel(80, 4010, 21, "80:80:80:80:80");
  AddAddressEntry(panel, "01:aa:bb:cc:dd:ee:ff");
  auto up = [&](const char* rsl, const char* payload) {
    Run(Msg(0x402D00A4, {}, {{0x5A0088, rsl}, {0x5A0089, payload}}));
    return Reports().size();
  };
  Host().devvar.SetInt("self", "VRNQType", 0);
  EXPECT_EQ(up("k2@SE1.aabbccddeeff", "{\"id\":\"_open\",\"name\":\"k\",\"type\":\"switch\"}"), 1u);
  EXPECT_EQ(Host().devvar.GetInt("80", "dev_status.status_2", -1), 1);
  EXPECT_EQ(up("k2@SE1.aabbccddeeff", "{\"id\":\"_open\",\"type\":\"switch\"}"), 0u);  // no name
  EXPECT_EQ(up("k2aabbccddeeff", "{}"), 0u);
  EXPECT_TRUE(LogHas("HandlePLCDeviceUpAction: strSrcRSL error!\n"));
  EXPECT_EQ(up("k2@SE1.ffffffffffff", "{}"), 0u);
  EXPECT_TRUE(LogHas("HandlePLCDeviceUpAction Device_ByChipID is NULL!\n"));
  panel->product_code = 3031;
  EXPECT_EQ(up("x@SE1.aabbccddeeff", "{\"type\":\"body_sensor\",\"data\":1}"), 0u);
  EXPECT_EQ(Host().devvar.GetText("80", "dev_status.occupancy"), "true");
  EXPECT_EQ(up("x@SE1.aabbccddeeff", "{\"type\":\"body_sensor\",\"data\":\"2\"}"), 0u);
  EXPECT_EQ(Host().devvar.GetText("80", "dev_status.occupancy"), "false");
  EXPECT_EQ(up("x@SE1.aabbccddeeff", "{\"type\":\"body_sensor\",\"data\":[1]}"), 0u);
  EXPECT_EQ(Host().devvar.GetText("80", "dev_status.occupancy"), "false");

  // The relay configuration a PLC device reported.
  auto config = [&](std::vector<uint8_t> bytes) {
    xmbs::XMBS_CTpdu m = Msg(0x202D0032, {}, {{0x5A0054, "aabbccddeeff"}});
    m.SetBytes(0x5A0053, bytes.data(), static_cast<uint32_t>(bytes.size()));
    Run(m);
    return Reports();
  };
  auto r = config({0, 0x00, 0x05, 1, 4});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(ReportValue(r[0]),
            Parse("{\"status_1\":2,\"status_2\":0,\"config\":1,\"relay_number\":2,\"signal\":5,"
                  "\"status\":2}"));
  EXPECT_FALSE(Parse(r[0]).isMember("time"));
  EXPECT_TRUE(config({0, 0x00, 0x05, 1}).empty());  // short
  EXPECT_TRUE(config({0, 0x00, 0x01, 3}).empty());  // unknown byte
  EXPECT_TRUE(config({0, 0x00}).empty());

  // Per-key results of a key panel command.
  panel->product_code = 4010;
  panel->channel_mask = 0;
  panel->channel_state = 0;
  auto reply = [&](const char* addr, std::vector<uint8_t> bytes) {
    xmbs::XMBS_CTpdu m = Msg(0x202D0012, {}, {{0x5A0019, addr}});
    m.SetBytes(0x5A0029, bytes.data(), static_cast<uint32_t>(bytes.size()));
    Run(m);
    return Reports();
  };
  r = reply("80:80:80:80:80", {0xFF, 2, 1});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(ReportValue(r[0]),
            Parse("{\"config\":1,\"signal\":5,\"status_1\":2,\"status_2\":0,\"status_3\":1,"
                  "\"status_4\":1,\"status\":2}"));
  EXPECT_EQ(Parse(r[0])["productcode"].asInt(), 4010);
  EXPECT_EQ(panel->channel_state, 0b100u);
  EXPECT_EQ(panel->channel_mask, 3u * 256 + 0b10);
  EXPECT_TRUE(reply("80:80:80:80:80", {0xFF, 2}).empty());  // fewer bytes than keys
  EXPECT_EQ(panel->reply_count, 2u);
  // The hub's own reply.
  r = reply("77:77:77:77:77", {241, 0, 7, 255});
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(ReportValue(r[0])["index_1"].asInt(), 2);
  EXPECT_EQ(ReportValue(r[0])["index_2"].asInt(), 255);
  EXPECT_TRUE(reply("77:77:77:77:77", {241, 0}).empty());
}

TEST_F(DeviceTrafficTest, DoubleControlBindRebindAndUnbindKeepBothPanelsCoupled) {
  auto* a = AddPanel(11, 3044, 0, "11:11:11:11:11");
  auto* b = AddPanel(12, 3047, 0, "12:12:12:12:12");
  auto* c = AddPanel(13, 3044, 0, "13:13:13:13:13");
  auto bind = [&](uint32_t src, uint32_t key, uint32_t dst, const char* command) {
    Run(Msg(0x402D006A, {{0x5A0016, src}, {0x5A003B, dst}, {0x5A0044, key}}, {{0x5A004C, command}}));
    return Take(361).size();
  };
  EXPECT_EQ(bind(11, 2, 12, "no_3:1"), 1u);
  EXPECT_STREQ(a->double_control.c_str(), "11:2,12:3");
  EXPECT_STREQ(b->double_control.c_str(), "12:3,11:2");
  EXPECT_EQ(Reports().size(), 2u);
  EXPECT_EQ(bind(11, 2, 13, "no_1:1"), 1u);  // rebind
  EXPECT_STREQ(a->double_control.c_str(), "11:2,13:1");
  EXPECT_STREQ(b->double_control.c_str(), "");
  EXPECT_STREQ(c->double_control.c_str(), "13:1,11:2");
  EXPECT_EQ(Reports().size(), 3u);     // the old partner hears of it too
  EXPECT_EQ(bind(13, 1, 12, ""), 1u);  // unbind from the other side
  EXPECT_STREQ(a->double_control.c_str(), "");
  EXPECT_STREQ(c->double_control.c_str(), "");
  EXPECT_EQ(bind(11, 2, 11, "no_2:1"), 0u);  // a key cannot pair with itself
  a->center_control_id = 5;
  EXPECT_EQ(bind(11, 2, 12, "no_3:1"), 0u);
  EXPECT_STREQ(a->double_control.c_str(), "");

  (void)Reports();
  // A relay command of a key panel: relay byte, then the nested status object.
  auto* kp = AddPanel(14, 4010, 0);
  kp->channel_mask = 0x300;
  Run(Msg(0x402D002D, {{0x5A0016, 14}}, {{0x5A004C, "no_1:1,no_2:0,no_3:1"}}));
  EXPECT_EQ(kp->channel_mask, 0x305u);
  EXPECT_EQ(Take(361).size(), 1u);
  const auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(Parse(r[0])["value"].isObject());
  EXPECT_EQ(Parse(r[0])["value"]["relay_number"].asInt(), 2);
}

TEST_F(DeviceTrafficTest, ScreenCommandsBecomeLegacyCommands) {
  auto* curtain = AddPanel(90, 3048, 0);
  (void)curtain;
  auto screen = [&](std::initializer_list<std::pair<uint32_t, uint32_t>> keys) {
    xmbs::XMBS_CTpdu m = Msg(0x402D0062, keys);
    m.SetUInt(0x5A0016, 90);
    Run(m);
    const auto got = Take(361);
    return got.empty() ? std::string("<none>") : Text(got[0], 0x5A004C);
  };
  EXPECT_EQ(screen({{0x5A0087, 1}, {0x5A0086, 1}}), "open");
  EXPECT_EQ(screen({{0x5A0087, 1}, {0x5A0086, 9}}), "null");
  EXPECT_EQ(screen({{0x5A0087, 2}, {0x5A008B, 14}, {0x5A008A, 50}}), "wind_speed:3");
  EXPECT_EQ(screen({{0x5A0087, 2}, {0x5A008B, 5}, {0x5A008A, 51}}), "wind_speed:5");
  EXPECT_EQ(screen({{0x5A0087, 2}, {0x5A008B, 10}, {0x5A0088, 23}}), "temp:23");
  EXPECT_EQ(screen({{0x5A0087, 7}}), "<none>");
  // A screen relay (b_transit 30) is acknowledged to the cloud.
  AddPanel(91, 4010, 30, "1:2:3:4:22");
  Run(Msg(0x402D002C, {{0x5A0016, 91}}, {{0x5A004C, "no_1:1"}, {0x5A004D, "t/91"}}));
  const auto acks = Take(360);
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(Text(acks[0], 0x5A004D), "t/91");
  EXPECT_EQ(Text(acks[0], 0x5A004C), "{\"cost_time\":0,\"ret\":0,\"retry\":0}\n");
}

}  // namespace
}  // namespace legacy::manager
