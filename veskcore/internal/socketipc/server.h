// The adapter's framed local socket server: accepts TCP connections on a loopback
// address and serves each on its own thread (one framed request and reply each).
// The socket carries no credential, so only loopback addresses are accepted.
//   socketipc::Server srv{.Addr = cfg.SocketAddr, .Adapter = server};
//   base::Status st = srv.ListenAndServe();   // returns only on failure
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "veskcore/internal/adapter/core/server.h"

namespace veskcore::socketipc {

inline constexpr std::string_view kErrSocketAddrRequired = "socket_addr_required";
inline constexpr std::string_view kErrAdapterRequired = "adapter_required";
inline constexpr std::string_view kErrSocketAddrNotLoopback = "socket_addr_not_loopback";
inline constexpr std::string_view kErrSocketListenFailed = "socket_listen_failed";
inline constexpr std::string_view kErrSocketAcceptFailed = "socket_accept_failed";

struct Server {
  std::string Addr;                          // "127.0.0.1:19090", "[::1]:0", "localhost:19090"
  std::shared_ptr<adapter::Server> Adapter;  // the dispatch server

  // Listens, logs "Tessiva local socket adapter listening on <bound address>", then
  // accepts until accepting fails. Errors: "socket_addr_required", "adapter_required",
  // "socket_addr_not_loopback:<addr>", "listen_address_invalid",
  // "socket_listen_failed:<system text>", "socket_accept_failed:<system text>".
  [[nodiscard]] base::Status ListenAndServe() const;
};

}  // namespace veskcore::socketipc
