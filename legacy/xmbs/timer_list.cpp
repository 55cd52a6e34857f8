/*
 * Keeps pending timers in expiry order, so a poll needs to test only the head. As each remaining
 * counts from the block before it, an insert or removal must correct the successor, or later
 * timers would shift. The list and ids_ change together under lock_, so an id found there leads to
 * a live block.
 */
#include "legacy/xmbs/timer_list.h"

#include <mutex>

#include "legacy/platform/clock.h"

namespace legacy::xmbs {

XMBS_TimerList::XMBS_TimerList(TickSource tick) : ids_(17), tick_(std::move(tick)) {
  ids_.InitHashTable(256);
  base_tick_ = Now();
}

XMBS_TimerList::~XMBS_TimerList() { Clear(); }

uint32_t XMBS_TimerList::Now() const { return tick_ ? tick_() : platform::GetTickCount(); }

void XMBS_TimerList::SetLastId(uint32_t last_id) {
  std::lock_guard lock(lock_);
  last_id_ = last_id;
}

uint32_t XMBS_TimerList::PendingCount() {
  std::lock_guard lock(lock_);
  return count;
}

uint32_t XMBS_TimerList::SetTimer(uint32_t type, uint32_t delay_ms, uint32_t value) {
  std::lock_guard lock(lock_);
  const uint32_t now = Now();
  uint32_t id = last_id_ + 1;
  // 0 is skipped because PopExpired returns it when nothing is due.
  if (id == 0) id = 1;
  last_id_ = id;
  auto* block = new XMBS_TRB;
  block->id = id;
  block->type = type;
  block->value = value;
  block->remaining = static_cast<int32_t>(delay_ms);
  block->deadline = static_cast<int32_t>(now + delay_ms);
  ids_[id] = block;
  if (head == nullptr) {
    base_tick_ = now;
    AddHead(block);
    return id;
  }
  Head()->remaining -= static_cast<int32_t>(now - base_tick_);
  base_tick_ = now;
  XMBS_TRB* cur = Head();
  // With expiries at 1300 and 1500, a 250 ms timer set at tick 1100 sees a head of 200, keeps 50
  // and goes before the second block, whose 200 drops to 150. On equal expiry the newer timer goes
  // first.
  while (cur != nullptr && cur->remaining < block->remaining) {
    block->remaining -= cur->remaining;
    cur = Next(cur);
  }
  if (cur != nullptr) {
    InsertBefore(cur, block);
    cur->remaining -= block->remaining;
  } else {
    AddTail(block);
  }
  return id;
}

void XMBS_TimerList::KillTimer(uint32_t id) {
  std::lock_guard lock(lock_);
  void* found = nullptr;
  if (id == 0 || !ids_.Lookup(id, &found)) return;
  auto* block = static_cast<XMBS_TRB*>(found);
  if (XMBS_TRB* next = Next(block)) next->remaining += block->remaining;
  Remove(block);
  ids_.RemoveKey(id);
  delete block;
}

uint32_t XMBS_TimerList::PopExpired(uint32_t* type, uint32_t* value) {
  std::lock_guard lock(lock_);
  const uint32_t now = Now();
  last_poll_tick_ = now;
  XMBS_TRB* h = Head();
  // Unsigned subtraction survives the tick's wrap: from 0xFFFFFFF0 to 0x10 gives 32.
  const int64_t elapsed = static_cast<uint32_t>(now - base_tick_);
  if (h != nullptr && (h->remaining < 1 || elapsed >= h->remaining)) {
    // base_tick_ stays unchanged here, so the new head must count from it: 300 and 200 become 500.
    // If that is due too, the next call returns it.
    if (XMBS_TRB* next = Next(h)) next->remaining += h->remaining;
    Remove(h);
    ids_.RemoveKey(h->id);
    if (type != nullptr) *type = h->type;
    if (value != nullptr) *value = h->value;
    const uint32_t id = h->id;
    delete h;
    return id;
  }
  if (h != nullptr) h->remaining -= static_cast<int32_t>(elapsed);
  base_tick_ = now;
  return 0;
}

void XMBS_TimerList::Clear() {
  std::lock_guard lock(lock_);
  while (XMBS_TRB* b = RemoveHead()) {
    ids_.RemoveKey(b->id);
    delete b;
  }
}

}  // namespace legacy::xmbs
