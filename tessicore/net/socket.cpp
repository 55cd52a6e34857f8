#include "tessicore/net/socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "tessicore/net/socket_error.h"

namespace tessicore::net {
namespace {

bool Failed() {
  SetLastSocketErrorFromErrno(errno);
  return false;
}

sockaddr_in Ipv4(uint32_t address, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = address;
  addr.sin_port = htons(port);
  return addr;
}

// Waits until the socket is ready for `events` or the deadline passes; false (with
// WSAETIMEDOUT or the poll error) when it is not ready in time.
bool WaitReady(const Socket& socket, short events, Deadline deadline) {
  for (;;) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      SetLastSocketError(kWsaEtimedout);
      return false;
    }
    pollfd p{socket.fd(), events, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 60'000)));
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return Failed();
  }
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void Socket::Shutdown() const {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::Close() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
  fd_ = -1;
}

Socket CreateTcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) Failed();
  return Socket(fd);
}

std::optional<uint32_t> ParseIpv4Address(const std::string& host) {
  in_addr addr{};
  if (::inet_pton(AF_INET, host.c_str(), &addr) != 1) return std::nullopt;
  return addr.s_addr;
}

bool SetReuseAddress(const Socket& socket) {
  const int one = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return Failed();
  return true;
}

bool Bind(const Socket& socket, uint32_t address, uint16_t port) {
  const sockaddr_in addr = Ipv4(address, port);
  if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Failed();
  return true;
}

bool Listen(const Socket& socket, int backlog) {
  if (::listen(socket.fd(), backlog) != 0) return Failed();
  return true;
}

std::optional<uint16_t> LocalPort(const Socket& socket) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    Failed();
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

Socket Accept(const Socket& socket) {
  const int fd = ::accept4(socket.fd(), nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) Failed();
  return Socket(fd);
}

Socket Connect(const std::string& host, uint16_t port) {
  auto address = ParseIpv4Address(host);
  if (!address) {
    SetLastSocketError(kWsaHostNotFound);
    return Socket();
  }
  Socket socket = CreateTcpSocket();
  if (!socket.valid()) return socket;
  const sockaddr_in addr = Ipv4(*address, port);
  int rc;
  do {
    rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    Failed();
    return Socket();
  }
  return socket;
}

bool SetIoTimeouts(const Socket& socket, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return Failed();
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return Failed();
  return true;
}

bool SetNoDelay(int fd) {
  const int one = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return Failed();
  return true;
}

long Receive(const Socket& socket, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::recv(socket.fd(), buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) Failed();
  return static_cast<long>(n);
}

bool ReceiveExactly(const Socket& socket, char* buffer, size_t size) {
  size_t have = 0;
  while (have < size) {
    const long n = Receive(socket, buffer + have, size - have);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

bool SendAll(const Socket& socket, std::string_view data, bool more) {
  const int flags = MSG_NOSIGNAL | (more ? MSG_MORE : 0);
  while (!data.empty()) {
    const ssize_t n = ::send(socket.fd(), data.data(), data.size(), flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Failed();
    if (n == 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

long Receive(const Socket& socket, char* buffer, size_t size, Deadline deadline) {
  for (;;) {
    // Readiness includes the peer's close and errors, which the receive then reports.
    if (!WaitReady(socket, POLLIN, deadline)) return -1;
    const ssize_t n = ::recv(socket.fd(), buffer, size, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) Failed();
    return static_cast<long>(n);
  }
}

bool ReceiveExactly(const Socket& socket, char* buffer, size_t size, Deadline deadline) {
  size_t have = 0;
  while (have < size) {
    const long n = Receive(socket, buffer + have, size - have, deadline);
    if (n <= 0) return false;
    have += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tessicore::net
