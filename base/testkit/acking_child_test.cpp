/*
 * Checks the forked, acknowledging child from both ends: one that loops until it is killed and one
 * that returns after a single record.
 */
#include "base/testkit/acking_child.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace base::testkit {
namespace {

TEST(AckingChildTest, RecordsComeInOrderUpToTheKillAndAChildThatEndsByItselfIsTold) {
  auto counting = AckingChild<int64_t>::Fork([](const auto& ack) {
    for (int64_t n = 1;; ++n) ack(n);
  });
  ASSERT_TRUE(counting);
  int64_t last = 0;
  for (int64_t want = 1; want <= 3; ++want) {
    ASSERT_TRUE(counting->Next(&last));
    EXPECT_EQ(last, want);
  }
  ASSERT_TRUE(counting->Kill());
  // n starts afresh, but last still holds 3, so the first record read here must be 4, the next 5,
  // until the pipe is drained.
  for (int64_t n = 0; counting->Next(&n); last = n) EXPECT_EQ(n, last + 1);
  EXPECT_GE(last, 3);

  auto done = AckingChild<char>::Fork([](const auto& ack) { ack('x'); });
  ASSERT_TRUE(done);
  char c = 0;
  ASSERT_TRUE(done->Next(&c));
  EXPECT_EQ(c, 'x');
  EXPECT_FALSE(done->Next(&c));  // it has returned and exited
  EXPECT_FALSE(done->Kill());
  EXPECT_EQ(done->exit_code(), 6);
}

}  // namespace
}  // namespace base::testkit
