#include "tessicore/testkit/process_memory.h"

#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace tessicore::testkit {

std::string UniqueEnvironmentMark() {
  static std::atomic<int> next{0};
  std::random_device random;
  return "TESSICORE_TEST_MARK=" + std::to_string(::getpid()) + "-" + std::to_string(++next) + "-" +
         std::to_string(random());
}

int FindPidByEnvironment(const std::string& entry) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (DIR* proc = ::opendir("/proc")) {
      int found = 0;
      while (dirent* e = ::readdir(proc)) {
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const std::string env = text.str();
        for (size_t at = 0; at < env.size();) {
          const size_t end = std::min(env.find('\0', at), env.size());
          if (env.compare(at, end - at, entry) == 0) found = pid;
          at = end + 1;
        }
        if (found) break;
      }
      ::closedir(proc);
      if (found) return found;
    }
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

long StatusKiB(int pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':') {
      return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
    }
  }
  return -1;
}

PeakProbe::PeakProbe(int pid) : pid_(pid) {
  if (pid <= 0) return;
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.flush();
  if (!clear) return;
  start_kib_ = StatusKiB(pid, "VmRSS");
  ok_ = start_kib_ >= 0;
}

long PeakProbe::GrowthKiB() const {
  const long peak = StatusKiB(pid_, "VmHWM");
  return peak < 0 || start_kib_ < 0 ? -1 : peak - start_kib_;
}

}  // namespace tessicore::testkit
