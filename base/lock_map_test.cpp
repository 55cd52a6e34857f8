#include "base/lock_map.h"

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(LockMap, OneLockPerKey) {
  LockMap<> locks;
  {
    auto g = locks.Lock("job-1");
    EXPECT_TRUE(g.owns_lock());
    EXPECT_FALSE(locks.TryLock("job-1").owns_lock());
    EXPECT_TRUE(locks.TryLock("job-2").owns_lock());
  }
  EXPECT_TRUE(locks.TryLock("job-1").owns_lock());

  // Writers of one key are serialised.
  int counter = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&] {
      for (int j = 0; j < 1000; ++j) {
        auto g = locks.Lock("shared");
        ++counter;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(counter, 8000);
}

// An entry lives while a guard holds its key or a caller waits for it, and no longer:
// the map holds the work in flight, not the history of keys.
TEST(LockMap, EntriesLiveWhileHeldOrWaitedFor) {
  LockMap<> locks;
  EXPECT_EQ(locks.size(), 0u);
  auto a = locks.Lock("a");
  EXPECT_EQ(locks.size(), 1u);
  EXPECT_FALSE(locks.TryLock("a").owns_lock());  // a refused try leaves nothing behind
  EXPECT_EQ(locks.size(), 1u);
  {
    auto b = locks.TryLock("b");
    EXPECT_TRUE(b.owns_lock());
    EXPECT_EQ(locks.size(), 2u);
  }
  EXPECT_EQ(locks.size(), 1u);

  // A guard moved on still holds the key; unlock ends it early, once.
  auto moved = std::move(a);
  EXPECT_FALSE(a.owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_EQ(locks.size(), 1u);
  std::thread waiter([&] { auto g = locks.Lock("a"); });
  moved.unlock();
  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  waiter.join();
  EXPECT_EQ(locks.size(), 0u);
}

// Many threads on few keys, blocking and trying: no two ever hold one key at once, and
// once every guard has ended the map is empty again.
TEST(LockMap, ManyThreadsOnFewKeys) {
  constexpr int kThreads = 16, kKeys = 3, kRounds = 3000;
  LockMap<> locks;
  std::array<std::atomic<int>, kKeys> inside{};
  std::array<long, kKeys> counts{};  // changed only under the key's lock
  std::atomic<int> overlaps{0};
  std::atomic<long> taken{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int k = (t + i) % kKeys;
        auto g =
            (i % 4 == 3) ? locks.TryLock("key-" + std::to_string(k)) : locks.Lock("key-" + std::to_string(k));
        if (!g.owns_lock()) continue;
        if (inside[k].fetch_add(1) != 0) ++overlaps;
        ++counts[k];
        ++taken;
        inside[k].fetch_sub(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counts[0] + counts[1] + counts[2], taken.load());
  EXPECT_GE(taken.load(), long{kThreads} * kRounds * 3 / 4);  // every blocking Lock got its key
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace base
