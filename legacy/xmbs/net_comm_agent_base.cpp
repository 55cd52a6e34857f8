/*
 * Carries events from I/O threads to a channel module's pump thread: PushUpEvent queues a copy and
 * then posts a wake-up to the module's own id, on which OnMessage empties the queue.
 */
#include "legacy/xmbs/net_comm_agent_base.h"

#include <utility>

#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {

int NetCommAgentBase::OnMessage(XMBS_CTpdu& msg) {
  if (msg.msgId != kMsgIdUpEvents) return 0;
  for (;;) {
    UpEvent event;
    {
      // Held only for the pop, so the callback may itself call PushUpEvent without deadlock.
      std::lock_guard lock(up_event_mutex_);
      if (up_events_.empty()) return 0;
      event = std::move(up_events_.front());
      up_events_.pop_front();
    }
    // With no handler bound, the event is dropped.
    if (up_event_callback_) up_event_callback_(event);
  }
}

void NetCommAgentBase::PushUpEvent(const UpEvent& event) {
  {
    std::lock_guard lock(up_event_mutex_);
    up_events_.push_back(event);
  }
  XMBS_CTpdu wake;
  wake.msgId = kMsgIdUpEvents;
  wake.sender = ModuleId();
  wake.receiver = ModuleId();
  PostMessage(wake);
}

void NetCommAgentBase::BindUpEventHandler() {
  up_event_callback_ = [this](const UpEvent& e) { OnUpEvent(e); };
}

}  // namespace legacy::xmbs
