/*
 * Moves whole files in and out through POSIX descriptors and keeps loaded copies that can tell
 * whether the file has changed. A write goes to a neighbouring temporary file that then replaces
 * the target, so a failure before that step leaves the target as it was. A loaded copy is checked
 * by its stamp first and by its bytes only when the stamp cannot settle it.
 */
#include "apps/marrowfin/domain/statefile/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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
  // The name is fixed, so callers must not write the same path at the same time: they would share
  // this file.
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
  // Some write errors surface only at close, so it is checked before the target is replaced.
  if (::close(fd) != 0)
    return std::unexpected(WriteFailure{WriteStep::kWrite, base::Error::FromErrno(errno)});
  if (auto st = veskcore::atomicfile::Replace(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return std::unexpected(WriteFailure{WriteStep::kReplace, st.error()});
  }
  return {};
}

namespace {

int64_t Nanos(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

// A template because FileCopy::Stamp is private: this free function cannot name it, but the
// members can pass it in.
template <typename Stamp>
Stamp StampOf(const struct stat& st) {
  return Stamp{.exists = true,
               .device = static_cast<uint64_t>(st.st_dev),
               .inode = static_cast<uint64_t>(st.st_ino),
               .size = static_cast<int64_t>(st.st_size),
               .modified_ns = Nanos(st.st_mtim),
               .changed_ns = Nanos(st.st_ctim)};
}

}  // namespace

FileCopy FileCopy::Load(const std::filesystem::path& path) {
  FileCopy copy;
  // Taken before the file is opened, so a slow read cannot make a recent change look old enough to
  // trust.
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    copy.failed_ = errno != ENOENT;
    // A missing file keeps the default stamp, which is trusted: while it stays missing, no read is
    // needed.
    copy.trusted_ = !copy.failed_;
    return copy;
  }
  struct stat st {};
  // The stamp is taken before the bytes, so a change during the read shows up later as a different
  // stamp.
  auto read = ::fstat(fd, &st) == 0 ? base::ReadAll(fd) : base::Result<std::string>(base::Fail("stat"));
  ::close(fd);
  if (!read) {
    copy.failed_ = true;
    return copy;
  }
  copy.stamp_ = StampOf<Stamp>(st);
  // Changed at 10.0 s and loaded at 10.6 s is not trusted; loaded at 11.5 s it is.
  copy.trusted_ = std::max(copy.stamp_.modified_ns, copy.stamp_.changed_ns) + 1'000'000'000 < Nanos(now);
  if (!read->empty()) copy.bytes_ = std::move(*read);
  return copy;
}

bool FileCopy::Current(const std::filesystem::path& path) {
  if (failed_) return false;
  struct stat st {};
  Stamp now;
  if (::stat(path.c_str(), &st) == 0) {
    now = StampOf<Stamp>(st);
  } else if (errno != ENOENT) {
    return false;
  }
  // Otherwise the file is read again. Equal bytes adopt the new stamp, so a mere touch costs one
  // read; different bytes return false and leave this copy unchanged.
  if (now == stamp_ && trusted_) return true;
  FileCopy again = Load(path);
  if (again.failed_ || again.bytes_ != bytes_) return false;
  stamp_ = again.stamp_;
  trusted_ = again.trusted_;
  return true;
}

base::Status CheckPathSegment(std::string_view s) {
  if (s.empty() || s == "." || s == ".." || s.find('/') != std::string_view::npos ||
      s.find('\\') != std::string_view::npos || s.find('\0') != std::string_view::npos) {
    return base::Fail(kPathSegmentInvalid);
  }
  return base::Ok();
}

}  // namespace apps::marrowfin::domain::statefile
