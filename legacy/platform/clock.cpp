#include "legacy/platform/clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>

namespace legacy::platform {

uint32_t GetTickCount() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

uint64_t GetSystemTimeAsFileTime() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return kFileTimeUnixEpoch + static_cast<uint64_t>(ns.count() / 100);
}

uint32_t GetCurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

}  // namespace legacy::platform
