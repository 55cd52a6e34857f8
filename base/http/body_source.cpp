/*
 * Streams an open regular file as a request body and holds it to the size that fstat saw at the
 * start. FileBody takes over the descriptor, checks it and wraps it in a FileBodySource, whose
 * reads advance a private offset that Rewind sets back.
 */
#include "base/http/body_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace base::http {

namespace {

// Copying is off because the destructor closes fd_; a second copy would close it twice.
class FileBodySource final : public BodySource {
 public:
  FileBodySource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileBodySource() override { ::close(fd_); }
  FileBodySource(const FileBodySource&) = delete;
  FileBodySource& operator=(const FileBodySource&) = delete;

  // BodySource
  Result<std::size_t> Read(std::span<char> out) override {
    if (offset_ == size_ || out.empty()) return std::size_t{0};
    // The minimum is taken in 64 bits before narrowing, and it keeps a read from passing the
    // declared size.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), size_ - offset_));
    ssize_t n;
    do {
      // pread leaves the descriptor's own position alone, so Rewind has only offset_ to reset.
      n = ::pread(fd_, out.data(), want, static_cast<off_t>(offset_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::FromErrno(std::string(kErrBodyFileUnreadable), errno));
    if (n == 0) return Fail(kErrBodyFileChanged);  // shorter than when it was opened
    offset_ += static_cast<std::uint64_t>(n);
    // With size 10 and reads of 6 and 4, offset_ reaches 10 and one byte is probed at position 10;
    // only a clean end of file there lets the last 4 out. A failed probe also counts as changed.
    if (offset_ == size_) {
      // The last piece goes out only when the file has not grown meanwhile.
      char extra;
      ssize_t more;
      do {
        more = ::pread(fd_, &extra, 1, static_cast<off_t>(size_));
      } while (more < 0 && errno == EINTR);
      if (more != 0) return Fail(kErrBodyFileChanged);
    }
    return static_cast<std::size_t>(n);
  }
  Status Rewind() override {
    offset_ = 0;
    return Ok();
  }
  std::optional<std::uint64_t> Length() const override { return size_; }

 private:
  const int fd_;
  const std::uint64_t size_;
  std::uint64_t offset_ = 0;
};

}  // namespace

Result<std::shared_ptr<BodySource>> FileBody(int fd) {
  if (fd < 0) return Fail(kErrBodyFileUnreadable);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno(std::string(kErrBodyFileUnreadable), err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(kErrBodyFileUnreadable);
  }
  return std::shared_ptr<BodySource>(
      std::make_shared<FileBodySource>(fd, static_cast<std::uint64_t>(st.st_size)));
}

}  // namespace base::http
