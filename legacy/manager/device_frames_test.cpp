// The byte and text forms of legacy device traffic: heartbeat frames and their state
// objects, relay and reply status objects, thermostat frames, climate key names and the
// double-control texts of super panels across bind, rebind and unbind.
#include "legacy/manager/device_frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "legacy/xmbs/json_text.h"

namespace legacy::manager {
namespace {

// A heartbeat frame of `size` bytes carrying payload (marked when given).
std::vector<uint8_t> Frame(const std::vector<uint8_t>& payload, size_t size = 43, bool mark = true) {
  std::vector<uint8_t> f(size, 0);
  if (mark && size > 18) {
    f[17] = 0xFF;
    f[18] = static_cast<uint8_t>(payload.size());
  }
  for (size_t i = 0; i < payload.size() && 19 + i < size; ++i) f[19 + i] = payload[i];
  return f;
}

std::string Compact(const Json::Value& v) {
  std::string t = xmbs::JsonToCompactText(v);
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

TEST(HeartFrameTest, ShortFramesAreRefusedAndPayloadStaysInsideTheFrame) {
  struct Row {
    std::vector<uint8_t> frame;
    bool valid;
  };
  std::vector<uint8_t> long_payload = Frame(std::vector<uint8_t>(30, 7), 60);
  long_payload[18] = 30;  // more than the payload area: the area is filled, no more
  std::vector<uint8_t> cut = Frame({1, 2, 3, 4, 5}, 22);  // announces 5, holds 3
  for (const Row& r : {Row{{}, false}, Row{std::vector<uint8_t>(18, 0), false}, Row{Frame({}, 19), true},
                       Row{cut, false}, Row{Frame({}, 19, false), true}, Row{long_payload, true}}) {
    HeartFrame f(r.frame.data(), r.frame.size());
    EXPECT_EQ(f.Valid(), r.valid) << r.frame.size();
  }
  HeartFrame clamp(long_payload.data(), long_payload.size());
  EXPECT_EQ(clamp.P(21), 7);
  EXPECT_EQ(clamp.P(22), 0);
  EXPECT_EQ(clamp.P(63), 0);
  EXPECT_EQ(clamp.P(1000), 0);
  const std::vector<uint8_t> unmarked = Frame({9, 9, 9}, 43, false);
  HeartFrame zeros(unmarked.data(), unmarked.size());
  EXPECT_EQ(zeros.P(0), 0);      // without the marker every payload byte reads 0
  EXPECT_EQ(zeros.Byte(19), 9);  // the raw frame is still there for the handlers that read it
  EXPECT_EQ(zeros.Byte(43), 0);
}

TEST(HeartStateTest, StateObjectsOfEachProduct) {
  // Thermostat: P1 status, P2 mode, P3 wind, P4 temp, P5 temp_a, P6/P7 min/max, P8 lock,
  // P10/P11 running time, P12 temp_c, P13 screen, P14 unit, P15/P16 support bits.
  auto t = Frame({0, 1, 3, 4, 127, 150, 80, 94, 1, 0, 1, 30, 140, 1, 0x02, 0b00001010, 0b0010100});
  HeartFrame tf(t.data(), t.size());
  const Json::Value ts = ThermostatHeartState(tf);
  EXPECT_EQ(ts["status"].asInt(), 1);
  EXPECT_EQ(ts["mode"].asInt(), 2);
  EXPECT_EQ(ts["wind_speed"].asInt(), 2);
  EXPECT_EQ(ts["temp"].asInt(), 0);  // -1 / 2 rounds toward zero
  EXPECT_EQ(ts["temp_a"].asInt(), 22);
  EXPECT_EQ(ts["temp_min"].asInt(), 16);
  EXPECT_EQ(ts["temp_max"].asInt(), 30);
  EXPECT_EQ(ts["running_time"].asInt(), 5400);
  EXPECT_EQ(ts["temp_c"].asInt(), 12);
  EXPECT_DOUBLE_EQ(ts["temp_unit"].asDouble(), 0.5);
  EXPECT_EQ(ts["mode_support"].asString(), "0,1,0,1,0,0,0,0");
  EXPECT_EQ(ts["wind_speed_support"].asString(), "0,0,1,1,0,0,0");
  t[19 + 4] = 100;
  t[19 + 2] = 9;
  t[19 + 14] = 0x10;
  HeartFrame tf2(t.data(), t.size());
  const Json::Value ts2 = ThermostatHeartState(tf2);
  EXPECT_EQ(ts2["temp"].asInt(), -14);
  EXPECT_FALSE(ts2.isMember("mode"));
  EXPECT_DOUBLE_EQ(ts2["temp_unit"].asDouble(), 1.0);

  auto s = Frame({0, 3, 40, 2, 0, 0b10000001, 0b00000110});
  HeartFrame sf(s.data(), s.size());
  EXPECT_EQ(Compact(SwitchHeartState(sf)),
            "{\"adjust\":40,\"backlight\":0,\"signal\":0,\"status\":1,\"support1\":\"1,0,0,0,0,0,0,1\","
            "\"support2\":\"0,1,1,0,0,0,0,0\"}");
  s[19 + 3] = 5;
  s[19 + 1] = 7;
  HeartFrame sf2(s.data(), s.size());
  EXPECT_FALSE(SwitchHeartState(sf2).isMember("backlight"));
  EXPECT_EQ(SwitchHeartState(sf2)["status"].asInt(), 7);

  auto rgb = Frame({2, 1, 2, 3, 4, 5, 6, 7});  // L 8: no effect and type bytes
  HeartFrame rf(rgb.data(), rgb.size());
  EXPECT_EQ(
      Compact(RgbDimmerHeartState(rf)),
      "{\"b\":6,\"breathe\":7,\"cct\":3,\"effect\":0,\"g\":5,\"mode\":1,\"r\":4,\"signal\":0,\"status\":0,"
      "\"type\":0,\"w\":2}");

  auto vrv = Frame({0, 4, 0b10, 0b1, 0, 0, 2, 1, 24, 6, 3, 25, 1, 30, 16, 0b10010, 0b0100001});
  HeartFrame vf(vrv.data(), vrv.size());
  EXPECT_EQ(VrvUnitListText(vf), "[2,9]");
  const Json::Value vs = VrvHeartState(vf);
  EXPECT_EQ(vs["mode"].asInt(), 6);
  EXPECT_EQ(vs["wise_speed"].asInt(), 3);
  EXPECT_EQ(vs["mode_support"].asString(), "1,1,0,0,0,0,0,0");
  EXPECT_EQ(vs["wind_speed_support"].asString(), "1,0,1,0,0,0,0");
  vrv[19 + 6] = 1;  // dev_type 1 has no mode 6
  HeartFrame vf2(vrv.data(), vrv.size());
  EXPECT_FALSE(VrvHeartState(vf2).isMember("mode"));
  auto none = Frame({0, 0, 0, 0, 0, 0});
  HeartFrame nf(none.data(), none.size());
  EXPECT_EQ(VrvUnitListText(nf), "[]");
}

TEST(RelayStatusTest, ItemsRepliesAndThermostatFrames) {
  const auto items = ParseRelayItems("no_1:1,no_2:0,no_3:1");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Compact(RelayStatusObject(items)),
            "{\"config\":1,\"relay_number\":2,\"signal\":5,\"status\":0,\"status_1\":0,\"status_2\":2,"
            "\"status_3\":0}");
  EXPECT_EQ(ParseRelayItems("junk").size(), 1u);
  const uint8_t reply[] = {241, 0, 7, 255};
  EXPECT_EQ(
      Compact(DumpReplyStatusObject(reply)),
      "{\"cost_time\":0,\"index_1\":2,\"index_2\":255,\"index_3\":7,\"index_4\":255,\"ret\":0,\"retry\":0}");

  const ThermostatFrame p3 = ParseThermostatFrame("0190");  // 400: bits 4, 7 and 8
  EXPECT_EQ(p3.power, 3);
  EXPECT_EQ(p3.mode, 1);
  const ThermostatFrame t = ParseThermostatFrame("0080000100020019000000001A");  // 26 characters
  EXPECT_EQ(t.power, 1);
  EXPECT_EQ(t.mode, 0);
  EXPECT_EQ(t.fan, 2u);
  EXPECT_EQ(t.room, 0x19u);
  EXPECT_EQ(t.set, 0u);  // shorter than 28 characters
}

TEST(IrFramesTest, PayloadsLibraryFramesAndKeyNames) {
  EXPECT_EQ(DecodeBase64Prefix("AQID"), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(DecodeBase64Prefix("AQIDBA*AAAA"), (std::vector<uint8_t>{1, 2, 3, 4}));  // stops at '*'
  EXPECT_EQ(BuildIrPayload(0x19470, {9}), (std::vector<uint8_t>{0x94, 0x70, 9}));
  std::vector<uint8_t> code(20, 0xAA);
  const auto frame = BuildIrLibraryFrame(2, 0, code);
  ASSERT_EQ(frame.size(), 26u);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin(), frame.begin() + 7),
            (std::vector<uint8_t>{2, 0, 0, 0, 0, 9, 1}));
  const auto other = BuildIrLibraryFrame(3, 0x107, code);
  EXPECT_EQ(std::vector<uint8_t>(other.begin(), other.begin() + 6), (std::vector<uint8_t>{0, 0, 0, 0, 9, 7}));
  EXPECT_EQ(other.back(), 0);
  EXPECT_EQ(BuildIrLibraryFrame(1, 0, {}).size(), 6u);
  EXPECT_STREQ(IrLibraryTypeError(3), "HandleIR433LearnDataSend ERROR: ir_lib_send");
  EXPECT_EQ(IrLibraryTypeError(9), nullptr);
  EXPECT_EQ(IrClimateKeyName(1, 26, 20), "M0_T26_S1");
  EXPECT_EQ(IrClimateKeyName(3, 24, 50), "M3_T24_S2");
  EXPECT_EQ(IrClimateKeyName(9, 24, 50), "_T24_S2");
  EXPECT_EQ(IrClimateKeyName(2, 18, 7), "M4_T18_S0");
}

TEST(DoubleControlTest, CoupledKeysStayCoupledOnBothPanels) {
  DoubleControlTexts texts{{11, ""}, {12, ""}};
  ASSERT_TRUE(BindDoubleControl(&texts, 11, "11:2", 12, "12:3", 256));
  EXPECT_EQ(texts[11], "11:2,12:3");
  EXPECT_EQ(texts[12], "12:3,11:2");
  // A second key of panel 11: both groups trigger, also the one after "$".
  ASSERT_TRUE(BindDoubleControl(&texts, 11, "11:4", 12, "12:1", 256));
  EXPECT_EQ(texts[11], "11:2,12:3$11:4,12:1");
  EXPECT_EQ(DoubleControlTarget(texts[11], 11, 4, nullptr), "12:1");
  EXPECT_EQ(DoubleControlTarget(texts[12], 12, 3, nullptr), "11:2");
  // Rebind 11:2 to panel 13: panel 12 no longer holds 11:2.
  texts[13] = "";
  ASSERT_TRUE(BindDoubleControl(&texts, 11, "11:2", 13, "13:1", 256));
  EXPECT_EQ(texts[11], "11:4,12:1$11:2,13:1");
  EXPECT_EQ(texts[12], "12:1,11:4");
  EXPECT_EQ(texts[13], "13:1,11:2");
  // Binding the target key elsewhere drops its old partner's half too.
  ASSERT_TRUE(BindDoubleControl(&texts, 12, "12:5", 13, "13:1", 256));
  EXPECT_EQ(texts[11], "11:4,12:1");
  EXPECT_EQ(texts[13], "13:1,12:5");
  EXPECT_EQ(texts[12], "12:1,11:4$12:5,13:1");
  // Unbind: both halves leave.
  UnlinkDoubleControl(&texts, "11:4");
  EXPECT_EQ(texts[11], "");
  EXPECT_EQ(texts[12], "12:5,13:1");
  // Too long for the record: nothing changes.
  DoubleControlTexts full{{1, std::string(250, '9')}, {2, ""}};
  const DoubleControlTexts before = full;
  EXPECT_FALSE(BindDoubleControl(&full, 1, "1:1", 2, "2:1", 256));
  EXPECT_EQ(full, before);
}

TEST(DoubleControlTest, TargetLookupNeedsTheWordAtTheStartOfAGroup) {
  bool seen = false;
  EXPECT_EQ(DoubleControlTarget("11:2,12:3", 1, 2, &seen), std::nullopt);
  EXPECT_TRUE(seen);  // "1:2," is inside "11:2,"
  EXPECT_EQ(DoubleControlTarget("12:3,11:2", 11, 2, &seen), std::nullopt);
  EXPECT_FALSE(seen);
  EXPECT_EQ(DoubleControlTarget("5:1,6:2$11:2,12:3", 11, 2, &seen), "12:3");
  EXPECT_EQ(DoubleControlPartners("5:1,6:2$11:2,12:3$7:1,11:2", "11:2"), (std::vector<uint32_t>{12, 7}));
}

}  // namespace
}  // namespace legacy::manager
