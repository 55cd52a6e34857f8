// A seam into the cache swap for crash and failure tests: a rename of our own and a call
// before each step. Production code never sets it.
//   capabilityrouter::CommitHooks hooks{.before_step = [](std::string_view s) { if (s ==
//   "install:shell_creation_experiences") raise(SIGKILL); }};
//   capabilityrouter::SetCommitHooksForTesting(&hooks);
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

namespace veskcore::capabilityrouter {

struct CommitHooks {
  // Replaces std::filesystem::rename inside the swap when set.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec)>
      rename;
  // Called before each step: "stage", "journal", "move:<dir>", "install:<dir>", "done",
  // "cleanup" (the transaction folder's removal, also after a failure).
  std::function<void(std::string_view step)> before_step;
};

// The hooks stay in force until reset with nullptr; not for concurrent use.
void SetCommitHooksForTesting(const CommitHooks* hooks);

}  // namespace veskcore::capabilityrouter
