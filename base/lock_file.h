// An exclusive lock on a directory, held through a lock file in it that names the
// holder's pid: one process at a time may write there. The lock is the kernel's (flock)
// and ends with the holder's process, so a file a killed holder left is no obstacle.
//   auto lock = base::LockFile::Take(dir / ".tessiadapter.lock");
//   if (!lock && lock.error().Is(base::kErrLockFileHeld)) ...;  // "lock_file_held:4711"
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace base {

// The code of a lock another process holds; its cause is that process's pid as written
// in the file, or "unknown" while the file holds none.
inline constexpr std::string_view kErrLockFileHeld = "lock_file_held";

class LockFile {
 public:
  // Creates the file when missing (never through a symbolic link), locks it without
  // waiting and writes this process's pid into it. Fails with kErrLockFileHeld while
  // another open of the file holds the lock (another process, or another LockFile of
  // this one), else with the system error (Error::FromErrno: "Permission denied").
  [[nodiscard]] static Result<LockFile> Take(const std::filesystem::path& file);

  LockFile() = default;  // holds nothing
  LockFile(LockFile&& other) noexcept;
  LockFile& operator=(LockFile&& other) noexcept;
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;
  ~LockFile();  // releases the lock; the file stays

  bool Held() const { return fd_ >= 0; }

 private:
  explicit LockFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace base
