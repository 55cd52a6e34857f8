/*
 * Finds a child process by a marker in its environment: one function makes a distinct entry for
 * the caller to pass on, the other scans /proc until a process shows it.
 */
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
        // Entries are separated by NUL bytes and compared whole, so X=1 does not match X=12. An
        // environ that cannot be read gives an empty text and no match.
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
    // Checked after the scan, so at least one is tried; a child shows the entry only once its
    // program has been executed.
    if (std::chrono::steady_clock::now() > deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tessicore::testkit
