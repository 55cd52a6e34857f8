/*
 * Reads and resets the kernel's memory counters through /proc text files; a probe stores a
 * starting peak, and growth is a later peak minus that start.
 */
#include "base/testkit/process_memory.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace base::testkit {

long ProcStatusKiB(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon test makes the key match a whole field name: "VmR" does not match "VmRSS:".
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

bool ResetPeakResident(pid_t pid) {
  if (pid <= 0) return false;
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  // Flushing sends the buffered write to the kernel now, so a refusal shows in the stream state
  // returned below.
  clear.flush();
  return static_cast<bool>(clear);
}

PeakProbe::PeakProbe(pid_t pid) : pid_(pid) {
  if (!ResetPeakResident(pid)) return;
  start_kib_ = ProcStatusKiB(pid, "VmHWM");
  ok_ = start_kib_ >= 0;
}

long PeakProbe::GrowthKiB() const {
  const long peak = ProcStatusKiB(pid_, "VmHWM");
  return peak < 0 || start_kib_ < 0 ? -1 : peak - start_kib_;
}

}  // namespace base::testkit
