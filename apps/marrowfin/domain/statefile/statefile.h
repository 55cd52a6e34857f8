// State files of the robot stores and the ledger: read whole (a missing file is told
// apart from every other failure), written whole through "<target>.tmp" (mode 0600,
// directories 0700) and an atomic replace, and path segments checked before use.
//   auto bytes = statefile::Read(path);            // Result<optional<string>>
//   auto st = statefile::Write(path, *encoded);    // on failure: which step, and why
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace apps::marrowfin::domain::statefile {

inline constexpr std::string_view kPathSegmentInvalid = "path_segment_invalid";

// The whole file; nullopt only when it does not exist (ENOENT). Every other failure is the
// system error.
[[nodiscard]] base::Result<std::optional<std::string>> Read(const std::filesystem::path& path);

enum class WriteStep { kMkdir, kWrite, kReplace };
struct WriteFailure {
  WriteStep step;
  base::Error error;
};

// Creates the directory (0700, with parents), writes path + ".tmp" (0600) and replaces the
// target with it. A failed replace removes the temporary file; a failed write leaves it to
// be overwritten by the next write.
[[nodiscard]] std::expected<void, WriteFailure> Write(const std::filesystem::path& path,
                                                      std::string_view bytes);

// A file's bytes as read, with the stamp (device, inode, size, change times) that tells a
// later change without reading it again. File times are coarse: a stamp taken within a
// second of the file's last change is not trusted, and such a copy is compared byte by byte.
class FileCopy {
 public:
  // A missing, empty or unreadable file has no bytes; an unreadable one is never current.
  static FileCopy Load(const std::filesystem::path& path);
  // True while the file at path still holds these bytes.
  bool Current(const std::filesystem::path& path);
  const std::optional<std::string>& bytes() const { return bytes_; }

 private:
  struct Stamp {
    bool exists = false;
    uint64_t device = 0, inode = 0;
    int64_t size = 0, modified_ns = 0, changed_ns = 0;
    bool operator==(const Stamp&) const = default;
  };
  std::optional<std::string> bytes_;
  Stamp stamp_;
  bool trusted_ = false, failed_ = false;
};

// An id or name used as one path segment: not empty, not "." or "..", no "/", "\\" or NUL
// (which also refuses absolute paths). Fails with kPathSegmentInvalid.
[[nodiscard]] base::Status CheckPathSegment(std::string_view segment);

}  // namespace apps::marrowfin::domain::statefile
