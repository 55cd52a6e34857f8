#include "veskcore/internal/adapter/core/listen_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace veskcore::adapter {
namespace {

// "-"? digits: a number, in range or not.
bool IsPortNumber(std::string_view port) {
  if (port.starts_with('-')) port.remove_prefix(1);
  return !port.empty() && port.find_first_not_of("0123456789") == std::string_view::npos;
}

bool InPortRange(std::string_view port) {
  if (port.starts_with('-')) return false;
  const std::size_t first = port.find_first_not_of('0');
  const std::string_view digits = first == std::string_view::npos ? "0" : port.substr(first);
  return digits.size() < 5 || (digits.size() == 5 && digits <= "65535");
}

}  // namespace

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto bad = [&] { return base::Fail(kErrListenAddressInvalid); };
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad();
    host = host.substr(1, host.size() - 2);
  } else if (host.find_first_of("[]:") != std::string_view::npos) {
    return bad();
  }
  if (port.find_first_of("[]") != std::string_view::npos) return bad();
  if (IsPortNumber(port) && !InPortRange(port)) {
    return base::Fail(kErrListenPortOutOfRange, base::Error(std::string(port)));
  }
  return HostPort{std::string(host), std::string(port)};
}

base::Status CheckListenAddress(std::string_view address, Listener listener) {
  auto invalid = [](std::string why) {
    return base::Fail(kErrListenAddressInvalid, base::Error(std::move(why)));
  };
  auto hp = SplitHostPort(address);
  if (!hp && hp.error().Is(kErrListenPortOutOfRange)) {
    return base::Fail(kErrListenPortOutOfRange, base::Error("the port is outside 0-65535"));
  }
  if (!hp) return invalid("not a host:port address");
  if (hp->port.empty()) return invalid("the port is missing");
  if (hp->port.find_first_not_of("0123456789") != std::string::npos)
    return invalid("the port is not a number");
  // The HTTP listener reads at most five digits.
  if (hp->port.size() > 5) return invalid("the port has more than five digits");
  if (listener == Listener::kSocket) {
    if (!IsLoopbackHost(hp->host)) {
      return base::Fail(kErrListenAddressNotLoopback,
                        base::Error("not a loopback address (the socket carries no credential and "
                                    "listens on loopback only)"));
    }
    return base::Ok();
  }
  if (hp->host.empty()) return base::Ok();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &found);
  if (found) ::freeaddrinfo(found);
  if (rc != 0) return invalid(std::string("the host does not resolve: ") + ::gai_strerror(rc));
  return base::Ok();
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

bool IsLoopbackHost(std::string_view host) {
  if (host.size() == 9) {
    bool localhost = true;
    for (std::size_t i = 0; i < 9; ++i) {
      char c = host[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "localhost"[i]) localhost = false;
    }
    if (localhost) return true;
  }
  std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

std::string NarrowToLoopback(std::string_view address, bool* narrowed) {
  if (narrowed) *narrowed = false;
  auto hp = SplitHostPort(address);
  if (!hp || IsLoopbackHost(hp->host)) return std::string(address);
  if (narrowed) *narrowed = true;
  return JoinHostPort("127.0.0.1", hp->port);
}

}  // namespace veskcore::adapter
