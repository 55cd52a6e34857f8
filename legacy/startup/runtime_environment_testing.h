// Test support: the environment the tests and benchmarks start the real runtime program
// (VeskCoreLegacyXMBS) with: this process's own without the desktop identity variables,
// so the runtime starts as a desktop of its own defaults whatever the developer's shell
// holds, and its shell socket at the given address.
//   o.env = legacy::startup::testing::RuntimeEnvironment("127.0.0.1:" + std::to_string(port));
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/process.h"

namespace legacy::startup::testing {

inline std::vector<std::string> RuntimeEnvironment(const std::string& shell_address) {
  auto env = base::EnvironmentWithout(base::CurrentEnvironment(),
                                      {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE",
                                       "TESSI_DESKTOP_USER_ID", "TESSI_DESKTOP_SYNC_OWNER"});
  return base::EnvironmentWith(std::move(env), "TESSI_DESKTOP_SOCKET_ADDR", shell_address);
}

}  // namespace legacy::startup::testing
