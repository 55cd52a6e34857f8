#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace base {
namespace {

// Lowers the soft limit for the test and puts it back after, so that other tests of the
// binary keep theirs.
class LoweredSoftLimit {
 public:
  explicit LoweredSoftLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredSoftLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  auto before = CurrentDescriptorLimit();
  ASSERT_TRUE(before.has_value()) << before.error().text();
  if (before->hard < 128) GTEST_SKIP() << "hard descriptor limit " << before->hard << " is too low to lower";
  LoweredSoftLimit lowered(64);
  ASSERT_TRUE(lowered.ok());
  ASSERT_EQ(CurrentDescriptorLimit()->soft, 64u);

  auto raised = RaiseDescriptorLimit();
  ASSERT_TRUE(raised.has_value()) << raised.error().text();
  EXPECT_GT(raised->soft, 64u);
  if (before->hard != UINT64_MAX) {
    EXPECT_EQ(raised->soft, raised->hard);
  }
  EXPECT_EQ(CurrentDescriptorLimit()->soft, raised->soft);
}

}  // namespace
}  // namespace base
