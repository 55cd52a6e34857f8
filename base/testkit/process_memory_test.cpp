/*
 * Checks the probe on this process's own memory, then on a pid that is refused.
 */
#include "base/testkit/process_memory.h"

#include <unistd.h>

#include <cstddef>
#include <memory>

#include <gtest/gtest.h>

namespace base::testkit {
namespace {

TEST(PeakProbeTest, SeesThePeakOfMemoryTouchedAfterItAndNothingOfAMissingProcess) {
  EXPECT_GT(ProcStatusKiB(::getpid(), "VmRSS"), 0);
  EXPECT_EQ(ProcStatusKiB(::getpid(), "VmNoSuchFigure"), -1);

  // 64 MiB is 65536 KiB, so the nine-tenths bound below asks for growth of at least 58982 KiB.
  constexpr std::size_t kBytes = std::size_t{64} << 20;
  const PeakProbe probe(::getpid());
  ASSERT_TRUE(probe.ok());
  {
    auto block = std::make_unique<char[]>(kBytes);
    volatile char* bytes = block.get();
    // Untouched pages need not be resident, so one byte is written every 4096; volatile keeps the
    // compiler from dropping the writes.
    for (std::size_t i = 0; i < kBytes; i += 4096) bytes[i] = 1;
  }
  // Every page was resident at once, whatever the allocator keeps of them afterwards.
  EXPECT_GE(probe.GrowthKiB(), static_cast<long>(kBytes / 1024) * 9 / 10);

  const PeakProbe missing(0);
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.GrowthKiB(), -1);
}

}  // namespace
}  // namespace base::testkit
