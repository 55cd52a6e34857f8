#include "legacy/platform/winsock.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace legacy::platform {
namespace {

thread_local int g_last_error = 0;

int Fail() {
  g_last_error = WsaErrorFromErrno(errno);
  return kSocketError;
}

sockaddr_in Ipv4(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

int MapFlags(int flags) { return (flags & kMsgPeek) ? MSG_PEEK : 0; }

}  // namespace

int WsaErrorFromErrno(int err) {
  return base::net::WinsockErrorFromErrno(err, base::net::WinsockErrnoReading::kWinsockCall);
}

int WSAGetLastError() { return g_last_error; }
void WSASetLastError(int err) { g_last_error = err; }

int WSAStartup(uint16_t requested, WsaData* data) {
  if (requested != 0x0202) return kWsaVernotsupported;
  if (data != nullptr) {
    data->version = 0x0202;
    data->high_version = 0x0202;
  }
  return 0;
}

int WSACleanup() { return 0; }

Socket OpenSocket(int type) {
  int s = ::socket(AF_INET, (type == kSockDgram ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (s < 0) return Fail();
  return s;
}

int SetReuseAddress(Socket s) {
  int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return Fail();
  return 0;
}

int SetBroadcast(Socket s) {
  int on = 1;
  if (::setsockopt(s, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return Fail();
  return 0;
}

int BindIpv4(Socket s, uint32_t addr, uint16_t port) {
  sockaddr_in sa = Ipv4(addr, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail();
  return 0;
}

int ListenOn(Socket s, int backlog) {
  if (::listen(s, backlog) != 0) return Fail();
  return 0;
}

Socket AcceptFrom(Socket s, uint32_t* addr, uint16_t* port) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  int c = ::accept4(s, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_CLOEXEC);
  if (c < 0) return Fail();
  if (addr != nullptr) *addr = ntohl(sa.sin_addr.s_addr);
  if (port != nullptr) *port = ntohs(sa.sin_port);
  return c;
}

int ConnectIpv4(Socket s, uint32_t addr, uint16_t port) {
  sockaddr_in sa = Ipv4(addr, port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return Fail();
  return 0;
}

int Recv(Socket s, void* buf, size_t len, int flags) {
  ssize_t n = ::recv(s, buf, len, MapFlags(flags));
  if (n < 0) return Fail();
  return static_cast<int>(n);
}

int Send(Socket s, const void* buf, size_t len, int flags) {
  ssize_t n = ::send(s, buf, len, MSG_NOSIGNAL);
  if (n < 0) return Fail();
  return static_cast<int>(n);
}

int SendToIpv4(Socket s, const void* buf, size_t len, int flags, uint32_t addr, uint16_t port) {
  sockaddr_in sa = Ipv4(addr, port);
  ssize_t n = ::sendto(s, buf, len, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) return Fail();
  return static_cast<int>(n);
}

int ShutdownBoth(Socket s) {
  if (::shutdown(s, SHUT_RDWR) != 0) return Fail();
  return 0;
}

int CloseSocket(Socket s) {
  if (::close(s) != 0) return Fail();
  return 0;
}

int SetNonBlocking(Socket s, bool on) {
  int v = on ? 1 : 0;
  if (::ioctl(s, FIONBIO, &v) != 0) return Fail();
  return 0;
}

int WaitReadable(Socket s, uint32_t timeout_ms) {
  pollfd p{s, POLLIN, 0};
  int r = ::poll(&p, 1, static_cast<int>(timeout_ms));
  if (r < 0) return Fail();
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) {
    g_last_error = kWsaEnotsock;
    return kSocketError;
  }
  return 1;
}

uint16_t LocalPort(Socket s) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    Fail();
    return 0;
  }
  return ntohs(sa.sin_port);
}

bool ParseDottedIpv4(const std::string& text, uint32_t* addr) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  *addr = ntohl(a.s_addr);
  return true;
}

bool ResolveIpv4(const std::string& name, uint32_t* addr) {
  if (ParseDottedIpv4(name, addr)) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || res == nullptr) return false;
  *addr = ntohl(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr);
  ::freeaddrinfo(res);
  return true;
}

}  // namespace legacy::platform
