/*
 * Checks contexts and clocks through their public calls: ends that travel from parent to child,
 * callbacks run by the cancelling thread, values found by key identity, and sleeps cut short by a
 * context. Tests with a second thread synchronise on state (Wait, WaitForSleepers, an atomic flag)
 * and join before they read plain variables. The 1h timeouts are never reached in a passing run,
 * while the deadlines and sleeps of a few milliseconds elapse in real time.
 */
#include "base/context.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"

namespace base {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_TRUE(bg.Err());
  EXPECT_FALSE(bg.Deadline());
  bg.Cancel();  // no-op
  EXPECT_FALSE(bg.Done());
  // With no state to wait on, this sleeps out the full 1 ms and returns false, meaning "not
  // ended".
  EXPECT_FALSE(bg.WaitFor(1ms));
}

TEST(Context, CancelEndsChildrenButNotParents) {
  Context root = Context::WithCancel(Context::Background());
  Context mid = Context::WithCancel(root);
  Context leaf = Context::WithTimeout(mid, 1h);
  Context sibling = Context::WithCancel(root);

  // End walks only downwards: mid's one child is leaf, so root and sibling keep running.
  mid.Cancel();
  EXPECT_TRUE(mid.Done());
  EXPECT_TRUE(leaf.Done());
  // The reason is handed down with the end, so leaf reports mid's cancel although it has a
  // deadline of its own.
  EXPECT_EQ(leaf.Err().error().text(), "context canceled");
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(sibling.Done());

  root.Cancel();
  EXPECT_TRUE(sibling.Done());
  // A child of an ended context starts ended, with the parent's reason.
  Context late = Context::WithCancel(root);
  // NewChild finds root done and ends the new state before returning it, so no wait is needed
  // here.
  EXPECT_TRUE(late.Done());
  EXPECT_EQ(late.Err().error().text(), kContextCanceled);
}

TEST(Context, DeadlineEndsWithItsOwnTextAndReachesChildren) {
  Context parent = Context::WithTimeout(Context::Background(), 20ms);
  Context child = Context::WithCancel(parent);
  // WithDeadline falls back to WithCancel when the parent's deadline comes first, so this child
  // copies the 20 ms deadline and gets no timer entry.
  Context later = Context::WithTimeout(parent, 1h);  // the parent's earlier deadline wins
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*later.Deadline(), *parent.Deadline());
  child.Wait();
  // End marks the parent done before it goes down to the children, so once child has woken the
  // parent's reason is already set.
  EXPECT_EQ(parent.Err().error().text(), "context deadline exceeded");
  EXPECT_EQ(child.Err().error().text(), "context deadline exceeded");
  EXPECT_TRUE(later.WaitFor(30s));  // children learn of the end one after another
  EXPECT_TRUE(IsContextError(child.Err().error()));
  // Here the context error is only the cause, which covers the search through the chain.
  EXPECT_TRUE(IsContextError(Error("call_failed", child.Err().error())));
  EXPECT_FALSE(IsContextError(Error("other")));

  // Cancelled first: the reason stays "canceled" even after the deadline passes.
  Context c = Context::WithTimeout(Context::Background(), 10ms);
  c.Cancel();
  // The timer entry is still armed while c lives. When it fires, End sees done already set and
  // returns before it touches the reason.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(c.Err().error().text(), kContextCanceled);

  // A deadline already past is ended inside WithDeadline, without the timer thread, so Err can be
  // read at once.
  Context past = Context::WithTimeout(Context::Background(), -1s);
  EXPECT_EQ(past.Err().error().text(), kContextDeadlineExceeded);
}

TEST(Context, ParentDeadlineFiresWhileOnlyTheChildIsHeld) {
  // The parent's handle is a temporary, gone after this statement. The child's state owns the
  // parent's state; without that the parent's timer entry would be removed and the wait below
  // would time out.
  Context child = Context::WithCancel(Context::WithTimeout(Context::Background(), 10ms));
  EXPECT_TRUE(child.WaitFor(30s));
  EXPECT_EQ(child.Err().error().text(), kContextDeadlineExceeded);
}

TEST(Context, OnDoneRunsOnceAndCanBeWithdrawn) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> fired{0}, withdrawn{0};
  // The registration has to be kept in a variable: destroying it withdraws the callback, as the
  // next block does.
  auto reg = ctx.OnDone([&] { ++fired; });
  {
    auto gone = ctx.OnDone([&] { ++withdrawn; });
  }
  ctx.Cancel();
  // The second cancel returns at the done check, so the callback is not run again.
  ctx.Cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(withdrawn, 0);
  // Registering on an ended context runs at once.
  auto now = ctx.OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
  // Background never runs it.
  auto never = Context::Background().OnDone([&] { ++fired; });
  EXPECT_EQ(fired, 2);
}

TEST(Context, OnDoneWakesAWaiterOnAnotherThread) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] { ctx.Cancel(); });
  // Both orders work: if the cancel came first, Wait sees done on its first check and does not
  // block.
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

TEST(Context, ResetWaitsForARunningCallback) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, finished{false};
  auto reg = ctx.OnDone([&] {
    // Set inside the callback, so once the main thread sees it the link is already in the running
    // phase and Reset must wait.
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&] { ctx.Cancel(); });
  while (!entered) std::this_thread::yield();
  reg.Reset();
  // Had Reset returned without waiting, the callback would still be in its 50 ms sleep and this
  // would be false.
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Context, ManyShortLivedChildrenOfALongLivedParent) {
  Context root = Context::WithCancel(Context::Background());
  // Each dead child leaves an expired entry in root's list. At 16 entries NewChild drops the
  // expired ones, so the list stays at 16 or fewer over all 10000 rounds.
  for (int i = 0; i < 10000; ++i) {
    Context c = Context::WithTimeout(root, 1h);
    EXPECT_FALSE(c.Done());
  }
  root.Cancel();
}

TEST(FakeClock, SleepReturnsWhenTimeIsAdvanced) {
  FakeClock clock;
  const Timestamp start = clock.Now();
  std::atomic<bool> woke{false};
  std::thread t([&] {
    EXPECT_TRUE(clock.Sleep(Context::Background(), 30s));
    woke = true;
  });
  // An Advance made before the sleep has begun would not count towards its 30 s, so wait until the
  // call is registered.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(29s);
  // Real time in which a sleeper that wakes too early, at 29 of 30 s, would show itself.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke);
  clock.Advance(1s);
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.Now().Sub(start), 30s);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

TEST(FakeClock, SleepEndsWithTheContext) {
  FakeClock clock;
  Context ctx = Context::WithCancel(Context::Background());
  Status st;
  std::thread t([&] { st = clock.Sleep(ctx, 1h); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  ctx.Cancel();
  // st is a plain variable written by the thread, so it may be read only after the join.
  t.join();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), kContextCanceled);
  EXPECT_FALSE(clock.Sleep(ctx, 0s));  // an ended context fails even a zero sleep
  EXPECT_TRUE(clock.Sleep(Context::Background(), 0s));
}

TEST(RealClock, SleepEndsEarlyOnCancel) {
  Context ctx = Context::WithCancel(Context::Background());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  // If the context were ignored, this would block for an hour. A cancel that comes before the
  // sleep starts gives the same result.
  auto st = RealClock().Sleep(ctx, 1h);
  t.join();
  EXPECT_EQ(st.error().text(), kContextCanceled);
  EXPECT_TRUE(RealClock().Sleep(Context::Background(), 1ms));
}

// Keys of the value tests: two keys with one name, of different types.
const ContextKey<std::string> kTaskKey{"task_id"};
// Same name and type as kTaskKey: only the address differs, and that is what a lookup compares.
const ContextKey<std::string> kOtherTaskKey{"task_id"};
const ContextKey<int> kAttemptKey{"attempt"};

TEST(ContextValues, NearestValueWinsAndKeysCompareByIdentity) {
  EXPECT_EQ(Context::Background().Value(kTaskKey), nullptr);

  Context a = Context::WithValue(Context::Background(), kTaskKey, std::string("t-1"));
  Context b = Context::WithValue(a, kAttemptKey, 3);
  // From nearest to farthest the list is now "t-2", 3, "t-1"; a lookup stops at the first node
  // with its key.
  Context c = Context::WithValue(b, kTaskKey, std::string("t-2"));
  ASSERT_NE(c.Value(kTaskKey), nullptr);
  EXPECT_EQ(*c.Value(kTaskKey), "t-2");
  EXPECT_EQ(*c.Value(kAttemptKey), 3);
  // Shadowing is seen in the new context only.
  EXPECT_EQ(*b.Value(kTaskKey), "t-1");
  EXPECT_EQ(a.Value(kAttemptKey), nullptr);
  // Same name, another key: not found.
  EXPECT_EQ(c.Value(kOtherTaskKey), nullptr);
  // A value context over Background is still a context that never ends.
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Deadline());
}

TEST(ContextValues, ChildrenInheritValuesAndValueContextsShareTheParentsEnd) {
  Context root = Context::WithCancel(Context::Background());
  Context tagged = Context::WithValue(root, kTaskKey, std::string("t-9"));
  // tagged shares root's state, so timed becomes a child of root's state while taking its values
  // from tagged.
  Context timed = Context::WithTimeout(tagged, 1h);
  Context child = Context::WithCancel(timed);
  ASSERT_NE(child.Value(kTaskKey), nullptr);
  EXPECT_EQ(*child.Value(kTaskKey), "t-9");
  EXPECT_EQ(*Context::WithDeadline(tagged, std::chrono::steady_clock::now() + 1h).Value(kTaskKey), "t-9");

  // Cancel on a value context does not reach the parent it shares.
  tagged.Cancel();
  EXPECT_FALSE(root.Done());
  EXPECT_FALSE(tagged.Done());
  // A child of it cancels only itself.
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(tagged.Done());

  // The parent's end is the value context's end, and its children's.
  bool fired = false;
  // This registers on the state shared with root. The callback runs inside root.Cancel() on this
  // thread, so a plain bool is enough.
  auto reg = tagged.OnDone([&] { fired = true; });
  root.Cancel();
  EXPECT_TRUE(tagged.Done());
  EXPECT_TRUE(timed.Done());
  EXPECT_TRUE(fired);
  EXPECT_EQ(tagged.Err().error().text(), kContextCanceled);
  // Values outlive the end.
  EXPECT_EQ(*tagged.Value(kTaskKey), "t-9");
}

TEST(ContextValues, ValuesOutliveTheContextsTheyWereSetOnAndReadFromManyThreads) {
  Context leaf;
  {
    Context tagged = Context::WithValue(Context::Background(), kTaskKey, std::string(1000, 'x'));
    // leaf shares the value list itself, so the string survives when tagged is destroyed.
    leaf = Context::WithCancel(tagged);
  }
  std::vector<std::thread> ts;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      // Each thread puts its own node in front of the shared list. Nodes never change once linked,
      // so lookups need no lock.
      Context mine = Context::WithValue(leaf, kAttemptKey, i);
      for (int j = 0; j < 1000; ++j) {
        if (mine.Value(kTaskKey) && mine.Value(kTaskKey)->size() == 1000 && *mine.Value(kAttemptKey) == i)
          ++good;
      }
    });
  }
  for (auto& t : ts) t.join();
  // 8 threads times 1000 rounds, each of which must have found both values.
  EXPECT_EQ(good.load(), 8000);
}

}  // namespace
}  // namespace base
