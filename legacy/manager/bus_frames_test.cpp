// The legacy command builders byte for byte: every case is run through the manager and
// what reaches the stand-in bus stations is compared with the frames a python3 helper
// (testdata/bus_frames.py) builds on its own from the same inputs.
#include <gtest/gtest.h>
#include <json/value.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "legacy/devices/device_status.h"
#include "legacy/devices/wifi_info.h"
#include "legacy/manager/traffic_test_fixture.h"
#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {
using testing::AddPanel;
using testing::BusLine;
using testing::TrafficFixture;

struct Case {
  Json::Value spec;
  xmbs::XMBS_CTpdu msg;
};

Json::Value DeviceSpec(const devices::QMD17InfoNode& d) {
  Json::Value v(Json::objectValue);
  v["dev_id"] = d.dev_id;
  v["product_code"] = d.product_code;
  v["b_transit"] = d.b_transit;
  v["dev_addr"] = d.dev_addr.c_str();
  v["chip_id"] = d.chip_id.c_str();
  v["channel_state"] = d.channel_state;
  v["channel_mask"] = d.channel_mask;
  v["b_scripting"] = d.b_scripting;
  v["sub_addr"] = d.sub_addr;
  return v;
}

class BusFramesTest : public TrafficFixture {
 protected:
  Case Make(const char* name, const char* handler, devices::QMD17InfoNode* dev, uint32_t msg_id) {
    Case c;
    c.spec["name"] = name;
    c.spec["handler"] = handler;
    if (dev != nullptr) c.spec["device"] = DeviceSpec(*dev);
    c.spec["keys"] = Json::Value(Json::objectValue);
    c.msg.msgId = msg_id;
    if (dev != nullptr) c.msg.SetUInt(0x5A0016, dev->dev_id);
    return c;
  }
  static void Command(Case* c, const char* command, const char* topic) {
    c->msg.SetString(0x5A004C, command);
    c->msg.SetString(0x5A004D, topic);
    c->spec["keys"]["command"] = command;
    c->spec["keys"]["topic"] = topic;
  }
};

devices::IR433Node* AddCode(devices::QMD17InfoNode* dev, uint32_t sub, const char* name, uint32_t freq,
                            uint32_t type, uint32_t send_number, const char* value) {
  auto* code = new devices::IR433Node();
  code->dev_id = dev->dev_id;
  code->sub_id = sub;
  code->name = name;
  code->frequency = freq;
  code->type = type;
  code->send_number = send_number;
  code->value = value;
  dev->ir433_codes.AddTail(code);
  return code;
}

Json::Value CodeSpec(const devices::IR433Node& c) {
  Json::Value v(Json::objectValue);
  v["frequency"] = c.frequency;
  v["type"] = c.type;
  v["send_number"] = c.send_number;
  v["value"] = c.value.c_str();
  return v;
}

TEST_F(BusFramesTest, BuildersMatchTheIndependentHelper) {
  devices::SmartHostData& host = devices::SmartHostData::Instance();
  std::vector<Case> cases;

  // Legacy control routed by product and transport.
  auto* a = AddPanel(101, 4007, 0);
  a->channel_state = 5;
  a->channel_mask = 0x607;
  cases.push_back(Make("qmd17_form_a", "dumb", a, 0x402D002C));
  Command(&cases.back(), "no_1:1,no_2:0", "topic/a");
  auto* b = AddPanel(102, 4009, 0, "a0:a1:a2:a3:a4");
  devices::setDevvar(b, "dev_status", "{\"status\":1}");
  cases.push_back(Make("qmd17_form_b", "dumb", b, 0x402D002C));
  Command(&cases.back(), "open", "topic/b");
  cases.back().spec["status_text"] = "{\"status\":1}";
  auto* c = AddPanel(103, 4010, 21);
  c->chip_id = "01:11:22:33:44:55:66";
  c->channel_state = 3;
  cases.push_back(Make("plc", "dumb", c, 0x402D002C));
  Command(&cases.back(), "no_3:1", "topic/c");
  auto* d = AddPanel(104, 4010, 4);
  d->b_scripting = 3;
  d->sub_addr = 7;
  cases.push_back(Make("modbus_relay", "dumb", d, 0x402D002C));
  Command(&cases.back(), "no_2:1", "topic/d");
  auto* e = AddPanel(105, 4028, 2);
  cases.push_back(Make("power_card_rs485_nothing", "dumb", e, 0x402D002C));
  Command(&cases.back(), "no_1:1", "");
  auto* f = AddPanel(106, 6024, 0);
  cases.push_back(Make("no_legacy_commands", "dumb", f, 0x402D002C));
  Command(&cases.back(), "open", "");
  auto* g = AddPanel(107, 4048, 8);
  cases.push_back(Make("light_qmd17", "dumb", g, 0x402D002C));
  Command(&cases.back(), "no_1:0", "t/g");
  auto* h = AddPanel(108, 4010, 6);
  cases.push_back(Make("unknown_transit_nothing", "dumb", h, 0x402D002C));
  Command(&cases.back(), "no_1:0", "t/h");

  // Curtains.
  auto* k = AddPanel(110, 3048, 0, "c0:c1:c2:c3:c4");
  cases.push_back(Make("set_curtain", "curtain", k, 0x402D0058));
  Command(&cases.back(), "open", "t/k");
  auto* l = AddPanel(111, 3048, 0, "d0:d1:d2:d3:d4");
  devices::setDevvar(l, "dev_status", "{\"status\":0}");
  cases.push_back(Make("open_direct", "open", l, 0x402D002F));
  Command(&cases.back(), "close", "t/l");
  cases.back().spec["status_text"] = "{\"status\":0}";

  // IR and 433.
  auto* ir = AddPanel(120, 3007, 0, "e0:e1:e2:e3:e4");
  AddCode(ir, 2, "power_on", 38000, 1, 0, "AQIDBAUGBwgJCgsMDQ4PEBES");
  cases.push_back(Make("ir_send", "ir_send", ir, 0x402D0044));
  cases.back().msg.SetUInt(0x5A0060, 2);
  cases.back().msg.SetString(0x5A0063, "power_on");
  cases.back().msg.SetUInt(0x5A0062, 9);
  cases.back().msg.SetUInt(0x5A0085, 7001);
  cases.back().spec["keys"]["timed"] = 9;
  cases.back().spec["code"] = CodeSpec(*host.FindIR433Node(ir, 2, "power_on"));
  cases.push_back(Make("ir_test", "ir_test", ir, 0x402D0043));
  cases.back().msg.SetString(0x5A004C, "q83v7g==");
  cases.back().msg.SetUInt(0x5A0061, 0x12345);
  cases.back().msg.SetUInt(0x5A0085, 7002);
  cases.back().spec["keys"]["command"] = "q83v7g==";
  cases.back().spec["keys"]["frequency"] = 0x12345;
  auto* mushroom = new devices::SmartInfoNode();
  mushroom->dev_id = 121;
  mushroom->product_code = 64009;
  host.smart_device_table[121] = mushroom;
  cases.push_back(Make("ir_mushroom", "ir_mushroom", nullptr, 0x402D0043));
  cases.back().msg.SetUInt(0x5A0016, 121);
  cases.back().msg.SetString(0x5A004C, "AAEC/w");
  cases.back().msg.SetUInt(0x5A0061, 433);
  cases.back().spec["keys"]["command"] = "AAEC/w";
  cases.back().spec["keys"]["frequency"] = 433;
  const char* twenty = "FBUWFxgZGhscHR4fICEiIyQlJic=";  // 20 bytes
  struct Learned {
    const char* name;
    uint32_t type, send_number;
    const char* value;
  };
  for (const Learned& lc : {Learned{"lib_type1", 1, 0, twenty}, Learned{"lib_type2", 2, 0, twenty},
                            Learned{"lib_type3", 3, 7, twenty}, Learned{"lib_type4", 4, 0x1FF, twenty},
                            Learned{"lib_type9", 9, 3, "AQID"}, Learned{"lib_type201", 201, 0, ""},
                            Learned{"lib_bad_base64", 2, 0, "AQIDBA*AAAA"}}) {
    AddCode(ir, 5, lc.name, 0, lc.type, lc.send_number, lc.value);
    cases.push_back(Make(lc.name, "ir_learn", ir, 0x402D007D));
    cases.back().msg.SetUInt(0x5A0060, 5);
    cases.back().msg.SetString(0x5A0063, lc.name);
    cases.back().spec["code"] = CodeSpec(*host.FindIR433Node(ir, 5, lc.name));
  }

  // Key panel relays and super panels.
  auto* r1 = AddPanel(130, 4010, 0);
  cases.push_back(Make("relay_key_panel", "relay", r1, 0x402D002D));
  Command(&cases.back(), "no_1:1,no_2:0,no_3:1", "");
  auto* r2 = AddPanel(131, 4010, 21);
  r2->chip_id = "01:aa:bb:cc:dd:ee:ff";
  cases.push_back(Make("relay_plc_panel", "relay", r2, 0x402D002D));
  Command(&cases.back(), "no_1:1", "");
  cases.back().spec["device"]["chip_id"] = "01:aa:bb:cc:dd:ee:ff";
  auto* r3 = AddPanel(132, 3044, 0);
  cases.push_back(Make("relay_super_panel", "relay", r3, 0x402D002D));
  Command(&cases.back(), "no_2:1", "");
  cases.back().msg.SetUInt(0x5A0020, 10);
  cases.back().spec["keys"]["mode"] = 10;
  auto* r4 = AddPanel(133, 2002, 0);
  cases.push_back(Make("relay_other", "relay", r4, 0x402D002D));
  Command(&cases.back(), "no_1:0", "");
  auto* src = AddPanel(140, 3044, 0, "11:11:11:11:11");
  auto* dst = AddPanel(141, 3047, 0, "22:22:22:22:22");
  devices::setDevvar(src, "key_number", "4");
  cases.push_back(Make("double_control_bind", "bind", src, 0x402D006A));
  cases.back().msg.SetUInt(0x5A003B, 141);
  cases.back().msg.SetUInt(0x5A0044, 2);
  cases.back().msg.SetString(0x5A004C, "no_3:1");
  cases.back().msg.SetUInt(0x5A0053, 77);
  cases.back().msg.SetUInt(0x5A005B, 88);
  cases.back().spec["keys"]["command"] = "no_3:1";
  cases.back().spec["keys"]["source_key"] = 2;
  cases.back().spec["keys"]["pass_53"] = 77;
  cases.back().spec["keys"]["pass_5b"] = 88;
  cases.back().spec["key_number"] = 4;
  cases.back().spec["target"] = DeviceSpec(*dst);

  // UART system command and the PLC actions of a scene.
  auto* u = AddPanel(150, 4011, 0);
  u->chip_id = "01:01:02:03:04:05:06";
  u->channel_state = 1;
  u->channel_mask = 3;
  cases.push_back(Make("uart_system_command", "uart_sys", u, 0x002D0038));
  cases.back().msg.SetUInt(0x5A003D, 2);
  cases.back().msg.SetUInt(0x5A0034, 10001);
  cases.back().msg.SetString(0x5A0086, "31");
  cases.back().msg.SetString(0x5A0053, "{\"dev_id\":\"150\",\"cmd\":\"1\"}");
  cases.back().spec["keys"]["sub_command"] = "{\"dev_id\":\"150\",\"cmd\":\"1\"}";
  auto* scene = new devices::HostSceneNode();
  scene->scene_id = 61;
  Json::Value actions(Json::arrayValue);
  for (auto [dev_id, kind, product, command] :
       {std::tuple{150u, "general", "4011", "no_1:1"}, std::tuple{151u, "ae", "4010", "x"},
        std::tuple{152u, "protocol_version", "3043", "temp:18"}}) {
    auto* act = new devices::HostSceneActionNode();
    act->dev_id = dev_id;
    act->cmd_type = kind;
    act->product_code = product;
    act->command = command;
    act->scene_id = 61;
    scene->actions.AddTail(act);
    Json::Value j(Json::objectValue);
    j["dev_id"] = dev_id;
    j["cmd_type"] = kind;
    j["product_code"] = product;
    j["command"] = command;
    actions.append(j);
  }
  host.scene_table[61] = scene;
  cases.push_back(Make("plc_scene", "plc_scene", nullptr, 0x002D0033));
  cases.back().msg.SetString(0x5A0053, "61");
  cases.back().spec["scene_id"] = 61;
  cases.back().spec["actions"] = actions;

  // Ours: what reached the stations, per case.
  std::map<std::string, std::vector<std::string>> ours;
  for (Case& k2 : cases) {
    Run(k2.msg);
    std::vector<std::string>& lines = ours[k2.spec["name"].asString()];
    for (uint32_t station : {361u, 368u, 370u})
      for (const auto& m : Take(station)) lines.push_back(BusLine(m));
  }

  // Theirs.
  Json::Value all(Json::arrayValue);
  for (const Case& k2 : cases) all.append(k2.spec);
  { std::ofstream(dir_ / "cases.json") << xmbs::JsonToCompactText(all); }
  std::string printed;
  const std::string script = std::string(TESSIVA_TESTDATA_DIR) + "/bus_frames.py";
  ASSERT_EQ(devices::RunArgvReadOutput({"python3", script, (dir_ / "cases.json").string()}, &printed), 0)
      << printed;
  std::map<std::string, std::vector<std::string>> theirs;
  std::istringstream in(printed);
  std::string line, current;
  while (std::getline(in, line)) {
    if (line.find(' ') == std::string::npos) {
      current = line;
      theirs[current];
    } else {
      theirs[current].push_back(line);
    }
  }
  ASSERT_EQ(theirs.size(), cases.size());
  size_t frames = 0;
  for (const auto& [name, lines] : theirs) frames += lines.size();
  EXPECT_EQ(frames, 25u);  // the cases that send nothing send nothing on both sides
  for (const auto& [name, lines] : theirs) {
    std::vector<std::string> want = lines, got = ours[name];
    std::stable_sort(want.begin(), want.end(),
                     [](auto& x, auto& y) { return x.substr(0, 3) < y.substr(0, 3); });
    EXPECT_EQ(got, want) << name;
  }
}

}  // namespace
}  // namespace legacy::manager
