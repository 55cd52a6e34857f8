#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Error, WrappedTextJoinsWithColonAndKeepsCause) {
  Error inner("local_skill_not_in_workspace");
  Error outer("local_skill_snapshot_not_ready", inner);
  EXPECT_EQ(outer.text(), "local_skill_snapshot_not_ready:local_skill_not_in_workspace");
  EXPECT_EQ(outer.code(), "local_skill_snapshot_not_ready");
  EXPECT_TRUE(outer.Is("local_skill_not_in_workspace"));
  EXPECT_TRUE(outer.Is("local_skill_snapshot_not_ready"));
  EXPECT_FALSE(outer.Is("local_skill"));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "local_skill_not_in_workspace");
}

TEST(Error, WrapWithAnotherSeparatorKeepsTheCause) {
  Error e("real_joint_acceptance_evidence_unresolved", Error("resolver_down"), ": ");
  EXPECT_EQ(e.text(), "real_joint_acceptance_evidence_unresolved: resolver_down");
  EXPECT_TRUE(e.Is("resolver_down"));
}

TEST(Error, SystemErrorStaysRecognisable) {
  Error e = Error::FromErrno("atomic_replace_failed", ENOENT);
  EXPECT_EQ(e.text(), "atomic_replace_failed:No such file or directory");
  EXPECT_EQ(e.SystemErrno(), ENOENT);
  EXPECT_EQ(Error("x").SystemErrno(), 0);
}

TEST(Error, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail("odd_value");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().text(), "odd_value");
}

}  // namespace
}  // namespace base
