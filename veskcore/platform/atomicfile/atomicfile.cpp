/*
 * Replaces a file in one step by writing a complete temporary file beside it and renaming that
 * over the target. WriteFile and WriteFileWith open the target's parent folder, and
 * WriteFileWithAt does the work through that descriptor; WriteFileAt enters there directly.
 * Replace serves callers that already have a finished temporary file. With sync on, the order is
 * file flush, rename, folder flush, so the new name is flushed after the bytes it points to.
 */
#include "veskcore/platform/atomicfile/atomicfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/crypto.h"

namespace veskcore::atomicfile {
namespace {

bool HasNul(const std::filesystem::path& p) { return p.native().find('\0') != std::string::npos; }

// Callers need the error of the call that failed, and close may overwrite errno, so the value is
// saved first, then returned and put back.
int CloseKeepErrno(int fd) {
  const int e = errno;
  ::close(fd);
  errno = e;
  return e;
}

// Flushes the directory entry of the rename. File systems that cannot sync a directory
// answer EINVAL or ENOTSUP; there is nothing more to flush on those.
base::Status SyncDirFd(int fd) {
  if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP)
    return base::Fail(base::Error::FromErrno(std::string(kReplaceFlushFailed), errno));
  return base::Ok();
}

base::Status SyncDir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(std::string(kReplaceFlushFailed), errno));
  auto st = SyncDirFd(fd);
  ::close(fd);
  return st;
}

// Repeats until all bytes are written, since write may take fewer than asked: 10 bytes with a
// first write of 4 go on at offset 4 with 6 left. Empty input writes nothing and succeeds.
base::Status WriteBytes(int fd, std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error::FromErrno(errno));
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

// With base jobs.json and random 4711 the pattern .{base}.*.tmp gives .jobs.json.4711.tmp. A
// pattern without a star gets the number appended, so x.tmp becomes x.tmp.4711 and a retry still
// tries a fresh name.
std::string TempName(const std::string& pattern, const std::string& base, uint64_t random) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern.compare(i, 6, "{base}") == 0) {
      out += base;
      // Five more, as the loop's own step passes the sixth character of {base}.
      i += 5;
    } else if (pattern[i] == '*') {
      out += std::to_string(random);
    } else {
      out.push_back(pattern[i]);
    }
  }
  if (pattern.find('*') == std::string::npos) out += "." + std::to_string(random);
  return out;
}

}  // namespace

base::Status Replace(const std::filesystem::path& tmp, const std::filesystem::path& target) {
  if (HasNul(target) || HasNul(tmp)) return base::Fail(base::Error::FromErrno(EINVAL));
  std::error_code ec;
  // An absolute path has a parent that SyncDir can open; the parent of a bare file name would be
  // empty.
  const std::filesystem::path abs = std::filesystem::absolute(target, ec);
  if (ec) return base::Fail(base::Error::FromErrno(ec.value()));

  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::Error::FromErrno(std::string(kReplaceFailed), errno));
  if (::fsync(fd) != 0) {
    const int e = CloseKeepErrno(fd);
    return base::Fail(base::Error::FromErrno(std::string(kReplaceFlushFailed), e));
  }
  if (::rename(tmp.c_str(), abs.c_str()) != 0) {
    const int e = CloseKeepErrno(fd);
    return base::Fail(base::Error::FromErrno(std::string(kReplaceFailed), e));
  }
  ::close(fd);
  return SyncDir(abs.parent_path());
}

base::Status WriteFileWithAt(int dir_fd, std::string_view name,
                             const std::function<base::Status(int fd)>& write, const WriteOptions& options) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return base::Fail(base::Error::FromErrno(EINVAL));
  const std::string target(name);

  std::string tmp;
  int fd = -1;
  // O_EXCL makes the open fail with EEXIST when the name is taken, and only that error draws
  // another number. After 100 taken names the call gives up with EEXIST.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    auto rnd = base::RandomBytes(8);
    if (!rnd) return base::Fail(rnd.error());
    uint64_t r = 0;
    for (unsigned char c : *rnd) r = r << 8 | c;
    tmp = TempName(options.temp_pattern, target, r % 10'000'000'000ULL);
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0 && errno != EEXIST) return base::Fail(base::Error::FromErrno(errno));
  }
  if (fd < 0) return base::Fail(base::Error::FromErrno(EEXIST));

  auto fail = [&](base::Status st) {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir_fd, tmp.c_str(), 0);
    return st;
  };
  auto fail_errno = [&](int e) { return fail(base::Fail(base::Error::FromErrno(e))); };
  // The creation mode is filtered by the umask; set it as asked.
  if (::fchmod(fd, options.mode) != 0) return fail_errno(errno);
  if (auto st = write(fd); !st) return fail(std::move(st));
  if (options.sync && ::fsync(fd) != 0)
    return fail(base::Fail(base::Error::FromErrno(std::string(kReplaceFlushFailed), errno)));
  const int closed = ::close(fd);
  // Marks the descriptor as closed, so that fail below only removes the temporary file and does
  // not close the same number a second time.
  fd = -1;
  if (closed != 0) return fail_errno(errno);
  if (::renameat(dir_fd, tmp.c_str(), dir_fd, target.c_str()) != 0)
    return fail(base::Fail(base::Error::FromErrno(std::string(kReplaceFailed), errno)));
  if (!options.sync) return base::Ok();
  return SyncDirFd(dir_fd);
}

base::Status WriteFileAt(int dir_fd, std::string_view name, std::string_view bytes,
                         const WriteOptions& options) {
  return WriteFileWithAt(
      dir_fd, name, [bytes](int fd) { return WriteBytes(fd, bytes); }, options);
}

base::Status WriteFileWith(const std::filesystem::path& target,
                           const std::function<base::Status(int fd)>& write, const WriteOptions& options) {
  if (HasNul(target)) return base::Fail(base::Error::FromErrno(EINVAL));
  const std::filesystem::path parent = target.parent_path();
  // A bare name such as jobs.json has an empty parent and means the working directory. A target
  // ending in a slash has an empty file name, which WriteFileWithAt refuses with EINVAL.
  const int dir_fd = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return base::Fail(base::Error::FromErrno(errno));
  auto st = WriteFileWithAt(dir_fd, target.filename().native(), write, options);
  ::close(dir_fd);
  return st;
}

base::Status WriteFile(const std::filesystem::path& target, std::string_view bytes,
                       const WriteOptions& options) {
  return WriteFileWith(
      target, [bytes](int fd) { return WriteBytes(fd, bytes); }, options);
}

}  // namespace veskcore::atomicfile
