// XMBS_MsgQueueBase: the base of every legacy module. A module gets a private queue
// served by one pump thread, one-shot timers served by two timer workers, and a module
// id in the process-wide registry under which PostMessage (a deep copy) reaches it.
//   class Manager : public XMBS_MsgQueueBase { int OnMessage(XMBS_CTpdu& m) override; };
//   Manager m(&log);  XMBS_RegisterModule(&m, 362);  m.Start();  m.SetTimer(1, 500, 0);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

class XMBS_MsgQueueBase {
 public:
  // log may be null; it is not owned. No thread starts here.
  explicit XMBS_MsgQueueBase(XMBS_TraceLog* log);
  XMBS_MsgQueueBase(const XMBS_MsgQueueBase&) = delete;
  XMBS_MsgQueueBase& operator=(const XMBS_MsgQueueBase&) = delete;
  // Stops, leaves both registries, frees what is still queued. Never on the pump thread.
  // A derived module calls Stop in its own destructor, while its handlers still exist.
  virtual ~XMBS_MsgQueueBase();

  // Delivers a copy to the module named by msg.receiver: 0, or 0x1000D (and a log
  // line) when no module has that id. A receiver equal to our own id is always us.
  virtual int PostMessage(const XMBS_CTpdu& msg);
  // The message handler, on the pump thread, one message at a time; result ignored.
  virtual int OnMessage(XMBS_CTpdu& msg) = 0;
  // A due timer, on one of the two timer workers.
  virtual void OnTimer(uint32_t timer_id, uint32_t param) {}

  void Start();
  // Drains queued messages and every timer pending now, then returns. Timers armed
  // after Stop began are refused, so it cannot wait without end.
  void Stop();
  // Stop for a module whose timers are retries and waits that mean nothing once it is
  // going away: pending timers (and due ones no worker has taken yet) are dropped, so a
  // long timer does not hold the stop; queued messages are still handled.
  void StopDroppingTimers();
  // Makes every later Stop of this module, whoever calls it, a StopDroppingTimers.
  void SetDropTimersOnStop(bool drop) { drop_timers_on_stop_ = drop; }

  // Appends a copy of msg to this module's queue and wakes the pump.
  void Enqueue(const XMBS_CTpdu& msg);
  // Arms a one-shot timer delay_ms from now; an id already pending fires twice.
  void SetTimer(uint32_t timer_id, uint32_t delay_ms, uint32_t param);
  // Cancels every pending entry with the id; true when one was removed. Timers already
  // handed to the workers still fire.
  bool KillTimer(uint32_t timer_id);
  // Leaves the module registry when it maps our id to this very module, and returns once
  // every post that found the module there has put its message in the queue.
  void UnregisterModule();

  uint32_t ModuleId() const { return module_id_.load(); }
  std::string Name() const;
  XMBS_TraceLog* TraceLog() const { return trace_log_; }
  bool IsRunning() const { return running_.load(); }

 protected:
  // Removes the name from the agent-name registry and clears it.
  void UnregisterAgentName();

 private:
  friend bool XMBS_RegisterModule(XMBS_MsgQueueBase* module, uint32_t id);
  friend bool XMBS_RegisterAgentName(XMBS_MsgQueueBase* module, const char* name);
  friend bool XMBS_PostMessageToId(uint32_t id, const XMBS_CTpdu& msg);

  void PumpLoop();
  void WorkerLoop();
  void DropPendingTimers();

  XMBS_TraceLog* trace_log_;

  std::mutex due_mutex_;  // guards due_timers_ and workers_run_ changes
  std::condition_variable due_cv_;
  std::deque<std::pair<uint32_t, uint32_t>> due_timers_;
  std::vector<std::thread> workers_;
  std::atomic<bool> workers_run_{false};
  const int worker_count_ = 2;

  std::mutex msg_mutex_;  // guards queue_, pending_, running_ changes and stopping_
  std::condition_variable msg_cv_;
  std::deque<XMBS_CTpdu> queue_;
  std::multimap<int64_t, std::pair<uint32_t, uint32_t>> pending_;  // deadline (ns) -> (id, param)
  bool stopping_ = false;
  std::thread pump_;
  std::atomic<bool> running_{false};
  std::atomic<bool> drop_timers_on_stop_{false};

  mutable std::mutex name_mutex_;  // guards name_
  std::string name_;
  std::atomic<uint32_t> module_id_{1};
  // Posts that found this module in the registry and are still putting their message in.
  std::atomic<int> posts_in_flight_{0};
};

// Maps id to module and sets its id; false (nothing changes) when the id is taken.
bool XMBS_RegisterModule(XMBS_MsgQueueBase* module, uint32_t id);
// Registers a channel module's unique name and stores it in the module.
bool XMBS_RegisterAgentName(XMBS_MsgQueueBase* module, const char* name);
// A copy to the module under id whatever msg.receiver says; false, silently, when none.
bool XMBS_PostMessageToId(uint32_t id, const XMBS_CTpdu& msg);
// The module registered under id, or null: whether one is there. The module may be torn
// down as soon as this returns; a message goes to it through XMBS_PostMessageToId.
XMBS_MsgQueueBase* XMBS_FindModule(uint32_t id);

}  // namespace legacy::xmbs
