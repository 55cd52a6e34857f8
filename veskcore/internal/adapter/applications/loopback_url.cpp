#include "veskcore/internal/adapter/applications/loopback_url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace veskcore::adapter {

bool IsLoopbackIPLiteral(std::string_view host) {
  const std::string h(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

std::optional<LoopbackURL> ParseLoopbackURL(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos || base::ToLowerASCII(url.substr(0, sep)) != "http") return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return std::nullopt;
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  LoopbackURL out;
  if (slash != std::string_view::npos) out.path = std::string(rest.substr(slash));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(':')) return std::nullopt;
      out.port = std::string(after.substr(1));
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6 only
  } else {
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      out.port = std::string(authority.substr(colon + 1));
    }
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  for (char c : out.port)
    if (c < '0' || c > '9') return std::nullopt;
  if (!IsLoopbackIPLiteral(host)) return std::nullopt;
  out.host = std::string(host);
  return out;
}

}  // namespace veskcore::adapter
