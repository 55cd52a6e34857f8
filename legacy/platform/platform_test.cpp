#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "legacy/platform/clock.h"
#include "legacy/platform/sync.h"
#include "legacy/platform/thread.h"
#include "legacy/platform/wide_text.h"
#include "legacy/platform/winsock.h"

namespace legacy::platform {
namespace {

TEST(PlatformSemaphore, WaitTimesOutAndReleaseStopsAtTheMaximum) {
  Semaphore s(1, 2);
  EXPECT_TRUE(s.Wait(0));
  EXPECT_FALSE(s.Wait(20));
  EXPECT_TRUE(s.Release(2));
  EXPECT_FALSE(s.Release(1));
  EXPECT_EQ(s.Count(), 2u);
}

TEST(PlatformThread, SuspendedThreadRunsOnlyAfterResume) {
  std::atomic<int> ran{0};
  auto t = Thread::CreateSuspended([&] {
    ++ran;
    return 7u;
  });
  EXPECT_EQ(t->ExitCode(), kStillActive);
  Sleep(20);
  EXPECT_EQ(ran.load(), 0);
  ASSERT_TRUE(t->Resume());
  EXPECT_FALSE(t->Resume());
  while (t->ExitCode() == kStillActive) Sleep(1);
  EXPECT_EQ(t->ExitCode(), 7u);
  EXPECT_EQ(ran.load(), 1);
}

// A station's thread asks whether it runs on its own thread, and deletes its own Thread
// when it closes, from its first instruction on; both read the std::thread that Resume
// is still assigning unless the start waits for it.
TEST(PlatformThread, FunctionKnowsAndMayDeleteItsThreadAtOnce) {
  constexpr int kThreads = 32;
  std::vector<Thread*> selves(kThreads);
  std::atomic<int> knew{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < kThreads; ++i) {
    selves[i] = Thread::CreateSuspended([&, i] {
                  Thread* self = selves[i];
                  if (self->IsCurrentThread()) ++knew;
                  delete self;
                  ++finished;
                  return 0u;
                }).release();
    ASSERT_TRUE(selves[i]->Resume());
  }
  while (finished.load() < kThreads) Sleep(1);
  EXPECT_EQ(knew.load(), kThreads);
}

TEST(PlatformCriticalSection, OwnerMayEnterAgain) {
  CriticalSection cs;
  cs.Enter();
  EXPECT_TRUE(cs.TryEnter());
  cs.Leave();
  cs.Leave();
}

// A spinning section is still one owner at a time and still recursive.
TEST(PlatformCriticalSection, SpinningSectionExcludesOtherThreads) {
  for (uint32_t spins : {0u, 4000u}) {
    CriticalSection cs(spins);
    int64_t total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          std::lock_guard lock(cs);
          std::lock_guard again(cs);
          ++total;
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(total, 80000) << "spin count " << spins;
  }
}

TEST(PlatformClock, SystemTimeCountsFrom1601) {
  const uint64_t ft = GetSystemTimeAsFileTime();
  EXPECT_GT(ft, kFileTimeUnixEpoch + 1700000000ULL * 10000000ULL);
  const uint32_t a = GetTickCount();
  const uint32_t b = GetTickCount();
  EXPECT_LT(b - a, 1000u);  // differences survive a wrap of the 32-bit count
  EXPECT_EQ(uint32_t{5} - uint32_t{0xFFFFFFFB}, 10u);
}

TEST(PlatformWinsock, ErrnoMapsToWinsockNumbers) {
  EXPECT_EQ(WsaErrorFromErrno(EINVAL), kWsaEinval);
  EXPECT_EQ(WsaErrorFromErrno(EBADF), kWsaEnotsock);
  EXPECT_EQ(WsaErrorFromErrno(EMSGSIZE), kWsaEmsgsize);
  EXPECT_EQ(WsaErrorFromErrno(ECONNRESET), kWsaEconnreset);
  EXPECT_EQ(WsaErrorFromErrno(EAGAIN), kWsaEwouldblock);
  WsaData d;
  EXPECT_EQ(WSAStartup(0x0202, &d), 0);
  EXPECT_EQ(d.version, 0x0202);
  EXPECT_EQ(WSAStartup(0x0101, &d), kWsaVernotsupported);
  EXPECT_EQ(Recv(-1, nullptr, 0, 0), kSocketError);
  EXPECT_EQ(WSAGetLastError(), kWsaEnotsock);
  uint32_t addr = 0;
  EXPECT_TRUE(ParseDottedIpv4("127.0.0.1", &addr));
  EXPECT_EQ(addr, 0x7F000001u);
  EXPECT_FALSE(ParseDottedIpv4("localhost", &addr));
}

TEST(PlatformWideText, CountsTheNulAndRefusesLoneSurrogates) {
  std::string out;
  EXPECT_EQ(Utf16ToUtf8(u"ab", &out), 3u);
  EXPECT_EQ(out, "ab");
  EXPECT_EQ(Utf16ToUtf8(u"", &out), 1u);
  const char16_t lone[] = {0xDC00, 0};
  EXPECT_EQ(Utf16ToUtf8(lone, &out), 0u);
  EXPECT_EQ(Utf16ToUtf8(nullptr, &out), 0u);
}

}  // namespace
}  // namespace legacy::platform
