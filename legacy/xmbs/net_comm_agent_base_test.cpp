/*
 * Checks that a channel's pump handles pushed events in order and that an unbound channel discards
 * them. Channel records a wake-up only after the base handler has returned, so a test that has
 * waited for the wake-ups knows the events were handled as well.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "legacy/xmbs/net_comm_agent_base.h"
#include "legacy/xmbs/result_codes.h"

namespace legacy::xmbs {
namespace {

UpEvent Data(const char* d) {
  UpEvent e;
  e.kind = kUpEventSocketData;
  e.data = d;
  return e;
}

class Channel : public NetCommAgentBase {
 public:
  explicit Channel(bool bind) : NetCommAgentBase(nullptr) {
    if (bind) BindUpEventHandler();
  }
  ~Channel() override {
    // Comes first, since until it returns the pump can still call this class's handlers.
    Stop();
    UnregisterName();
    UnregisterModule();
  }
  int AddPort(const ChannelRecord&) override { return 0; }
  void OnUpEvent(const UpEvent& e) override {
    std::lock_guard lock(mutex_);
    events_.push_back(e.data);
  }
  int OnMessage(XMBS_CTpdu& msg) override {
    // Called before taking the lock: it reaches OnUpEvent, which locks the same non-recursive
    // mutex.
    int rc = NetCommAgentBase::OnMessage(msg);
    std::lock_guard lock(mutex_);
    wakeups_.push_back(msg.msgId);
    cv_.notify_all();
    return rc;
  }
  bool WaitWakeups(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return wakeups_.size() >= n; });
  }
  std::mutex mutex_;  // guards events_ and wakeups_
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<uint32_t> wakeups_;
};

TEST(XmbsChannelBase, EventsPushedBeforeThePumpRunsAreHandledInPushOrder) {
  Channel ch(true);
  ASSERT_TRUE(XMBS_RegisterModule(&ch, 365));
  // All three events are queued before the pump runs, so the first wake-up drains a, b and c; the
  // other two find an empty queue but are still recorded.
  for (const char* d : {"a", "b", "c"}) ch.PushUpEvent(Data(d));
  ch.Start();
  ASSERT_TRUE(ch.WaitWakeups(3));
  std::lock_guard lock(ch.mutex_);
  EXPECT_EQ(ch.events_, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(ch.wakeups_, (std::vector<uint32_t>{kMsgIdUpEvents, kMsgIdUpEvents, kMsgIdUpEvents}));
}

TEST(XmbsChannelBase, UnboundChannelDrainsAndOtherIdsLeaveTheQueue) {
  Channel ch(false);
  ch.PushUpEvent(Data("x"));
  XMBS_CTpdu other;
  other.msgId = 0x1234;
  // The qualified call skips Channel's override, so no wake-up is recorded and "x" stays queued
  // for the pump.
  EXPECT_EQ(ch.NetCommAgentBase::OnMessage(other), 0);
  ch.Start();
  ASSERT_TRUE(ch.WaitWakeups(1));
  std::lock_guard lock(ch.mutex_);
  EXPECT_TRUE(ch.events_.empty());
  EXPECT_FALSE(ch.RemovePort(1));
  ch.StopAll();
}

}  // namespace
}  // namespace legacy::xmbs
