/*
 * Keeps a list of periodic tasks and one module timer set for the earliest enabled one. Adding a
 * task merges it into the list under the mutex and re-arms the timer in the same locked step, so
 * list and timer change together. Clearing empties the list and kills the timer. Nothing here runs
 * a task or moves its due time on.
 */
#include "legacy/xmbs/scheduler.h"

#include <algorithm>

#include "legacy/platform/clock.h"

namespace legacy::xmbs {

// FILETIME counts 100 ns ticks: 15,009,999 ticks past the epoch give 1 s and a remainder of
// 5,009,999, so 500 ms, 1500 in all.
uint64_t NowMilliseconds() {
  const uint64_t ft = platform::GetSystemTimeAsFileTime() - platform::kFileTimeUnixEpoch;
  const uint64_t seconds = ft / 10000000ULL;
  const uint64_t millis = (ft % 10000000ULL) / 10000ULL;
  return seconds * 1000 + millis;
}

std::list<SchedulerTask> XMBS_Scheduler::Tasks() {
  std::lock_guard lock(mutex_);
  return tasks_;
}

void AddScheduledTask(XMBS_Scheduler* s, const SchedulerTask& task) {
  if (s == nullptr) return;
  std::lock_guard lock(s->mutex_);
  if (s->log_ != nullptr) {
    s->log_->Print(0, "[Scheduler] AddScheduledTask: dev=%u, task=%s, pDef=%p, interval=%dms\n",
                   task.deviceId, task.taskId.c_str(), task.packetDefinition, task.intervalMs);
  }
  auto it = std::find_if(s->tasks_.begin(), s->tasks_.end(), [&](const SchedulerTask& t) {
    return t.deviceId == task.deviceId && t.taskId == task.taskId;
  });
  // Fields are copied one by one to leave nextDueMs alone; assigning the whole task would
  // overwrite the due time already running.
  if (it != s->tasks_.end()) {
    it->intervalMs = task.intervalMs;
    it->packetDefinition = task.packetDefinition;
    it->fields = task.fields;
    it->deviceAttribute = task.deviceAttribute;
    it->enabled = task.enabled;
    if (s->log_ != nullptr) {
      s->log_->Print(0, "[Scheduler] Task Updated: Dev=%u, TaskID=%s, Interval=%d\n", task.deviceId,
                     task.taskId.c_str(), task.intervalMs);
    }
  } else {
    s->tasks_.push_back(task);
    if (s->log_ != nullptr) {
      s->log_->Print(0, "[Scheduler] Task Added: Dev=%u, TaskID=%s, Interval=%d\n", task.deviceId,
                     task.taskId.c_str(), task.intervalMs);
    }
  }
  s->RescheduleLocked();
}

void ClearScheduledTasks(XMBS_Scheduler* s) {
  if (s == nullptr) return;
  std::lock_guard lock(s->mutex_);
  s->tasks_.clear();
  if (s->module_ != nullptr) s->module_->KillTimer(kSchedulerTimerId);
  if (s->log_ != nullptr) s->log_->Print(0, "[Scheduler] All scheduled tasks cleared for module.\n");
}

int64_t RescheduleTasksTimer(XMBS_Scheduler* s) {
  if (s == nullptr) return -1;
  std::lock_guard lock(s->mutex_);
  return s->RescheduleLocked();
}

// The caller must hold mutex_, which is not recursive; RescheduleTasksTimer would lock it a second
// time.
int64_t XMBS_Scheduler::RescheduleLocked() {
  if (tasks_.empty()) return -1;
  const uint64_t now = NowMilliseconds();
  bool any = false;
  uint64_t earliest = 0;
  for (const auto& t : tasks_) {
    if (!t.enabled) continue;
    const uint64_t due = t.nextDueMs == 0 ? now : t.nextDueMs;
    // The flag lets the first enabled task in, since no due time is below the initial 0.
    if (!any || due < earliest) earliest = due;
    any = true;
  }
  if (!any) return -1;
  // A task due in an hour gives 60000, one already due gives 10.
  const int64_t delay =
      earliest <= now ? 10 : static_cast<int64_t>(std::min<uint64_t>(earliest - now, 60000));
  if (module_ != nullptr) {
    module_->KillTimer(kSchedulerTimerId);
    module_->SetTimer(kSchedulerTimerId, static_cast<uint32_t>(delay), 0);
  }
  return delay;
}

}  // namespace legacy::xmbs
