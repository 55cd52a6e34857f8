// Atomic replacement of state files: write the whole new content beside the target,
// then Replace(tmp, target). A reader sees the old file or the new one, never a mix.
//   auto st = veskcore::atomicfile::Replace(dir / ".jobs.json.4711.tmp", dir / "jobs.json");
//   auto st = veskcore::atomicfile::WriteFile(dir / "jobs.json", bytes);  // temp + Replace
//   auto st = veskcore::atomicfile::WriteFileAt(dir_fd, "jobs.json", bytes);  // in an open folder
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veskcore::atomicfile {

inline constexpr std::string_view kReplaceFailed = "atomic_replace_failed";
inline constexpr std::string_view kReplaceFlushFailed = "atomic_replace_flush_failed";

// Flushes the closed temporary file, renames it over the target (made absolute against
// the working directory) and flushes the target's directory. Errors: the path error
// unchanged (a path holding a NUL), or "atomic_replace_failed:"/"atomic_replace_flush_failed:"
// + the system error text, which stays recognisable through SystemErrno(). On failure the
// temporary file is left for the caller to remove.
[[nodiscard]] base::Status Replace(const std::filesystem::path& tmp, const std::filesystem::path& target);

struct WriteOptions {
  // Name of the temporary file beside the target; "*" becomes a random decimal number and
  // "{base}" the target's file name.
  std::string temp_pattern = ".{base}.*.tmp";
  mode_t mode = 0600;
  // False: a plain rename with no flush of the file or its directory, for records whose
  // loss to a power cut is harmless (a reader still sees the old file or the new one).
  bool sync = true;
};

// Writes bytes to a uniquely named temporary file beside the target, closes it and
// replaces the target with it. The temporary file never outlives the call. Errors of
// creating or writing the temporary file are the system error unchanged.
[[nodiscard]] base::Status WriteFile(const std::filesystem::path& target, std::string_view bytes,
                                     const WriteOptions& options = {});
// As WriteFile, with the content written by `write` on the open temporary file's
// descriptor (called once), for content made as it is written rather than held whole.
// An error of `write` is returned as it is, and the temporary file removed.
[[nodiscard]] base::Status WriteFileWith(const std::filesystem::path& target,
                                         const std::function<base::Status(int fd)>& write,
                                         const WriteOptions& options = {});

// As WriteFile and WriteFileWith, in the folder open as dir_fd, under `name` (one path
// component): the temporary is made there, flushed, renamed over `name` there and the
// folder flushed, all through dir_fd. The file lands in the folder that was opened even
// when its path leads elsewhere by then (a folder swapped for a link); a link in place
// of `name` is replaced, never followed. Errors as WriteFile's; a `name` that is empty,
// "." or "..", or holds a '/' or a NUL, is EINVAL.
[[nodiscard]] base::Status WriteFileAt(int dir_fd, std::string_view name, std::string_view bytes,
                                       const WriteOptions& options = {});
[[nodiscard]] base::Status WriteFileWithAt(int dir_fd, std::string_view name,
                                           const std::function<base::Status(int fd)>& write,
                                           const WriteOptions& options = {});

}  // namespace veskcore::atomicfile
