/*
 * Checks the scheduler against a module that ignores its messages. KillTimer's result shows
 * whether a timer was armed, and the delays come from RescheduleTasksTimer, so no test waits for a
 * timer to fire.
 */
#include <gtest/gtest.h>

#include "legacy/xmbs/scheduler.h"

namespace legacy::xmbs {
namespace {

class Idle : public XMBS_MsgQueueBase {
 public:
  Idle() : XMBS_MsgQueueBase(nullptr) {}
  // Stop runs here, before the base destructor, while the OnMessage override still exists.
  ~Idle() override { Stop(); }
  int OnMessage(XMBS_CTpdu&) override { return 0; }
};

SchedulerTask Task(uint32_t dev, const char* id, int32_t interval, uint64_t next_due, bool enabled = true) {
  SchedulerTask t;
  t.deviceId = dev;
  t.taskId = id;
  t.intervalMs = interval;
  t.nextDueMs = next_due;
  t.enabled = enabled;
  return t;
}

TEST(XmbsScheduler, SameDeviceAndTaskUpdatesIntervalButKeepsNextDue) {
  Idle module;
  XMBS_Scheduler s(&module, nullptr);
  const uint64_t later = NowMilliseconds() + 3600000;
  AddScheduledTask(&s, Task(7, "pkt1", 1000, later));
  // The second add passes a due time of 0, which would replace the later one if an update copied
  // it.
  AddScheduledTask(&s, Task(7, "pkt1", 5000, 0));
  auto tasks = s.Tasks();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks.front().intervalMs, 5000);
  EXPECT_EQ(tasks.front().nextDueMs, later);
  EXPECT_TRUE(module.KillTimer(kSchedulerTimerId));
}

TEST(XmbsScheduler, DelayIsCappedAtAMinuteAndOverdueGivesTenMs) {
  Idle module;
  XMBS_Scheduler s(&module, nullptr);
  EXPECT_EQ(RescheduleTasksTimer(&s), -1);
  AddScheduledTask(&s, Task(1, "a", 1000, NowMilliseconds() + 3600000));
  EXPECT_EQ(RescheduleTasksTimer(&s), 60000);
  // A due time of 1 is long past, yet avoids the special value 0, so this takes the overdue path.
  AddScheduledTask(&s, Task(2, "b", 1000, 1));
  EXPECT_EQ(RescheduleTasksTimer(&s), 10);
  ClearScheduledTasks(&s);
  EXPECT_FALSE(module.KillTimer(kSchedulerTimerId));
  EXPECT_TRUE(s.Tasks().empty());
}

TEST(XmbsScheduler, OnlyDisabledTasksLeaveTheTimerAsItWas) {
  Idle module;
  XMBS_Scheduler s(&module, nullptr);
  // The due time 0 would arm 10 ms if the task were enabled.
  AddScheduledTask(&s, Task(1, "a", 1000, 0, false));
  EXPECT_EQ(RescheduleTasksTimer(&s), -1);
  EXPECT_FALSE(module.KillTimer(kSchedulerTimerId));
}

}  // namespace
}  // namespace legacy::xmbs
