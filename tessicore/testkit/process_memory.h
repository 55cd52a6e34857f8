// Test support: finding a child's pid for its memory figures. Children are found by an
// environment entry the test gives them (base::testkit::ChildProcess keeps the pid to
// itself); base::testkit::PeakProbe then measures the peak growth of one exchange.
//   const std::string mark = UniqueEnvironmentMark();  // "TESSICORE_TEST_MARK=..."
//   auto child = ChildProcess::Start(program, args, {mark});
//   PeakProbe probe(FindPidByEnvironment(mark));  ...exchange...  probe.GrowthKiB();
#pragma once

#include <string>

#include "base/testkit/process_memory.h"

namespace tessicore::testkit {

using base::testkit::PeakProbe;

// An environment entry no other process has ("TESSICORE_TEST_MARK=<pid>-<n>-<random>").
std::string UniqueEnvironmentMark();

// The pid of the process whose environment holds `entry`; 0 when there is none (waits
// up to 10 s for it to appear).
int FindPidByEnvironment(const std::string& entry);

}  // namespace tessicore::testkit
