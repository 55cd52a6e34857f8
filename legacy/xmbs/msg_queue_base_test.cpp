/*
 * Runs modules with live pump and timer threads and checks delivery, registry lookups, timers and
 * both kinds of stop. Recorder's handlers append what they see under a mutex and notify a
 * condition variable; a test posts messages or arms timers, waits for a number of entries, then
 * reads a copy of the list. The module classes here call Stop in their own destructors, because
 * their handlers and members are already gone when the base destructor runs. Module ids live in a
 * process-wide registry, so a test gives each module it registers an id of its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/test_peer.h"

namespace legacy::xmbs {
namespace {

// Records what its handlers saw.
class Recorder : public XMBS_MsgQueueBase {
 public:
  explicit Recorder(XMBS_TraceLog* log = nullptr) : XMBS_MsgQueueBase(log) {}
  ~Recorder() override { Stop(); }

  int OnMessage(XMBS_CTpdu& msg) override {
    // Preset because the result of GetUInt is ignored, and some tests post a message that carries
    // no key 1.
    uint32_t seq = 0;
    msg.GetUInt(1, &seq);
    XMBS_CTstring body;
    msg.GetString(2, &body);
    std::lock_guard lock(mutex_);
    messages_.push_back({msg.sender, seq, body.c_str()});
    cv_.notify_all();
    return 0;
  }
  void OnTimer(uint32_t id, uint32_t param) override {
    // Throws before anything is recorded, so this id never counts towards WaitTimers.
    if (id == 0xBAD) throw std::runtime_error("boom");
    std::lock_guard lock(mutex_);
    timers_.push_back(id);
    cv_.notify_all();
  }

  // Holds copies of the fields, so a record stays valid after the pump is done with the message.
  struct Seen {
    uint32_t sender, seq;
    std::string body;
  };
  // The predicate is tested under the mutex before the first sleep, so messages that arrived
  // earlier count too. Returns false when fewer than n have come after 30 seconds.
  bool WaitMessages(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return messages_.size() >= n; });
  }
  bool WaitTimers(size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return timers_.size() >= n; });
  }
  // Returns a copy, so the caller can walk it without the lock while the pump may still be
  // appending.
  std::vector<Seen> Messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<uint32_t> Timers() {
    std::lock_guard lock(mutex_);
    return timers_;
  }

 private:
  std::mutex mutex_;  // guards messages_ and timers_
  std::condition_variable cv_;
  std::vector<Seen> messages_;
  std::vector<uint32_t> timers_;
};

// A failed read gives an empty text, in which find returns npos, so the log checks then fail as
// ordinary expectations.
std::string Slurp(const std::string& path) { return base::ReadFile(path).value_or(""); }

// Order is promised per poster only: messages of different posters may interleave in the target's
// queue.
TEST(XmbsModule, EightPostersDeliverDeepCopiesInPostingOrder) {
  Recorder target;
  ASSERT_TRUE(XMBS_RegisterModule(&target, 362));
  target.Start();
  std::vector<std::unique_ptr<Recorder>> posters;
  // The posters are never started, since they only send. Poster i has id 1000 + i, the same value
  // its thread puts in msg.sender.
  for (uint32_t i = 0; i < 8; ++i) {
    posters.push_back(std::make_unique<Recorder>());
    ASSERT_TRUE(XMBS_RegisterModule(posters.back().get(), 1000 + i));
  }
  constexpr uint32_t kPerThread = 2000;
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      XMBS_CTpdu msg;
      msg.sender = 1000 + t;
      msg.receiver = 362;
      for (uint32_t seq = 0; seq < kPerThread; ++seq) {
        msg.SetUInt(1, seq);
        msg.SetString(2, ("body-" + std::to_string(t) + "-" + std::to_string(seq)).c_str());
        EXPECT_EQ(posters[t]->PostMessage(msg), kXmbsOk);
        msg.SetString(2, "changed after posting");  // the queued copy must not see this
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_TRUE(target.WaitMessages(8 * kPerThread));
  // next[t] is the sequence number expected from poster t. A message from sender 1003 belongs to t
  // = 3; once its number 41 is seen, next[3] is 42, and a lost, repeated or swapped message breaks
  // the comparison.
  std::vector<uint32_t> next(8, 0);
  for (const auto& m : target.Messages()) {
    const uint32_t t = m.sender - 1000;
    // Must stop the test, because t indexes next. A sender below 1000 wraps round to a huge
    // unsigned value and is caught here too.
    ASSERT_LT(t, 8u);
    EXPECT_EQ(m.seq, next[t]);
    EXPECT_EQ(m.body, "body-" + std::to_string(t) + "-" + std::to_string(m.seq));
    next[t] = m.seq + 1;
  }
  for (uint32_t n : next) EXPECT_EQ(n, kPerThread);
}

TEST(XmbsModule, PostToUnknownIdGives1000DAndLogsThePostersId) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("post.log");
  XMBS_TraceLog log(path.c_str(), 1, 1000000);
  Recorder poster(&log);
  ASSERT_TRUE(XMBS_RegisterModule(&poster, 377));
  XMBS_CTpdu msg;
  msg.sender = 5;  // not the poster's id: the line names the poster
  msg.receiver = 999;
  EXPECT_EQ(poster.PostMessage(msg), kXmbsNoTarget);
  EXPECT_FALSE(XMBS_PostMessageToId(999, msg));
  // The match runs from the bracket that closes the line's prefix to the newline, so the whole
  // message text is compared while the prefix may vary.
  EXPECT_NE(Slurp(path).find("]PostMessage: target id=999 not found (from=377)\n"), std::string::npos);
}

// A module that is never started: its queue only fills, from posts, until it is destroyed.
class PostSink : public XMBS_MsgQueueBase {
 public:
  PostSink() : XMBS_MsgQueueBase(nullptr) {}
  ~PostSink() override { Stop(); }
  int OnMessage(XMBS_CTpdu&) override { return 0; }
};

// Posts race the teardown of their target, as at shutdown; a post must never reach a
// module being destroyed (the sanitizer builds see it when one does).
TEST(XmbsModule, PostsRacingAModulesTeardownNeverReachIt) {
  constexpr uint32_t kId = 4077;
  std::atomic<bool> done{false};
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&] {
      XMBS_CTpdu msg;
      msg.SetString(2, "a body long enough to be copied onto the heap, not kept in place");
      while (!done.load()) (void)XMBS_PostMessageToId(kId, msg);
    });
  }
  // Registering the same id in every round also shows that the previous target left the registry
  // when it was destroyed.
  for (int round = 0; round < 300; ++round) {
    auto target = std::make_unique<PostSink>();
    ASSERT_TRUE(XMBS_RegisterModule(target.get(), kId));
    // Destruction stops the module and then takes it out of the registry, waiting for posts that
    // had already found it there, while the three threads keep posting.
    target.reset();
  }
  // Has to come before the joins, as the posters loop until they see it.
  done = true;
  for (auto& p : posters) p.join();
  EXPECT_FALSE(XMBS_PostMessageToId(kId, XMBS_CTpdu{}));
}

TEST(XmbsModule, MessageToOwnIdArrivesWithoutRegistry) {
  Recorder self;  // never registered: id 1
  self.Start();
  XMBS_CTpdu msg;
  msg.receiver = self.ModuleId();
  EXPECT_EQ(self.PostMessage(msg), kXmbsOk);
  EXPECT_TRUE(self.WaitMessages(1));
}

// A refused registration must change nothing: b keeps the initial id 1 and an empty name.
TEST(XmbsModule, DuplicateIdsAndNamesAreRefused) {
  Recorder a, b;
  ASSERT_TRUE(XMBS_RegisterModule(&a, 4001));
  EXPECT_FALSE(XMBS_RegisterModule(&b, 4001));
  EXPECT_EQ(b.ModuleId(), 1u);
  ASSERT_TRUE(XMBS_RegisterAgentName(&a, "000001SocketClient"));
  EXPECT_FALSE(XMBS_RegisterAgentName(&b, "000001SocketClient"));
  EXPECT_EQ(b.Name(), "");
  EXPECT_EQ(a.Name(), "000001SocketClient");
  XMBS_CTpdu msg;
  a.Start();
  // The refused attempt must not have replaced the mapping either, so id 4001 still leads to a.
  EXPECT_TRUE(XMBS_PostMessageToId(4001, msg));
  EXPECT_TRUE(a.WaitMessages(1));
}

// The later deadline is armed first, so arming order and firing order differ. The 50 ms between
// the deadlines matters because two workers serve due timers and could record nearly simultaneous
// ones in either order.
TEST(XmbsModule, TimersFireInDeadlineOrder) {
  Recorder m;
  m.Start();
  m.SetTimer(100, 100, 0);
  m.SetTimer(50, 50, 0);
  ASSERT_TRUE(m.WaitTimers(2));
  EXPECT_EQ(m.Timers(), (std::vector<uint32_t>{50, 100}));
}

// The module is not started, so nothing can fire and the entries stay pending. Entries are matched
// by id alone: one call removes both, although their params differ, and the second call finds
// none.
TEST(XmbsModule, KillTimerRemovesEveryPendingEntryOfTheId) {
  Recorder m;
  m.SetTimer(7, 60000, 0);
  m.SetTimer(7, 60000, 1);
  EXPECT_TRUE(m.KillTimer(7));
  EXPECT_FALSE(m.KillTimer(7));
  EXPECT_FALSE(m.KillTimer(8));
}

TEST(XmbsModule, ThrowingOnTimerIsLoggedAndLaterTimersFire) {
  const base::testkit::TempDir temp("legacy_xmbs");
  const std::string path = temp.File("timer.log");
  XMBS_TraceLog log(path.c_str(), 1, 1000000);
  Recorder m(&log);
  m.Start();
  m.SetTimer(0xBAD, 1, 0);
  m.SetTimer(3, 30, 0);
  // Only timer 3 can satisfy this wait, since 0xBAD throws before it is recorded.
  ASSERT_TRUE(m.WaitTimers(1));
  // Stopping first lets both workers finish, so the exception line is in the log when it is read.
  m.Stop();
  EXPECT_NE(Slurp(path).find("]OnTimer exception: id=0x0BAD\n"), std::string::npos);
}

TEST(XmbsModule, StopDrainsMessagesAndPendingTimersThenReturns) {
  // Messages and timers handed over before Start simply wait, and the Stop right after it must
  // still deliver them all, including the timer due only after 200 ms.
  Recorder m;
  for (uint32_t i = 0; i < 100; ++i) {
    XMBS_CTpdu msg;
    msg.SetUInt(1, i);
    m.Enqueue(msg);
  }
  m.SetTimer(1, 200, 0);
  m.SetTimer(2, 10, 0);
  m.Start();
  m.Start();  // a second start does nothing
  m.Stop();
  EXPECT_EQ(m.Messages().size(), 100u);
  auto timers = m.Timers();
  // Timer 2 is due at 10 ms and timer 1 at 200 ms, so they are normally recorded as 2, 1. Sorting
  // leaves the order out of this check.
  std::sort(timers.begin(), timers.end());
  EXPECT_EQ(timers, (std::vector<uint32_t>{1, 2}));
  m.Stop();  // stopping a stopped module does nothing
}

TEST(XmbsModule, StopDroppingTimersHandlesMessagesButNoPendingTimer) {
  Recorder m;
  m.Start();
  m.SetTimer(7, 24u * 3600u * 1000u, 0);  // a day away: a plain Stop would wait for it
  for (uint32_t i = 0; i < 10; ++i) {
    XMBS_CTpdu msg;
    msg.SetUInt(1, i);
    m.Enqueue(msg);
  }
  m.StopDroppingTimers();
  EXPECT_FALSE(m.IsRunning());
  EXPECT_EQ(m.Messages().size(), 10u);
  EXPECT_TRUE(m.Timers().empty());
  m.SetTimer(8, 1, 0);  // refused after the stop
  // A plain Stop fires whatever is pending, so this second run would show timer 8 if it had been
  // kept.
  m.Start();
  m.Stop();
  EXPECT_TRUE(m.Timers().empty());

  // Marked so, a plain Stop (the one a module's owner calls) drops them too.
  m.SetDropTimersOnStop(true);
  m.Start();
  m.SetTimer(9, 24u * 3600u * 1000u, 0);
  m.Stop();
  EXPECT_FALSE(m.IsRunning());
  EXPECT_TRUE(m.Timers().empty());
}

// A module that re-arms its timer from OnTimer forever: Stop must still return.
class Rearming : public XMBS_MsgQueueBase {
 public:
  Rearming() : XMBS_MsgQueueBase(nullptr) {}
  ~Rearming() override { Stop(); }
  int OnMessage(XMBS_CTpdu&) override { return 0; }
  // Runs on a timer worker while the test thread reads fired, hence the atomic. Once Stop has
  // begun SetTimer refuses the new entry, which ends the chain.
  void OnTimer(uint32_t id, uint32_t) override {
    ++fired;
    SetTimer(id, 1, 0);
  }
  std::atomic<int> fired{0};
};

TEST(XmbsModule, StopReturnsWhenOnTimerKeepsRearming) {
  Rearming m;
  m.Start();
  m.SetTimer(1, 1, 0);
  while (m.fired < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m.Stop();
  EXPECT_FALSE(m.IsRunning());
}

}  // namespace
}  // namespace legacy::xmbs
