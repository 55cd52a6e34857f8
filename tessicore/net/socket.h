// A small IPv4 TCP socket layer in place of Winsock for the native core's listeners
// and its broker client. Failures set the thread's last socket error (socket_error.h). Sends never raise
// SIGPIPE; Shutdown wakes a thread blocked in accept or receive on the same socket, so listeners shut down
// before they close.
//   Socket s = CreateTcpSocket();
//   if (!s.valid() || !Bind(s, *ParseIpv4Address("127.0.0.1"), 0)) ...
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tessicore::net {

// Receive and send time-out of every accepted connection, so a silent peer cannot
// hold a listener's one accept thread (and a pending stop) for longer.
inline constexpr std::chrono::milliseconds kConnectionIoTimeout{10'000};

// A point in time by which a whole exchange must be done. A per-call time-out restarts
// with every byte, so a peer trickling one byte at a time would never meet it; a
// listener therefore bounds the whole request by one deadline.
using Deadline = std::chrono::steady_clock::time_point;
inline Deadline DeadlineIn(std::chrono::milliseconds d) { return std::chrono::steady_clock::now() + d; }

// Listener settings: a dotted IPv4 host, a port (0 lets the system choose), a backlog.
struct ListenerEndpoint {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  int32_t backlog = 16;
};

// Owns one socket descriptor; closing shuts it down in both directions first.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Ends both directions; a blocked accept or receive on this socket returns.
  void Shutdown() const;
  // Shutdown, then release the descriptor. Safe on an invalid socket.
  void Close();

 private:
  int fd_ = -1;
};

// An IPv4 stream socket (close-on-exec); invalid on failure.
[[nodiscard]] Socket CreateTcpSocket();
// The address of a dotted IPv4 text in network byte order; nothing for anything else.
[[nodiscard]] std::optional<uint32_t> ParseIpv4Address(const std::string& host);
[[nodiscard]] bool SetReuseAddress(const Socket& socket);
[[nodiscard]] bool Bind(const Socket& socket, uint32_t address, uint16_t port);
[[nodiscard]] bool Listen(const Socket& socket, int backlog);
// The bound port, read back from the socket.
[[nodiscard]] std::optional<uint16_t> LocalPort(const Socket& socket);
// The next connection; invalid on failure (also when the socket was shut down).
[[nodiscard]] Socket Accept(const Socket& socket);
// Connects to 127.0.0.1-style IPv4 host and port (used by tests and clients).
[[nodiscard]] Socket Connect(const std::string& host, uint16_t port);
// Receive and send time-outs; a timed-out call fails with WSAETIMEDOUT.
[[nodiscard]] bool SetIoTimeouts(const Socket& socket, std::chrono::milliseconds timeout);
// TCP_NODELAY on a descriptor: a small answer written right after another small write
// (a PUBACK, then the result) goes out at once instead of waiting for the peer's
// delayed acknowledgement of the first.
[[nodiscard]] bool SetNoDelay(int fd);
[[nodiscard]] inline bool SetNoDelay(const Socket& socket) { return SetNoDelay(socket.fd()); }

// One receive: the byte count, 0 when the peer closed, -1 on error.
[[nodiscard]] long Receive(const Socket& socket, char* buffer, size_t size);
// Receives exactly `size` bytes; false when the peer closes or a receive fails first.
[[nodiscard]] bool ReceiveExactly(const Socket& socket, char* buffer, size_t size);
// Sends every byte, continuing partial sends; false when a send fails or returns 0.
// `more`: further bytes follow at once (MSG_MORE), so a head sent apart from its body
// still leaves in the body's first segment.
[[nodiscard]] bool SendAll(const Socket& socket, std::string_view data, bool more = false);

// As Receive and ReceiveExactly, but no call waits past the deadline; one that would
// fails with WSAETIMEDOUT (Receive then returns -1).
[[nodiscard]] long Receive(const Socket& socket, char* buffer, size_t size, Deadline deadline);
[[nodiscard]] bool ReceiveExactly(const Socket& socket, char* buffer, size_t size, Deadline deadline);

}  // namespace tessicore::net
