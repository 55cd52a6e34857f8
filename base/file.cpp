/*
 * Moves whole files and buffers through POSIX descriptors, looping until every byte is through or
 * a call fails. ReadFile and WriteFile close the descriptor they open, on success and failure
 * alike; ReadAll and WriteAll only borrow theirs.
 */
#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace base {

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("file_read_failed", errno));
  auto out = ReadAll(fd);
  ::close(fd);
  // ReadAll answers the bare system error, so the code is added here to give the same text form as
  // a failed open.
  if (!out) return Fail("file_read_failed", out.error());
  return out;
}

Result<std::string> ReadAll(int fd) {
  std::string out;
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno));
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

Status WriteFile(const std::string& path, std::string_view bytes, unsigned mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
  if (fd < 0) return Fail(Error::FromErrno(errno));
  // The errno is already captured in st, so the close that follows cannot overwrite it.
  if (auto st = WriteAll(fd, bytes); !st) {
    ::close(fd);
    return st;
  }
  // Some file systems report a delayed write error only at close, so success waits for it.
  if (::close(fd) != 0) return Fail(Error::FromErrno(errno));
  return Ok();
}

Status WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno(errno));
    // Zero would leave done unchanged and loop for ever.
    if (n == 0) return Fail(Error::FromErrno(EIO));
    done += static_cast<size_t>(n);
  }
  return Ok();
}

Status MakeDirs(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  std::filesystem::path partial;
  for (const auto& part : dir) {
    // For "/a/b" this tries "/", "/a" and "/a/b". EEXIST also comes back for a plain file, which
    // is why the finished path is checked with stat below.
    partial /= part;
    if (::mkdir(partial.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST)
      return Fail(Error::FromErrno(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(Error::FromErrno(errno));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::FromErrno(ENOTDIR));
  return Ok();
}

}  // namespace base
