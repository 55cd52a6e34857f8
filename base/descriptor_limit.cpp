/*
 * Reads the process's RLIMIT_NOFILE and lifts its soft value, widening the results to 64 bits for
 * callers. Nothing is cached: each public function asks the kernel again, so a later call sees
 * whatever limit holds then.
 */
#include "base/descriptor_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace base {
namespace {

// Callers test for "unlimited" against UINT64_MAX alone, whatever value or width the platform
// gives RLIM_INFINITY.
constexpr std::uint64_t Widen(rlim_t value) {
  return value == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(value);
}

// setrlimit refuses a soft limit over fs.nr_open even when the hard limit is unlimited.
rlim_t KernelOpenFileCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (in >> value && value > 0) return static_cast<rlim_t>(value);
  return 1 << 20;  // the kernel's default
}

}  // namespace

std::expected<DescriptorLimit, Error> CurrentDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(Error::FromErrno("descriptor_limit_unreadable", errno));
  }
  return DescriptorLimit{.soft = Widen(limit.rlim_cur), .hard = Widen(limit.rlim_max)};
}

std::expected<DescriptorLimit, Error> RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(Error::FromErrno("descriptor_limit_unreadable", errno));
  }
  rlim_t target = limit.rlim_max == RLIM_INFINITY ? KernelOpenFileCeiling() : limit.rlim_max;
  // Never lowers: soft 1024 under hard 4096 becomes 4096, while a soft limit at or over the target
  // skips setrlimit and is reported as it stands.
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < target) {
    rlimit raised{.rlim_cur = target, .rlim_max = limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return std::unexpected(Error::FromErrno("descriptor_limit_not_raised", errno));
    }
    limit = raised;
  }
  return DescriptorLimit{.soft = Widen(limit.rlim_cur), .hard = Widen(limit.rlim_max)};
}

}  // namespace base
