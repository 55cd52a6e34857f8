// The runtime directory at start-up: it must be usable before anything is served, and
// only one adapter may write its state files. The entry checks both and ends with one
// line naming the reason; NewServer then knows whether it writes there alone.
//   if (auto st = CheckRuntimeDir(root); !st) ...;   // "runtime_dir_not_writable:..."
//   if (auto st = ClaimRuntimeDir(root); !st) ...;   // "runtime_dir_in_use:4711"
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrRuntimeDirUnusable = "runtime_dir_unusable";
inline constexpr std::string_view kErrRuntimeDirInUse = "runtime_dir_in_use";

// The directory exists or can be made, is a directory, and a file can be created in it.
// Fails with "runtime_dir_unusable:<system reason>" ("Not a directory", "Permission
// denied", "Read-only file system").
[[nodiscard]] base::Status CheckRuntimeDir(const std::filesystem::path& root);

// Takes the adapter's exclusive lock on root (the file ".tessiadapter.lock", holding the
// pid of its holder) for the rest of the process's life; a killed holder's lock ends with
// it. Fails with "runtime_dir_in_use:<pid>" while another process holds it ("unknown"
// when that one has not written its pid yet), or "runtime_dir_unusable:<reason>".
[[nodiscard]] base::Status ClaimRuntimeDir(const std::filesystem::path& root);

// For NewServer: the lock while this server is the only writer under root, taken here or
// claimed by the entry before; the lock file's lock ends with the last holder (the
// entry's claim lasts for the process). Null when another process holds it, it cannot be
// taken, or another server of this process still holds it.
[[nodiscard]] std::shared_ptr<const void> takeRuntimeDirLock(const std::filesystem::path& root);

}  // namespace veskcore::adapter
