#include "legacy/xmbs/queue.h"

#include <mutex>
#include <new>

#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {

XMBS_Queue::XMBS_Queue(uint32_t capacity, uint32_t put_timeout_ms, XMBS_TraceLog* log)
    : items_(0, capacity),
      free_slots_(capacity, capacity),
      capacity_(capacity),
      put_timeout_(put_timeout_ms),
      log_(log) {}

XMBS_Queue::~XMBS_Queue() = default;

int XMBS_Queue::Put(const XMBS_CTpdu& msg, uint32_t wait_ms, int wait_error, bool at_head) {
  auto* copy = new (std::nothrow) XMBS_CTpdu(msg);
  if (copy == nullptr) return kXmbsNoMemory;
  if (!free_slots_.Wait(wait_ms)) {
    delete copy;
    return wait_error;
  }
  {
    std::lock_guard lock(lock_);
    at_head ? AddHead(copy) : AddTail(copy);
  }
  items_.Release();
  return kXmbsOk;
}

int XMBS_Queue::PutTail(const XMBS_CTpdu& msg) { return Put(msg, put_timeout_, kXmbsTimeout, false); }

int XMBS_Queue::PutTailBlocking(const XMBS_CTpdu& msg) {
  return Put(msg, platform::kInfinite, kXmbsWaitFailed, false);
}

int XMBS_Queue::PutHead(const XMBS_CTpdu& msg) {
  // Standard output belongs to the launcher: this line goes to the trace log.
  if (log_ != nullptr) log_->Print(0, "==============into PutHead function !\r\n");
  return Put(msg, platform::kInfinite, kXmbsWaitFailed, true);
}

int XMBS_Queue::TakeHead(XMBS_CTpdu* out, uint32_t timeout_ms) {
  if (!items_.Wait(timeout_ms)) return kXmbsTimeout;
  XMBS_CTpdu* msg;
  {
    std::lock_guard lock(lock_);
    msg = RemoveHead();
  }
  if (msg != nullptr) {
    out->TakeFrom(*msg);  // the queued copy goes anyway: its pairs move, not copied again
    delete msg;
  }
  free_slots_.Release();
  return msg != nullptr ? kXmbsOk : kXmbsTimeout;
}

uint32_t XMBS_Queue::GetCount() {
  std::lock_guard lock(lock_);
  return count;
}

void XMBS_Queue::DeleteAll() {
  std::lock_guard lock(lock_);
  while (XMBS_CTpdu* m = RemoveHead()) {
    delete m;
    // The item count follows the list, so later takes do not find phantom items.
    if (items_.Wait(0)) free_slots_.Release();
  }
}

XMBS_PduTimerQueue::XMBS_PduTimerQueue(uint32_t capacity, XMBS_TraceLog* log, XMBS_TimerList::TickSource tick)
    : XMBS_Queue(capacity, kPutTimeoutMs, log), timers_(std::make_unique<XMBS_TimerList>(std::move(tick))) {}

XMBS_PduTimerQueue::~XMBS_PduTimerQueue() { DeleteAll(); }

int XMBS_PduTimerQueue::GetHead(XMBS_CTpdu* out) {
  uint32_t type = 0, value = 0;
  if (uint32_t id = timers_->PopExpired(&type, &value); id != 0) {
    out->senderObj = id;
    out->receiverObj = type;
    out->status = value;
    out->msgId = kEvtXMBS_TimerExpired;
    return kXmbsOk;
  }
  return TakeHead(out, kGetTimeoutMs);
}

}  // namespace legacy::xmbs
