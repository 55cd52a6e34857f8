/*
 * Turns partial reads and writes into whole ones. ReadFull rests on ReadUpTo, which calls the
 * source's Read until the buffer is full or a read gives 0, and the descriptor classes repeat
 * calls that a signal interrupted.
 */
#include "application/byte_stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace application {

base::Result<size_t> ReadUpTo(ByteSource& source, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = source.Read(buf + got, n - got);
    // The error replaces the count, so a caller can't tell how many bytes had already reached buf.
    if (!r) return std::unexpected(r.error());
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

base::Status ReadFull(ByteSource& source, char* buf, size_t n) {
  auto got = ReadUpTo(source, buf, n);
  if (!got) return std::unexpected(got.error());
  // A request for 0 bytes succeeds here without touching the source, because the loop in ReadUpTo
  // never runs.
  if (*got == n) return base::Ok();
  return base::Fail(*got == 0 ? kEndOfInput : kUnexpectedEndOfInput);
}

base::Result<size_t> StringSource::Read(char* buf, size_t n) {
  const size_t k = std::min(n, data_.size() - at_);
  std::memcpy(buf, data_.data() + at_, k);
  at_ += k;
  return k;
}

base::Result<size_t> FdSource::Read(char* buf, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return base::Fail(kStreamReadFailed, base::Error::FromErrno(errno));
  }
}

base::Status FdSink::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t r = ::write(fd_, bytes.data(), bytes.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::Fail(kStreamWriteFailed, base::Error::FromErrno(errno));
    }
    // A short write leaves the unsent tail in bytes for the next round.
    bytes.remove_prefix(static_cast<size_t>(r));
  }
  return base::Ok();
}

}  // namespace application
