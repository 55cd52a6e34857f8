#include "veskcore/internal/socketipc/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "veskcore/internal/adapter/core/listen_address.h"
#include "veskcore/internal/socketipc/command.h"

namespace veskcore::socketipc {
namespace {

bool IsLoopbackSockaddr(const sockaddr* sa) {
  if (sa->sa_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr) >> 24) == 127;
  }
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

std::string FormatSockaddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return adapter::JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return adapter::JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
}

base::Result<int> ListenLoopback(const std::string& address) {
  auto hp = adapter::SplitHostPort(address);
  if (!hp) return base::Fail(hp.error());
  if (!adapter::IsLoopbackHost(hp->host)) {
    return base::Fail(kErrSocketAddrNotLoopback, base::Error(address));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &found);
  if (rc != 0) {
    return base::Fail(kErrSocketListenFailed, base::Error(::gai_strerror(rc)));
  }
  // IPv4 first, as a name like "localhost" usually means 127.0.0.1.
  std::vector<const addrinfo*> candidates;
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) candidates.push_back(ai);
  }
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET6) candidates.push_back(ai);
  }
  base::Error last(std::string(kErrSocketListenFailed), base::Error("no address"));
  int fd = -1;
  for (const addrinfo* ai : candidates) {
    if (!IsLoopbackSockaddr(ai->ai_addr)) {
      last = base::Error(std::string(kErrSocketAddrNotLoopback), base::Error(address));
      continue;
    }
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = base::Error::FromErrno(std::string(kErrSocketListenFailed), errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, SOMAXCONN) == 0) break;
    last = base::Error::FromErrno(std::string(kErrSocketListenFailed), errno);
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(found);
  if (fd < 0) return base::Fail(std::move(last));
  return fd;
}

// Errors the kernel reports for a connection that failed before accept returned it;
// accepting goes on as with any other listener.
bool TransientAcceptError(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// Shortages of descriptors or memory: they pass as connections close, so accepting
// pauses (growing up to a second) and goes on rather than ending the listener.
bool ResourceShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

constexpr std::chrono::milliseconds kFirstBackoff{5};
constexpr std::chrono::milliseconds kMaxBackoff{1000};

}  // namespace

base::Status Server::ListenAndServe() const {
  if (base::IsBlank(Addr)) return base::Fail(kErrSocketAddrRequired);
  if (!Adapter) return base::Fail(kErrAdapterRequired);
  auto listener = ListenLoopback(Addr);
  if (!listener) return base::Fail(listener.error());
  const int lfd = *listener;

  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&bound), &len);
  base::Log("Tessiva local socket adapter listening on ", FormatSockaddr(bound));

  auto backoff = kFirstBackoff;
  bool short_of_resources = false;  // logged once per run of shortages
  const auto pause = [&](const std::string& why) {
    if (!short_of_resources) base::Log("local socket adapter: accepting paused: ", why);
    short_of_resources = true;
    std::this_thread::sleep_for(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
  };
  for (;;) {
    int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (cfd < 0) {
      int err = errno;
      if (TransientAcceptError(err)) continue;
      if (ResourceShortage(err)) {
        pause(std::strerror(err));
        continue;
      }
      ::close(lfd);
      return base::Fail(base::Error::FromErrno(std::string(kErrSocketAcceptFailed), err));
    }
    // A reply is one small write the peer waits for: it must not wait on a delayed
    // acknowledgement of the request's last segment.
    const int on = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    try {
      std::thread([cfd, adapter = Adapter] { handleConn(cfd, *adapter); }).detach();
    } catch (const std::system_error&) {
      ::close(cfd);  // no thread for it: this connection only is refused
      pause("no thread for a connection");
      continue;
    }
    if (short_of_resources) base::Log("local socket adapter: accepting again");
    short_of_resources = false;
    backoff = kFirstBackoff;
  }
}

}  // namespace veskcore::socketipc
