// The scheduler of periodic per-device tasks: a task list per scheduling module and one
// module timer (7321) armed for the earliest enabled task that is due.
//   XMBS_Scheduler sched(&module, &log);
//   AddScheduledTask(&sched, task);   // adds or updates (device id, task id), re-arms
#pragma once

#include <cstdint>
#include <list>
#include <mutex>
#include <string>

#include "legacy/xmbs/key_value.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

inline constexpr uint32_t kSchedulerTimerId = 7321;

struct SchedulerTask {
  uint32_t deviceId = 0;
  int32_t intervalMs = 30000;
  uint64_t nextDueMs = 0;  // ms since 1970 UTC; 0 means due now
  int32_t deviceAttribute = 0;
  std::string taskId;
  const void* packetDefinition = nullptr;  // the host data's packet definition, not owned
  XMBS_CTkvset fields;                     // the task's decoded parameters, owned
  bool enabled = true;
};

// A scheduling module's task list; timers are armed on the module.
class XMBS_Scheduler {
 public:
  // module must outlive the scheduler; log may be null.
  XMBS_Scheduler(XMBS_MsgQueueBase* module, XMBS_TraceLog* log) : module_(module), log_(log) {}

  std::list<SchedulerTask> Tasks();

 private:
  friend void AddScheduledTask(XMBS_Scheduler* s, const SchedulerTask& task);
  friend void ClearScheduledTasks(XMBS_Scheduler* s);
  friend int64_t RescheduleTasksTimer(XMBS_Scheduler* s);
  int64_t RescheduleLocked();

  XMBS_MsgQueueBase* module_;
  XMBS_TraceLog* log_;
  std::mutex mutex_;  // guards tasks_
  std::list<SchedulerTask> tasks_;
};

// Wall-clock milliseconds since 1970-01-01 UTC.
uint64_t NowMilliseconds();
void AddScheduledTask(XMBS_Scheduler* s, const SchedulerTask& task);
void ClearScheduledTasks(XMBS_Scheduler* s);
// Re-arms timer 7321 for the earliest enabled task; returns the delay armed, or -1
// when the timer was left as it was (no tasks, or none enabled).
int64_t RescheduleTasksTimer(XMBS_Scheduler* s);

}  // namespace legacy::xmbs
