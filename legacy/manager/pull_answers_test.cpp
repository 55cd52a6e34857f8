// Data-set pull answers: each answer reloads the file the HTTP client wrote, a failed
// pull touches nothing, and the socket module hears of device and scene reloads on the
// product that wants it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "legacy/manager/manager_test_fixture.h"

namespace legacy::manager {
namespace {
namespace fs = std::filesystem;
using testing::Sink;
using testing::UInt;

std::string Golden(const char* name) {
  return std::string(TESSIVA_SOURCE_DIR) + "/legacy/devices/testdata/golden/" + name;
}

class PullTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    ASSERT_TRUE(shell_.Join(365));
    Create();
  }
  void TearDown() override {
    ManagerFixture::TearDown();
    shell_.Stop();
  }
  void Answer(uint32_t id, uint32_t result) {
    xmbs::XMBS_CTpdu m;
    m.msgId = id;
    m.SetUInt(0x5A008F, result);
    Handle(m);
  }
  Sink shell_;
};

TEST_F(PullTest, DeviceListReloadsOnlyOnSuccessAndInitialisesSpecialDevices) {
  auto& host = devices::SmartHostData::Instance();
  fs::copy_file(Golden("dev_list.json"), "data/dev_list.json");
  host.host_product_code = 64026;
  Answer(0x202D0008, 3);
  EXPECT_EQ(host.FindDevice(25), nullptr);
  EXPECT_EQ(manager_->special_device_inited(), 0);
  EXPECT_TRUE(LogHas("HandleRespPullDeviceList---3\n"));

  Answer(0x202D0008, 0);
  EXPECT_NE(host.FindDevice(25), nullptr);
  EXPECT_EQ(manager_->special_device_inited(), 1);
  EXPECT_TRUE(LogHas("HandleRespPullDeviceList loaded(FRESH_ALLDATA), new mode no chained pull\n"));
  host.fresh_mode = 1;
  Answer(0x202D0008, 0);
  EXPECT_TRUE(LogHas("HandleRespPullDeviceList loaded(FRESH_DEVLISTDATA_ALL), new mode no chained pull\n"));
  ASSERT_TRUE(shell_.Settle());
  ASSERT_EQ(shell_.Got().size(), 2u);
  EXPECT_EQ(shell_.Got()[0].msgId, 0x402D005Fu);
  EXPECT_EQ(UInt(shell_.Got()[0], 0x5A0020), 1);

  // Another product tells the shell nothing.
  host.host_product_code = 64028;
  Answer(0x202D0008, 0);
  ASSERT_TRUE(shell_.Settle());
  EXPECT_EQ(shell_.Got().size(), 2u);
}

TEST_F(PullTest, EachAnswerRunsItsLoader) {
  auto& host = devices::SmartHostData::Instance();
  auto* dev = testing::AddDevice(25, 11);
  fs::copy_file(Golden("devvar.dat"), "data/devvar.dat");
  Answer(0x202D0009, 0);
  EXPECT_TRUE(LogHas("HandleRespPullDeviceVar loaded, new mode no chained pull\n"));
  EXPECT_NE(host.devvar.FindSection("25"), -1);

  std::ofstream("data/ir433.json")
      << R"({"code":100000,"data":[{"dev_id":25,"sub_id":1,"type":1,"key":"on","value":"AA55"}]})";
  Answer(0x202D000D, 7);
  EXPECT_EQ(dev->ir433_codes.Head(), nullptr);
  Answer(0x202D000D, 0);
  ASSERT_NE(dev->ir433_codes.Head(), nullptr);

  // A missing file is a loader error; the IR answer still says it loaded.
  fs::remove("data/ir433.json");
  const size_t before = Count("HandleRespPullIR433 loaded(FRESH_ALLDATA), new mode no chained pull\n");
  Answer(0x202D000D, 0);
  EXPECT_EQ(Count("HandleRespPullIR433 loaded(FRESH_ALLDATA), new mode no chained pull\n"), before + 1);

  Answer(0x202D0041, 2);
  EXPECT_TRUE(LogHas("HandleRespPullAutomationRule failed=2\n"));
  Answer(0x202D003E, 1);
  EXPECT_TRUE(LogHas("HandleRespPullVRNQGroupInfo---1\n"));
  Answer(0x202D000C, 0);
  EXPECT_TRUE(LogHas("HandleRespPullRelation---0\n"));
  EXPECT_EQ(Count("HandleRespPullRelation loaded"), 0u);  // no relation file: a loader error
}

}  // namespace
}  // namespace legacy::manager
