// Listen addresses ("host:port", "[::1]:port", ":port") and whether they stay on this
// machine. The entry narrows an unauthenticated HTTP listener to loopback; the framed
// socket refuses anything but loopback.
//   auto hp = SplitHostPort("[::1]:19090");      // {"::1", "19090"}
//   IsLoopbackHost("127.0.0.2");                 // true; "" and "0.0.0.0" are not
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrListenAddressInvalid = "listen_address_invalid";
inline constexpr std::string_view kErrListenPortOutOfRange = "listen_port_out_of_range";
inline constexpr std::string_view kErrListenAddressNotLoopback = "listen_address_not_loopback";

struct HostPort {
  std::string host;  // without brackets; "" for every interface
  std::string port;
};

// Splits at the last ":"; an IPv6 host must be in brackets. Fails with
// "listen_address_invalid" when there is no port separator or the brackets are wrong,
// and with "listen_port_out_of_range:<port>" for a number outside 0-65535 ("70000",
// "-1"): the system would wrap it into another port. A port that is no number is left
// to the listener, which reports it.
[[nodiscard]] base::Result<HostPort> SplitHostPort(std::string_view address);
// Which listener an address is for: the framed socket listens on loopback only.
enum class Listener { kHttp, kSocket };

// Whether a listener can be tried on the address, told before anything listens. It must
// split as above with a port of one to five digits in 0-65535 and, for HTTP, a host that
// is empty (every interface), an address or a name that resolves; for the socket, a
// loopback host. The error's cause says why in words ("the port is missing", "the port is
// outside 0-65535", ...): "listen_port_out_of_range", "listen_address_not_loopback", and
// "listen_address_invalid" for the rest. What only listening finds (a port in use, an
// address not on this machine) is left to the listener.
[[nodiscard]] base::Status CheckListenAddress(std::string_view address, Listener listener);
// "host:port", with brackets around a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);

// "localhost" (any case), an IPv4 address in 127.0.0.0/8, or ::1 (also IPv4-mapped
// loopback). A blank host or a wildcard address is not loopback.
bool IsLoopbackHost(std::string_view host);

// The address unchanged when its host is loopback; otherwise 127.0.0.1 with the same
// port. An address that does not split stays unchanged (the listener reports it).
std::string NarrowToLoopback(std::string_view address, bool* narrowed = nullptr);

}  // namespace veskcore::adapter
