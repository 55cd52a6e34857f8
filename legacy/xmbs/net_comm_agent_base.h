// NetCommAgentBase: the base of the channel modules (socket, OpenMQTT, skill call,
// workflow engine). I/O threads hand what they received to PushUpEvent; the module then
// handles each UpEvent on its own pump thread, in push order, through OnUpEvent.
//   class Socket365 : public NetCommAgentBase { ... BindUpEventHandler(); Start(); };
//   UpEvent e;  e.kind = kUpEventSocketData;  e.data = bytes;  module.PushUpEvent(e);
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "legacy/xmbs/msg_queue_base.h"

namespace legacy::xmbs {

// A channel's settings record; defined with the channel bootstrap.
struct ChannelRecord;

inline constexpr int32_t kUpEventMqttMessage = 1;
inline constexpr int32_t kUpEventSocketData = 3;

struct UpEvent {
  int32_t kind = 0;
  int32_t portId = 0;
  int32_t connId = 0;
  std::string topic;
  std::string data;
  std::map<std::string, std::string> meta;
  std::string extra;
};

class NetCommAgentBase : public XMBS_MsgQueueBase {
 public:
  explicit NetCommAgentBase(XMBS_TraceLog* log) : XMBS_MsgQueueBase(log), trace_log_(log) {}
  ~NetCommAgentBase() override = default;

  // Drains the up-event queue on message 0xA100; other ids are left alone. Returns 0.
  int OnMessage(XMBS_CTpdu& msg) override;

  // Adds a port from its configuration; nonzero when a port was added.
  virtual int AddPort(const ChannelRecord& record) = 0;
  virtual bool RemovePort(int32_t port_id) { return false; }
  virtual void StopAll() {}
  virtual void OnUpEvent(const UpEvent& event) = 0;

  // On the producer's thread: queues a copy and posts this module a 0xA100 message.
  void PushUpEvent(const UpEvent& event);
  // Routes drained events to OnUpEvent; call in the constructor, before Start.
  void BindUpEventHandler();
  // Leaves the agent-name registry and clears the name.
  void UnregisterName() { UnregisterAgentName(); }

 protected:
  XMBS_TraceLog* trace_log_;

 private:
  std::function<void(const UpEvent&)> up_event_callback_;
  std::mutex up_event_mutex_;  // guards up_events_
  std::deque<UpEvent> up_events_;
};

}  // namespace legacy::xmbs
