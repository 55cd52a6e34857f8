/*
 * Checks the logger through LogCapture, and through a child process for the fatal path, which ends
 * the process.
 */
#include "base/log.h"

#include <re2/re2.h>

#include <thread>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Log, OneLinePerCallWithTimePrefix) {
  LogCapture cap;
  Log("sync failed: ", Error("cloud_unreachable"), " after ", 3, " tries, ok=", false, " ratio ", 0.5);
  Log("with trailing newline\n");
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(RE2::FullMatch(lines[0], R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} sync failed: .*)")) << lines[0];
  EXPECT_EQ(cap.Messages()[0], "sync failed: cloud_unreachable after 3 tries, ok=false ratio 0.5");
  EXPECT_EQ(cap.Messages()[1], "with trailing newline");
}

TEST(Log, CapturesNestAndConcurrentLinesStayWhole) {
  LogCapture outer;
  {
    LogCapture inner;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([t] {
        for (int i = 0; i < 100; ++i) Log("thread ", t, " line ", i);
      });
    }
    // All writers must be joined before the count, and while inner is still alive: 4 threads of
    // 100 lines give 400.
    for (auto& th : ts) th.join();
    EXPECT_EQ(inner.Lines().size(), 400u);
    for (const auto& m : inner.Messages()) EXPECT_TRUE(RE2::FullMatch(m, R"(thread \d line \d+)")) << m;
  }
  Log("after");
  // A single line here shows both that inner kept its 400 to itself and that its end put outer
  // back in place.
  ASSERT_EQ(outer.Messages().size(), 1u);
  EXPECT_EQ(outer.Messages()[0], "after");
  EXPECT_EQ(StrCat("a", 1, 'b', -2LL, std::string("c")), "a1b-2c");
}

TEST(LogDeathTest, FatalWritesTheLineAndExits) {
  // No capture is alive here, so the line reaches standard error, where the death test matches it.
  EXPECT_EXIT(LogFatal("listener failed: ", "address in use"), testing::ExitedWithCode(1),
              "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} listener failed: address in use");
}

}  // namespace
}  // namespace base
