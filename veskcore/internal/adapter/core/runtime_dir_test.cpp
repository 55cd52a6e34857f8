#include "veskcore/internal/adapter/core/runtime_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>

#include "base/file.h"
#include "base/testkit/temp_dir.h"

namespace veskcore::adapter {
namespace {

TEST(RuntimeDirLock, OneServerAtATimeAndTheLockEndsWithIt) {
  base::testkit::TempDir dir("runtime-dir-lock");
  const auto root = dir.path() / "runtime";
  auto first = takeRuntimeDirLock(root);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(takeRuntimeDirLock(root), nullptr);  // the first server may still write
  EXPECT_EQ(base::ReadFile((root / ".tessiadapter.lock").string()).value_or(""),
            std::to_string(::getpid()) + "\n");
  first.reset();
  // Released: another process could take it now, as could the next server of this one.
  const int fd = ::open((root / ".tessiadapter.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(takeRuntimeDirLock(root), nullptr);  // held by that other holder
  auto claimed = ClaimRuntimeDir(root);
  ASSERT_FALSE(claimed);
  EXPECT_TRUE(claimed.error().Is(kErrRuntimeDirInUse)) << claimed.error().text();
  ::close(fd);
  EXPECT_NE(takeRuntimeDirLock(root), nullptr);
}

TEST(RuntimeDirLock, TheEntrysClaimOutlivesItsServers) {
  base::testkit::TempDir dir("runtime-dir-claim");
  const auto root = dir.path() / "runtime";
  ASSERT_TRUE(CheckRuntimeDir(root));
  ASSERT_TRUE(ClaimRuntimeDir(root));
  auto server = takeRuntimeDirLock(root);
  ASSERT_NE(server, nullptr);  // the entry's server writes alone
  server.reset();
  const int fd = ::open((root / ".tessiadapter.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);  // still the process's
  ::close(fd);
  EXPECT_NE(takeRuntimeDirLock(root), nullptr);
}

}  // namespace
}  // namespace veskcore::adapter
