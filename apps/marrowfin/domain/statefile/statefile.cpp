#include "apps/marrowfin/domain/statefile/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "veskcore/platform/atomicfile/atomicfile.h"

namespace apps::marrowfin::domain::statefile {

base::Result<std::optional<std::string>> Read(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return base::Fail(base::Error::FromErrno(errno));
  }
  auto out = base::ReadAll(fd);
  ::close(fd);
  if (!out) return base::Fail(out.error());
  return std::optional<std::string>(std::move(*out));
}

std::expected<void, WriteFailure> Write(const std::filesystem::path& path, std::string_view bytes) {
  if (auto st = base::MakeDirs(path.parent_path(), 0700); !st)
    return std::unexpected(WriteFailure{WriteStep::kMkdir, st.error()});
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(WriteFailure{WriteStep::kWrite, base::Error::FromErrno(errno)});
  // An existing temporary file keeps its old mode through O_CREAT; owner-only either way.
  (void)::fchmod(fd, 0600);
  if (auto st = base::WriteAll(fd, bytes); !st) {
    ::close(fd);
    return std::unexpected(WriteFailure{WriteStep::kWrite, st.error()});
  }
  if (::close(fd) != 0)
    return std::unexpected(WriteFailure{WriteStep::kWrite, base::Error::FromErrno(errno)});
  if (auto st = veskcore::atomicfile::Replace(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{WriteStep::kReplace, st.error()});
  }
  return {};
}

base::Status CheckPathSegment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string_view::npos ||
      s.find('\\') != std::string_view::npos || s.find('\0') != std::string_view::npos) {
    return base::Fail(kPathSegmentInvalid);
  }
  return base::Ok();
}

}  // namespace apps::marrowfin::domain::statefile
