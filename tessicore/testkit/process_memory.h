// Test support: a child's memory as the kernel counts it. Children are found by an
// environment entry the test gives them (base::testkit::ChildProcess keeps the pid to
// itself); their peak is reset by writing "5" to /proc/<pid>/clear_refs, so a test
// measures the peak growth of one exchange.
//   const std::string mark = UniqueEnvironmentMark();  // "TESSICORE_TEST_MARK=..."
//   auto child = ChildProcess::Start(program, args, {mark});
//   PeakProbe probe(FindPidByEnvironment(mark));  ...exchange...  probe.GrowthKiB();
#pragma once

#include <string>
#include <string_view>

namespace tessicore::testkit {

// An environment entry no other process has ("TESSICORE_TEST_MARK=<pid>-<n>-<random>").
std::string UniqueEnvironmentMark();

// The pid of the process whose environment holds `entry`; 0 when there is none (waits
// up to 10 s for it to appear).
int FindPidByEnvironment(const std::string& entry);

// A "Vm...:" figure of /proc/<pid>/status in KiB; -1 when unreadable.
long StatusKiB(int pid, std::string_view key);

// Resets the peak (VmHWM) to the present resident size and keeps that size; GrowthKiB
// is then how far the peak rose above it.
class PeakProbe {
 public:
  explicit PeakProbe(int pid);
  bool ok() const { return ok_; }
  long GrowthKiB() const;

 private:
  int pid_;
  long start_kib_ = -1;
  bool ok_ = false;
};

}  // namespace tessicore::testkit
