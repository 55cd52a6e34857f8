// The process's descriptor limit. Services start with a soft RLIMIT_NOFILE of 1024 on
// most systems while the hard limit allows far more; each program raises the soft limit
// to the hard one at start-up, so that the bounds it sets on connections are its own.
//   auto limit = base::RaiseDescriptorLimit();   // limit->soft == limit->hard when it could
#pragma once

#include <cstdint>
#include <expected>

#include "base/error.h"

namespace base {

struct DescriptorLimit {
  std::uint64_t soft = 0;
  std::uint64_t hard = 0;  // UINT64_MAX when unlimited
};

// The limit as it stands.
[[nodiscard]] std::expected<DescriptorLimit, Error> CurrentDescriptorLimit();

// Raises the soft limit to the hard one (to the kernel's nr_open where the hard limit is
// unlimited) and answers the limit that then holds. A refusal leaves the limit as it was
// and answers the error; the caller goes on with the old soft limit.
[[nodiscard]] std::expected<DescriptorLimit, Error> RaiseDescriptorLimit();

}  // namespace base
