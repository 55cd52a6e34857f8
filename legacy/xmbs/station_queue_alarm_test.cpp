#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/bus_ids.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/server.h"
#include "legacy/xmbs/station_test_support.h"
#include "legacy/xmbs/test_peer.h"

namespace legacy::xmbs {
namespace {

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A started station, numbered 3 by the test's configuration server, whose table holds
// one peer, "quiet" (station 9), that waits to be called.
class StationQueueAlarms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(XMBS_SocketStartup());
    dir_ = temp_.path().string();
    s_ = std::make_unique<XMBS_Server>("hub", testing::WriteStationIni(dir_, cfg_.Port()).c_str(),
                                       dir_.c_str());
    ASSERT_TRUE(s_->Start());
    auto reg = cfg_.Expect(kCmdXMBS_IXMBSConfig_Register);
    ASSERT_TRUE(reg.has_value());
    XMBS_CTpdu r;
    r.msgId = kRespXMBS_IXMBSConfig_Register;
    r.SetUInt(kKeyStationNumber, 3);
    cfg_.Send(r, reg->from);
    ASSERT_TRUE(cfg_.Expect(kCmdXMBS_IXMBSConfig_Request).has_value());
    XMBS_CTpdu page;
    page.msgId = kRespXMBS_IXMBSConfig_Request;
    page.senderObj = 0;
    page.status = 0;
    page.SetUInt(kKeyStationNumber, 3);
    page.SetUInt(kKeyPageTotal, 1);
    testing::PutStationList(&page, 1, {"quiet"}, {9}, {1}, {2}, {0});
    cfg_.Send(page, reg->from);
    ASSERT_TRUE(cfg_.Expect(kCmdXMBS_IXMBSConfig_ConfigOK).has_value());
    quiet_ = s_->FindStation(9);
    ASSERT_NE(quiet_, nullptr);
    // Linked, with its thread held: nothing empties the queue, so every queued send
    // counts.
    quiet_->connect_status = kStationHandshaken;
  }

  struct Raised {
    uint32_t level = 0;
    std::string station;
    std::string text;
  };
  std::vector<Raised> Alarms(size_t n) {
    std::vector<Raised> got;
    while (got.size() < n) {
      auto a = cfg_.Expect(kEvtXMBS_IXMBSConfig_Alarm);
      if (!a.has_value()) break;
      Raised r;
      (void)a->msg.GetUInt(kKeyAlarmLevel, &r.level);
      XMBS_CTstring station;
      XMBS_CTstring text;
      (void)a->msg.GetString(kKeyStationName, &station);
      (void)a->msg.GetString(kKeyAlarmText, &text);
      r.station = station.c_str();
      r.text = text.c_str();
      got.push_back(r);
    }
    return got;
  }

  testing::FakeConfigServer cfg_;
  const base::testkit::TempDir temp_{"legacy_xmbs"};
  std::string dir_;
  std::unique_ptr<XMBS_Server> s_;
  XMBS_RemoteStation* quiet_ = nullptr;
};

TEST_F(StationQueueAlarms, RaisedOnceAtAThirdTwoThirdsAndOneShortOfFullThenAFullQueueRefuses) {
  XMBS_CTpdu m;
  m.msgId = 0x00020001;
  m.receiver = 0x00090001;
  // Sent at once, with no channel: refused, and the queue's alarms are not asked.
  EXPECT_EQ(s_->SendToStation(9, m, 0, 1), kXmbsNoTarget);
  // At the head or the tail, every queued send takes a slot until the queue is full.
  for (uint32_t i = 0; i < XMBS_RemoteStation::kQueueCapacity; ++i)
    ASSERT_EQ(s_->SendToStation(9, m, i % 2, 0), kXmbsOk) << i;
  EXPECT_EQ(quiet_->queue.GetCount(), XMBS_RemoteStation::kQueueCapacity);
  // Full: the put waits its bound and gives up rather than blocking the sender.
  EXPECT_EQ(s_->SendToStation(9, m, 0, 0), kXmbsTimeout);
  EXPECT_EQ(s_->SendToStation(9, m, 1, 0), kXmbsTimeout);
  EXPECT_EQ(quiet_->queue.GetCount(), XMBS_RemoteStation::kQueueCapacity);

  const std::vector<Raised> alarms = Alarms(3);
  ASSERT_EQ(alarms.size(), 3u);
  const Raised want[] = {
      {0, "hub", "到quiet的队列1/3满"}, {1, "hub", "到quiet的队列2/3满"}, {2, "hub", "到quiet的队列满"}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(alarms[i].level, want[i].level);
    EXPECT_EQ(alarms[i].station, want[i].station);
    EXPECT_EQ(alarms[i].text, want[i].text);
  }
  // Each once, in the server log by its level's word.
  const std::string log_path = dir_ + "/XMBSserver.log";
  ASSERT_TRUE(testing::WaitForText(log_path, "[紧急告警] 到quiet的队列满\n"));
  const std::string log = base::ReadFile(log_path).value_or("");
  EXPECT_EQ(CountOf(log, "[提示告警] 到quiet的队列1/3满\n"), 1u);
  EXPECT_EQ(CountOf(log, "[严重告警] 到quiet的队列2/3满\n"), 1u);
  EXPECT_EQ(CountOf(log, "[紧急告警] 到quiet的队列满\n"), 1u);
  EXPECT_EQ(CountOf(log, "告警] 到quiet的队列"), 3u);
}

// A station that is not linked queues nothing and raises nothing, however often it is
// sent to.
TEST_F(StationQueueAlarms, NothingIsQueuedOrRaisedForAStationNotLinked) {
  quiet_->connect_status = kStationNotConnected;
  XMBS_CTpdu m;
  m.receiver = 0x00090001;
  for (uint32_t i = 0; i < 2100; ++i) ASSERT_EQ(s_->SendToStation(9, m, 0, 0), kXmbsNotHandshaken);
  EXPECT_EQ(quiet_->queue.GetCount(), 0u);
  // Then linked: the first alarm is the one at a third, raised by the 2,049th send.
  quiet_->connect_status = kStationHandshaken;
  for (uint32_t i = 0; i < 2048; ++i) ASSERT_EQ(s_->SendToStation(9, m, 0, 0), kXmbsOk);
  EXPECT_EQ(CountOf(base::ReadFile(dir_ + "/XMBSserver.log").value_or(""), "告警] 到quiet的队列"), 0u);
  ASSERT_EQ(s_->SendToStation(9, m, 0, 0), kXmbsOk);
  const std::vector<Raised> alarms = Alarms(1);
  ASSERT_EQ(alarms.size(), 1u);
  EXPECT_EQ(alarms[0].level, 0u);
  EXPECT_EQ(alarms[0].text, "到quiet的队列1/3满");
}

}  // namespace
}  // namespace legacy::xmbs
