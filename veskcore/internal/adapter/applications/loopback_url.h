// The loopback URLs the adapter accepts for its local peers (application adapter
// endpoints, the native core): plain http, an IP literal in the loopback range as host
// (host names such as localhost are refused), no user information, query or fragment.
//   auto u = ParseLoopbackURL("http://127.0.0.1:5001/orvanta/v1/skills/invoke");
//   u && u->path == "/orvanta/v1/skills/invoke" && !u->port.empty();
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veskcore::adapter {

struct LoopbackURL {
  std::string host;  // without brackets
  std::string port;  // may be empty
  std::string path;  // as written, may be empty
};

// nullopt unless: scheme http (any letter case), no user information, no "?" or "#",
// and a host that is an IPv4 address in 127.0.0.0/8 or the IPv6 loopback (in brackets).
std::optional<LoopbackURL> ParseLoopbackURL(std::string_view url);

// An IPv4 address in 127.0.0.0/8 or ::1 (also IPv4-mapped loopback), written as a literal.
bool IsLoopbackIPLiteral(std::string_view host);

}  // namespace veskcore::adapter
