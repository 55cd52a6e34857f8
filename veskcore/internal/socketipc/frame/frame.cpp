#include "veskcore/internal/socketipc/frame/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace veskcore::socketipc {

namespace {
// The most a frame's buffer grows by before bytes arrive to fill it.
constexpr std::size_t kBodyStep = 64 * 1024;
}  // namespace

base::Result<std::size_t> FdReader::Read(char* buf, std::size_t n) {
  while (deadline_) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::Fail(kErrFrameReadTimeout);
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) break;  // readable, at the end, or failed: read says which
    if (ready < 0 && errno != EINTR) return base::Fail(base::Error::FromErrno(errno));
  }
  for (;;) {
    ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return base::Fail(base::Error::FromErrno(errno));
  }
}

base::Result<std::size_t> StringReader::Read(char* buf, std::size_t n) {
  std::size_t take = n < data_.size() ? n : data_.size();
  std::memcpy(buf, data_.data(), take);
  data_.remove_prefix(take);
  return take;
}

base::Status ReadFull(ByteReader& in, char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    auto got = in.Read(buf + done, n - done);
    if (!got) return base::Fail(got.error());
    if (*got == 0) return base::Fail(done == 0 ? kErrEOF : kErrUnexpectedEOF);
    done += *got;
  }
  return base::Ok();
}

base::Result<Frame> DecodeFrame(ByteReader& in) {
  unsigned char header[kFrameHeaderSize];
  if (auto st = ReadFull(in, reinterpret_cast<char*>(header), sizeof header); !st) {
    return base::Fail(st.error());
  }
  if (std::memcmp(header, kFrameMagic, sizeof kFrameMagic) != 0) {
    return base::Fail(kErrInvalidFrameMagic);
  }
  std::uint32_t length = (std::uint32_t{header[4]} << 24) | (std::uint32_t{header[5]} << 16) |
                         (std::uint32_t{header[6]} << 8) | std::uint32_t{header[7]};
  if (length == 0 || length > kMaxFrameBody) return base::Fail(kErrInvalidFrameLength);

  // Grown step by step as bytes arrive: an announced length alone pins no memory. Room
  // doubles, but never past the length, so a whole frame holds no more than its bytes.
  std::string rest;
  while (rest.size() < length) {
    const std::size_t have = rest.size();
    const std::size_t want = have + std::min<std::size_t>(length - have, kBodyStep);
    if (want > rest.capacity())
      rest.reserve(std::min<std::size_t>(length, std::max(want, 2 * rest.capacity())));
    rest.resize(want);
    auto got = in.Read(rest.data() + have, rest.size() - have);
    if (!got) return base::Fail(got.error());
    // The header was read, so the stream ended inside the frame.
    if (*got == 0) return base::Fail(kErrUnexpectedEOF);
    rest.resize(have + *got);
  }
  Frame frame;
  frame.packet_type = static_cast<std::uint8_t>(rest[0]);
  rest.erase(0, 1);
  frame.payload = std::move(rest);
  return frame;
}

std::string EncodeFrame(std::uint8_t packet_type, std::string_view body) {
  const std::uint32_t length = static_cast<std::uint32_t>(body.size() + 1);
  std::string out;
  out.reserve(kFrameHeaderSize + 1 + body.size());
  out.append(reinterpret_cast<const char*>(kFrameMagic), sizeof kFrameMagic);
  out.push_back(static_cast<char>(length >> 24));
  out.push_back(static_cast<char>(length >> 16));
  out.push_back(static_cast<char>(length >> 8));
  out.push_back(static_cast<char>(length));
  out.push_back(static_cast<char>(packet_type));
  out.append(body);
  return out;
}

base::Status WriteAll(int fd, std::string_view bytes) {
  bool socket = true;
  while (!bytes.empty()) {
    ssize_t put = socket ? ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL)
                         : ::write(fd, bytes.data(), bytes.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return base::Fail(base::Error::FromErrno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return base::Ok();
}

}  // namespace veskcore::socketipc
