#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/platform/clock.h"
#include "legacy/xmbs/call_log.h"
#include "legacy/xmbs/queue.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/test_peer.h"
#include "legacy/xmbs/uint_map.h"

namespace legacy::xmbs {
namespace {

std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

TEST(XmbsUIntMap, BucketsFollowKeyShiftedByFour) {
  XMBS_UIntMap m;
  for (uint32_t k = 1; k <= 15; ++k) EXPECT_EQ(m.BucketOf(k), 0u);
  EXPECT_EQ(m.BucketOf(16), 1u);
  EXPECT_EQ(m.BucketOf(272), 0u);
}

TEST(XmbsUIntMap, RemovedNodesAreReusedAndWalkSeesEveryEntry) {
  XMBS_UIntMap m;
  int values[30];
  for (uint32_t k = 0; k < 30; ++k) m[k * 16] = &values[k];
  EXPECT_EQ(m.GetCount(), 30u);
  void* v = nullptr;
  ASSERT_TRUE(m.Lookup(5 * 16, &v));
  EXPECT_EQ(v, &values[5]);
  void*& slot = m[5 * 16];
  EXPECT_TRUE(m.RemoveKey(5 * 16));
  EXPECT_FALSE(m.RemoveKey(5 * 16));
  EXPECT_EQ(m.GetCount(), 29u);
  void*& reused = m[999];
  EXPECT_EQ(&reused, &slot);  // the freed node came back
  reused = &values[0];
  EXPECT_EQ(m.GetCount(), 30u);
  // Same bucket: the most recently inserted first.
  XMBS_UIntMap small;
  int a, b;
  small[1] = &a;
  small[2] = &b;
  auto pos = small.GetStartPosition();
  uint32_t key = 0;
  small.GetNextAssoc(pos, &key, &v);
  EXPECT_EQ(key, 2u);
  small.GetNextAssoc(pos, &key, &v);
  EXPECT_EQ(key, 1u);
  EXPECT_EQ(pos, nullptr);
  size_t walked = 0;
  for (auto p = m.GetStartPosition(); p != nullptr;) {
    m.GetNextAssoc(p, &key, &v);
    ++walked;
  }
  EXPECT_EQ(walked, 30u);
  m.RemoveAll();
  EXPECT_EQ(m.GetStartPosition(), nullptr);
}

TEST(XmbsQueue, FullQueueTimesOutWhileBlockingPutWaitsForATake) {
  XMBS_Queue q(2, 50);
  XMBS_CTpdu m;
  EXPECT_EQ(q.PutTail(m), kXmbsOk);
  EXPECT_EQ(q.PutTail(m), kXmbsOk);
  EXPECT_EQ(q.PutTail(m), kXmbsTimeout);
  std::atomic<bool> put{false};
  std::thread t([&] {
    XMBS_CTpdu n;
    n.msgId = 3;
    EXPECT_EQ(q.PutTailBlocking(n), kXmbsOk);
    put = true;
  });
  XMBS_CTpdu out;
  EXPECT_EQ(q.TakeHead(&out, 1000), kXmbsOk);
  t.join();
  EXPECT_TRUE(put);
  EXPECT_EQ(q.GetCount(), 2u);
  q.DeleteAll();
}

TEST(XmbsQueue, PutHeadGoesFirstAndWritesItsLineToTheTraceLogNotStdout) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("q.log");
  XMBS_TraceLog log(path.c_str(), 1, 1000000);
  XMBS_Queue q(4, 200, &log);
  XMBS_CTpdu a, b;
  a.msgId = 1;
  b.msgId = 2;
  ASSERT_EQ(q.PutTail(a), kXmbsOk);
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(q.PutHead(b), kXmbsOk);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_NE(Slurp(path).find("]==============into PutHead function !\r\n"), std::string::npos);
  XMBS_CTpdu out;
  ASSERT_EQ(q.TakeHead(&out, 0), kXmbsOk);
  EXPECT_EQ(out.msgId, 2u);
  q.DeleteAll();
}

TEST(XmbsPduTimerQueue, EmptyQueueTimesOutAndTimersComeBeforeMessages) {
  uint32_t now = 1000;
  XMBS_PduTimerQueue q(16, nullptr, [&] { return now; });
  XMBS_CTpdu out;
  EXPECT_EQ(q.GetHead(&out), kXmbsTimeout);
  XMBS_CTpdu msg;
  msg.msgId = 9;
  ASSERT_EQ(q.PutTail(msg), kXmbsOk);
  const uint32_t first = q.Timers().SetTimer(112, 100, 7);
  const uint32_t second = q.Timers().SetTimer(113, 100, 8);
  now += 100;
  out.w6 = 66;
  ASSERT_EQ(q.GetHead(&out), kXmbsOk);  // both due: the later-armed one first
  EXPECT_EQ(out.msgId, kEvtXMBS_TimerExpired);
  EXPECT_EQ(out.senderObj, second);
  EXPECT_EQ(out.receiverObj, 113u);
  EXPECT_EQ(out.status, 8u);
  EXPECT_EQ(out.w6, 66u);
  ASSERT_EQ(q.GetHead(&out), kXmbsOk);
  EXPECT_EQ(out.senderObj, first);
  ASSERT_EQ(q.GetHead(&out), kXmbsOk);
  EXPECT_EQ(out.msgId, 9u);
}

TEST(XmbsTimerList, DeltaListKeepsRemainingTimesAndKillMergesThem) {
  uint32_t now = 0;
  XMBS_TimerList list([&] { return now; });
  const uint32_t t300 = list.SetTimer(1, 300, 0);
  const uint32_t t100 = list.SetTimer(1, 100, 0);
  const uint32_t t200 = list.SetTimer(1, 200, 0);
  std::vector<std::pair<uint32_t, int32_t>> got;
  for (auto* b = list.Head(); b != nullptr; b = list.Next(b)) got.emplace_back(b->id, b->remaining);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int32_t>>{{t100, 100}, {t200, 100}, {t300, 100}}));
  list.KillTimer(t200);
  got.clear();
  for (auto* b = list.Head(); b != nullptr; b = list.Next(b)) got.emplace_back(b->id, b->remaining);
  EXPECT_EQ(got, (std::vector<std::pair<uint32_t, int32_t>>{{t100, 100}, {t300, 200}}));
  uint32_t type = 0, value = 0;
  now = 99;
  EXPECT_EQ(list.PopExpired(&type, &value), 0u);
  now = 100;
  EXPECT_EQ(list.PopExpired(&type, &value), t100);
  list.KillTimer(t100);  // already fired: nothing happens
  EXPECT_EQ(list.PendingCount(), 1u);
  now = 300;
  EXPECT_EQ(list.PopExpired(&type, &value), t300);
}

TEST(XmbsTimerList, IdsWrapToOneAfterTheLast) {
  XMBS_TimerList list([] { return 0u; });
  list.SetLastId(0xFFFFFFFE);
  EXPECT_EQ(list.SetTimer(1, 10, 0), 0xFFFFFFFFu);
  EXPECT_EQ(list.SetTimer(1, 10, 0), 1u);
}

TEST(XmbsCallLog, WritesEnteringAndLeavingWithTheThreadId) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("call.log");
  XMBS_TraceLog log(path.c_str(), 5, 1000000);
  { XMBS_CallLog trace(&log, "XMBS_Server::OnRespHand", "pdu", 5); }
  const std::string text = Slurp(path);
  char tid[16];
  std::snprintf(tid, sizeof tid, "[%08X] ", platform::GetCurrentThreadId());
  EXPECT_NE(text.find(std::string("]") + tid + "Entering XMBS_Server::OnRespHand(pdu)\n"), std::string::npos);
  EXPECT_NE(text.find(std::string("]") + tid + "Leaving XMBS_Server::OnRespHand()\n"), std::string::npos);
}

}  // namespace
}  // namespace legacy::xmbs
