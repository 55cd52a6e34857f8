// XMBS_Queue: a bounded queue of XMBS messages counted by two semaphores (items, free
// slots); each put stores a copy. XMBS_PduTimerQueue adds a timer list, so one taking
// thread gets expired timers (as EvtXMBS_TimerExpired) and messages from one GetHead.
//   XMBS_PduTimerQueue q(2048);  q.PutTail(msg);
//   XMBS_CTpdu m;  if (q.GetHead(&m) == kXmbsOk) Dispatch(m);   // waits up to 200 ms
#pragma once

#include <cstdint>
#include <memory>

#include "legacy/platform/sync.h"
#include "legacy/xmbs/node_list.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/timer_list.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::xmbs {

class XMBS_Queue : public XMBS_List<XMBS_CTpdu> {
 public:
  // capacity > 0; log (not owned, may be null) takes the queue's diagnostics.
  XMBS_Queue(uint32_t capacity, uint32_t put_timeout_ms, XMBS_TraceLog* log = nullptr);
  // Messages still queued are the owner's to delete beforehand (DeleteAll).
  ~XMBS_Queue() override;

  // A copy at the tail, waiting at most the put timeout for a slot: 0 or 0x20002.
  [[nodiscard]] int PutTail(const XMBS_CTpdu& msg);
  // As PutTail without a time limit: 0, or 0x10008 when the wait fails.
  [[nodiscard]] int PutTailBlocking(const XMBS_CTpdu& msg);
  // As PutTailBlocking, at the head.
  [[nodiscard]] int PutHead(const XMBS_CTpdu& msg);
  // Moves the head message into *out, waiting at most timeout_ms: 0 or 0x20002.
  [[nodiscard]] int TakeHead(XMBS_CTpdu* out, uint32_t timeout_ms);
  uint32_t GetCount();
  void DeleteAll();

 protected:
  platform::CriticalSection lock_;  // guards the list
  platform::Semaphore items_;
  platform::Semaphore free_slots_;
  uint32_t capacity_;
  uint32_t put_timeout_;
  XMBS_TraceLog* log_;

 private:
  // A copy into a free slot, waiting at most wait_ms; wait_error when none comes.
  int Put(const XMBS_CTpdu& msg, uint32_t wait_ms, int wait_error, bool at_head);
};

class XMBS_PduTimerQueue : public XMBS_Queue {
 public:
  static constexpr uint32_t kPutTimeoutMs = 200;
  static constexpr uint32_t kGetTimeoutMs = 200;

  explicit XMBS_PduTimerQueue(uint32_t capacity, XMBS_TraceLog* log = nullptr,
                              XMBS_TimerList::TickSource tick = {});
  ~XMBS_PduTimerQueue() override;

  // One expired timer first (senderObj id, receiverObj type, status value, msgId
  // EvtXMBS_TimerExpired; other fields untouched), else a message within 200 ms: 0,
  // or 0x20002 when nothing came.
  [[nodiscard]] int GetHead(XMBS_CTpdu* out);
  XMBS_TimerList& Timers() { return *timers_; }

 private:
  std::unique_ptr<XMBS_TimerList> timers_;
};

}  // namespace legacy::xmbs
