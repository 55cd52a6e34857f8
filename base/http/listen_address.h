// The address a server listens on: "host:port" parsed, its host resolved, and a socket
// bound and listening on it; and the text of a peer's address. Boost.Asio's resolver and
// acceptor stay inside listen_address.cpp; the server keeps only the descriptor.
//   auto bound = internal::BindListener(":19190");
//   if (!bound) return Fail(bound.error());  // else bound->fd, bound->port
#pragma once

#include <sys/socket.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace base::http::internal {

// A socket bound and listening, non-blocking: its owner closes fd.
struct ListenSocket {
  int fd = -1;
  int port = 0;
  std::string host;  // "127.0.0.1" when bound to every interface, "[::1]", "10.0.0.5"
};

// Parses "host:port" (":19190": every interface, port 0: a free one), resolves the host
// (IPv4 addresses first) and binds the first address that takes it. Fails with
// "http_address_invalid" or "http_listen_failed:<system text>".
[[nodiscard]] Result<ListenSocket> BindListener(std::string_view address);

// "127.0.0.1:51234", "[::1]:51234"; an IPv4 peer on an IPv6 socket as IPv4.
[[nodiscard]] std::string EndpointText(const sockaddr_storage& ss);

}  // namespace base::http::internal
