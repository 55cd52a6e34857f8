// The shell socket frame shared by every framed-socket listener (adapter, native core,
// legacy runtime): magic AA 1B 1B 1B, a big-endian 32-bit length (type byte + body),
// a packet type byte and a UTF-8 JSON body. Decoding reads from any ByteReader.
//   veskcore::socketipc::FdReader in(fd);
//   auto frame = veskcore::socketipc::DecodeFrame(in);   // "EOF", "invalid_socket_frame_magic", ...
//   auto st = veskcore::socketipc::WriteAll(fd, EncodeFrame(kResponseType, R"({"status":"ok"})"));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace veskcore::socketipc {

inline constexpr unsigned char kFrameMagic[4] = {0xAA, 0x1B, 0x1B, 0x1B};
inline constexpr std::size_t kFrameHeaderSize = 8;
inline constexpr std::uint8_t kDefaultPacketType = 0x80;  // requests
inline constexpr std::uint8_t kResponseType = 0x5F;       // replies
// Largest accepted length field (type byte + body).
inline constexpr std::uint32_t kMaxFrameBody = 33554432;

inline constexpr std::string_view kErrInvalidFrameMagic = "invalid_socket_frame_magic";
inline constexpr std::string_view kErrInvalidFrameLength = "invalid_socket_frame_length";
// Stream ended before the first byte of a frame.
inline constexpr std::string_view kErrEOF = "EOF";
// Stream ended inside a frame (header or body).
inline constexpr std::string_view kErrUnexpectedEOF = "unexpected EOF";
// An FdReader's deadline passed before the bytes asked for arrived.
inline constexpr std::string_view kErrFrameReadTimeout = "socket_frame_read_timeout";

struct Frame {
  std::uint8_t packet_type = 0;
  std::string payload;  // the body bytes; empty when the length field is 1
};

// A source of bytes. Read returns the number of bytes read (at least 1), 0 at the end
// of the stream, or an error (for a system error its text is strerror's).
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual base::Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

// Reads a POSIX file descriptor (socket, pipe, file); retries on EINTR. Does not own fd.
// With a deadline, every read waits at most until it and then fails with
// "socket_frame_read_timeout": one deadline bounds a whole frame however slowly its
// bytes trickle in.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd, std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt)
      : fd_(fd), deadline_(deadline) {}
  [[nodiscard]] base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// Reads an in-memory byte string (tests, already buffered data). Does not copy.
class StringReader final : public ByteReader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  [[nodiscard]] base::Result<std::size_t> Read(char* buf, std::size_t n) override;

 private:
  std::string_view data_;
};

// Reads exactly n bytes: "EOF" when the stream ends before any byte, "unexpected EOF"
// when it ends after some; other read errors unchanged.
[[nodiscard]] base::Status ReadFull(ByteReader& in, char* buf, std::size_t n);

// Reads one frame. The length field is checked before the body is read, so an
// oversized frame is refused without reading its body; the body's buffer grows with
// the bytes that arrive, never ahead of them by more than one read. The stream ending
// at a frame boundary gives "EOF"; ending inside the frame, "unexpected EOF".
[[nodiscard]] base::Result<Frame> DecodeFrame(ByteReader& in);

// The bytes of one frame: magic, length = body size + 1, the type byte, the body.
// The caller keeps body below kMaxFrameBody for the peer to accept it.
std::string EncodeFrame(std::uint8_t packet_type, std::string_view body);

// Writes all bytes to fd (send with MSG_NOSIGNAL on sockets, so a gone peer is an
// error value and not SIGPIPE); retries on EINTR and short writes.
[[nodiscard]] base::Status WriteAll(int fd, std::string_view bytes);

}  // namespace veskcore::socketipc
