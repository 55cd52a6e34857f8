// Test support: a process's memory as the kernel counts it (/proc/<pid>/status). A
// PeakProbe resets the process's peak (VmHWM) to its present resident size by writing "5"
// to /proc/<pid>/clear_refs and reads the peak back, so a test measures how far one
// exchange raises it, from the process's own figures.
//   base::testkit::PeakProbe probe(pid);
//   ASSERT_TRUE(probe.ok());
//   ...exchange...
//   EXPECT_LE(probe.GrowthKiB(), budget_kib);
#pragma once

#include <sys/types.h>

#include <string_view>

namespace base::testkit {

// A "Vm...:" figure of /proc/<pid>/status (VmRSS, VmHWM) in KiB; -1 when unreadable.
long ProcStatusKiB(pid_t pid, std::string_view key);

// Sets the process's peak (VmHWM) to its present resident size; false when /proc refuses.
bool ResetPeakResident(pid_t pid);

class PeakProbe {
 public:
  // Resets the peak and keeps it, read back, as the start; ok() is false when either
  // step failed (no such process, no /proc).
  explicit PeakProbe(pid_t pid);
  bool ok() const { return ok_; }
  // How far the peak has risen above the start since the probe was made; -1 when the
  // figures cannot be read.
  long GrowthKiB() const;

 private:
  pid_t pid_;
  long start_kib_ = -1;
  bool ok_ = false;
};

}  // namespace base::testkit
