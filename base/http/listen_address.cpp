// The listening address (listen_address.h): parsing "host:port", resolving the host,
// binding and listening on Boost.Asio's acceptor, which then gives its descriptor up to
// the server's first event loop; and the text of a peer's address. The only file of the
// server that includes Asio's resolver and acceptor. Runs once, in Listen, under no lock.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange declared

#include "base/http/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <charconv>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "base/http/server.h"

namespace base::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
namespace binding {

struct HostPort {
  std::string host;
  unsigned short port = 0;
};

std::optional<HostPort> ParseAddress(std::string_view address) {
  std::size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return std::nullopt;
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned value = 0;
  if (port.empty() || port.size() > 5) return std::nullopt;
  auto r = std::from_chars(port.data(), port.data() + port.size(), value);
  if (r.ec != std::errc() || r.ptr != port.data() + port.size() || value > 65535) return std::nullopt;
  return HostPort{std::string(host), static_cast<unsigned short>(value)};
}

}  // namespace binding
}  // namespace

namespace internal {

Result<ListenSocket> BindListener(std::string_view address) {
  auto hp = binding::ParseAddress(address);
  if (!hp) return Fail(std::string(kErrAddressInvalid), Error(std::string(address)));

  asio::io_context ioc;  // owns no work: resolver and acceptor are used synchronously
  std::vector<tcp::endpoint> candidates;
  if (hp->host.empty()) {
    candidates.emplace_back(asio::ip::address_v6::any(), hp->port);
    candidates.emplace_back(asio::ip::address_v4::any(), hp->port);
  } else {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(hp->host, ec);
    if (!ec) {
      candidates.emplace_back(addr, hp->port);
    } else {
      tcp::resolver resolver(ioc);
      auto results = resolver.resolve(hp->host, std::to_string(hp->port), ec);
      if (ec) return Fail(std::string(kErrAddressInvalid), Error(ec.message()));
      for (const auto& r : results) {  // IPv4 first, as most callers expect of "localhost"
        if (r.endpoint().address().is_v4()) candidates.push_back(r.endpoint());
      }
      for (const auto& r : results) {
        if (r.endpoint().address().is_v6()) candidates.push_back(r.endpoint());
      }
      if (candidates.empty()) return Fail(std::string(kErrAddressInvalid), Error(hp->host));
    }
  }

  tcp::acceptor acceptor(ioc);
  boost::system::error_code ec;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    ec = {};
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // No IPv6 on this machine: the IPv4 "any" candidate follows.
      if (i + 1 < candidates.size()) continue;
      break;
    }
    if (ep.address().is_v6() && ep.address().is_unspecified()) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
    }
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    ec = {};
    acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) break;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    // An address in use stays an error; only a missing address family falls through.
    if (ec != asio::error::address_family_not_supported && ec.value() != EADDRNOTAVAIL) break;
  }
  if (ec || !acceptor.is_open()) {
    int err = ec ? ec.value() : EINVAL;
    return Fail(Error::FromErrno(std::string(kErrListenFailed), err));
  }

  auto local = acceptor.local_endpoint(ec);
  ListenSocket bound{.port = local.port()};
  bound.host =
      local.address().is_unspecified()
          ? "127.0.0.1"
          : (local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string());
  acceptor.non_blocking(true, ec);
  // The server's loops accept on the descriptor itself (accept4, epoll).
  bound.fd = acceptor.release(ec);
  if (bound.fd < 0) return Fail(Error::FromErrno(std::string(kErrListenFailed), ec ? ec.value() : EBADF));
  return bound;
}

std::string EndpointText(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(a.sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
      ::inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
      return std::string(text) + ":" + std::to_string(ntohs(a.sin6_port));
    }
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(a.sin6_port));
  }
  return {};
}

}  // namespace internal
}  // namespace base::http
