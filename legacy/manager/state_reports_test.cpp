// Device state reports: the devvar report envelope posted to a stand-in HTTP client,
// its producers' variants, and the state objects carried as text inside it.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>

#include <ctime>
#include <string>

#include "legacy/manager/manager_test_fixture.h"
#include "legacy/manager/state_reports.h"

namespace legacy::manager {
namespace {
using testing::Sink;
using testing::Text;

class ReportTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    ASSERT_TRUE(http_.Join(359));
    Create();
    auto& host = devices::SmartHostData::Instance();
    host.sid = "sess";
    host.mobile = "138";
    host.home_id = "home-a";
    host.home_id_number = 4242;
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    http_.Stop();
  }
  // The envelope of the n-th report, checked for path and trailing newline.
  Json::Value Envelope(size_t n) {
    EXPECT_TRUE(http_.WaitFor(n + 1));
    auto got = http_.Got();
    if (got.size() <= n) return {};
    EXPECT_EQ(got[n].msgId, 0x402D0037u);
    EXPECT_EQ(got[n].sender, 362u);
    EXPECT_EQ(Text(got[n], 0x5A0058), "/brivex/devvar/set");
    const std::string body = Text(got[n], 0x5A0059);
    EXPECT_EQ(body.back(), '\n');
    Json::Value v;
    EXPECT_TRUE(Json::Reader().parse(body, v));
    return v;
  }
  static Json::Value Inner(const Json::Value& env) {
    Json::Value v;
    EXPECT_TRUE(env["value"].isString());
    EXPECT_TRUE(Json::Reader().parse(env["value"].asString(), v));
    return v;
  }
  Sink http_;
};

TEST_F(ReportTest, RelayChannelsFromStateAndMask) {
  struct Case {
    int32_t product;
    uint32_t state, mask;
    const char* text;
  } cases[] = {
      {4010, 0b101, 0b001,
       "{\"config\":1,\"signal\":5,\"status\":1,\"status_1\":1,\"status_2\":2,\"status_3\":2,\"status_4\":1}"
       "\n"},
      {4010, 0b110, 0b111,
       "{\"config\":1,\"signal\":5,\"status\":0,\"status_1\":0,\"status_2\":1,\"status_3\":1,\"status_4\":1}"
       "\n"},
      {9999, 0b0, 0b1, "{\"config\":1,\"signal\":5,\"status\":0,\"status_1\":0,\"status_2\":1}\n"},
      {9999, 0b1, 0b0, "{\"config\":1,\"signal\":5,\"status\":2,\"status_1\":2,\"status_2\":1}\n"},
  };
  devices::QMD17InfoNode dev;
  dev.dev_id = 25;
  size_t n = 0;
  const uint32_t before = static_cast<uint32_t>(std::time(nullptr));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    dev.product_code = c.product;
    dev.channel_state = c.state;
    dev.channel_mask = c.mask;
    EXPECT_EQ(DeviceStateText(dev), c.text);
    ReportDeviceState(*manager_, log_, dev);
    Json::Value env = Envelope(n++);
    EXPECT_EQ(env["value"].asString(), c.text);  // a string holding JSON text, newline kept
    EXPECT_EQ(env["dev_id"].asString(), "25");
    EXPECT_EQ(env["key"].asString(), "dev_status");
    EXPECT_EQ(env["home_id"].asString(), "home-a");
    EXPECT_EQ(env["productcode"].asString(), std::to_string(c.product));
    EXPECT_EQ(env["sid"].asString(), "sess");
    EXPECT_EQ(env["mobile"].asString(), "138");
    EXPECT_EQ(env["callback"].asString(), "");
    EXPECT_EQ(env["sync"].asInt(), 0);
    EXPECT_GE(env["time"].asUInt(), before);
    EXPECT_EQ(env.getMemberNames().size(), 10u);
  }
  EXPECT_TRUE(LogHas("ReportDeviceState button_data -->[{\"config\":1,"));
}

TEST_F(ReportTest, ThermostatStateUsesTheNumericHomeIdAndNoProductCode) {
  struct Case {
    int32_t mode, wind;
    int mode_out;  // -1: no member
    int wind_out;
  } cases[] = {{0, 1, 1, 5},  {1, 2, 4, 5},   {3, 3, 2, 3}, {7, 4, 8, 1},
               {9, 5, -1, 1}, {-1, 0, -1, 0}, {6, 9, 7, 9}};
  devices::QMD17InfoNode dev;
  dev.dev_id = 31;
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + "/" + std::to_string(c.wind));
    ReportThermostatState(*manager_, dev, 1, c.mode, c.wind, 22, 26);
    Json::Value env = Envelope(n++);
    EXPECT_EQ(env["home_id"].asString(), "4242");
    EXPECT_FALSE(env.isMember("productcode"));
    EXPECT_TRUE(env.isMember("time"));
    Json::Value s = Inner(env);
    EXPECT_EQ(s.isMember("mode"), c.mode_out >= 0);
    if (c.mode_out >= 0) {
      EXPECT_EQ(s["mode"].asInt(), c.mode_out);
    }
    EXPECT_EQ(s["wind_speed"].asInt(), c.wind_out);
    EXPECT_EQ(s["temp"].asInt(), 26);
    EXPECT_EQ(s["temp_a"].asInt(), 22);
    EXPECT_EQ(s["temp_unit"].type(), Json::realValue);
    EXPECT_EQ(s["mode_support"].asString(), "1,0,1,1,0,0,0,0");
    EXPECT_EQ(s["wind_speed_support"].asString(), "0,1,0,1,0,1,0");
    EXPECT_EQ(s.getMemberNames().size(), c.mode_out >= 0 ? 15u : 14u);
  }
  EXPECT_NE(ThermostatStateText(1, 0, 1, 0, 0).find("\"temp_unit\":1.0"), std::string::npos);
}

TEST_F(ReportTest, DoubleControlIsCarriedVerbatimAlsoWhenEmpty) {
  devices::QMD17InfoNode dev;
  dev.dev_id = 33;
  dev.product_code = 4031;
  dev.double_control = R"([{"dev":1}])";
  ReportSuperPannelDoubleControl(*manager_, log_, dev);
  dev.double_control = "";
  ReportSuperPannelDoubleControl(*manager_, log_, dev);
  Json::Value a = Envelope(0), b = Envelope(1);
  EXPECT_EQ(a["key"].asString(), "dev_doubcontrol");
  EXPECT_EQ(a["value"].asString(), R"([{"dev":1}])");
  EXPECT_EQ(a["productcode"].asString(), "4031");
  EXPECT_EQ(b["value"].asString(), "");
  EXPECT_TRUE(LogHas("Handle_SetSuperPannel_DoubleControl source devVar -->[33][{"));

  // The variant without time of a later producer.
  PostDevvarReport(*manager_, {.dev_id = "33", .value = "{}\n", .with_time = false});
  Json::Value c = Envelope(2);
  EXPECT_FALSE(c.isMember("time"));
  EXPECT_FALSE(c.isMember("productcode"));
}

}  // namespace
}  // namespace legacy::manager
