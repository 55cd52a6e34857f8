// XMBS_TimerList: one-shot timers kept as a delta list ordered by expiry, each block's
// remaining time counted from its predecessor's expiry (the head's from the base tick),
// with ids looked up through a 256-bucket id map. PopExpired hands out one due timer.
//   XMBS_TimerList timers;  uint32_t id = timers.SetTimer(112, 3000, station);
//   uint32_t type, value;  if (uint32_t due = timers.PopExpired(&type, &value)) ...
#pragma once

#include <cstdint>
#include <functional>

#include "legacy/platform/sync.h"
#include "legacy/xmbs/node_list.h"
#include "legacy/xmbs/uint_map.h"

namespace legacy::xmbs {

class XMBS_TRB : public XMBS_Node {
 public:
  uint32_t id = 0;
  uint32_t type = 0;
  int32_t remaining = 0;  // ms after the predecessor's expiry (head: after the base tick)
  uint32_t value = 0;
  int32_t deadline = 0;  // tick at arming plus delay; kept, not used
};

// A 64-bit value in a temporary XMBS_List.
class XMBS_CTuintNode : public XMBS_Node {
 public:
  explicit XMBS_CTuintNode(uint64_t v = 0) : value(v) {}
  uint64_t value;
};

class XMBS_TimerList : public XMBS_List<XMBS_TRB> {
 public:
  using TickSource = std::function<uint32_t()>;
  // tick defaults to the platform tick count; tests pass their own.
  explicit XMBS_TimerList(TickSource tick = {});
  ~XMBS_TimerList() override;

  // Arms a timer; returns its id (never 0; after 0xFFFFFFFF comes 1).
  uint32_t SetTimer(uint32_t type, uint32_t delay_ms, uint32_t value);
  // Cancels a pending timer; an unknown or fired id is ignored.
  void KillTimer(uint32_t id);
  // The id of one expired timer with its type and value, or 0 when none is due.
  uint32_t PopExpired(uint32_t* type, uint32_t* value);
  // Deletes every pending block.
  void Clear();

  // Next SetTimer hands out last_id + 1 (with the wrap above).
  void SetLastId(uint32_t last_id);
  uint32_t PendingCount();

 private:
  uint32_t Now() const;

  XMBS_UIntMap ids_;
  platform::CriticalSection
      lock_;  // guards the list, last_id_, base_tick_, last_poll_tick_; taken before ids_' own lock
  uint32_t last_id_ = 0;
  uint32_t base_tick_;
  uint32_t last_poll_tick_ = 0;
  TickSource tick_;
};

}  // namespace legacy::xmbs
