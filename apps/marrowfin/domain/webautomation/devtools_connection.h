// One DevTools protocol WebSocket connection to a browser page target, used by the
// controlled browser session. Messages are whole JSON texts; every wait is bounded by
// the caller's context (or the given deadline) and ends early when the context ends.
// A wait that ends early leaves the connection usable: an unfinished read stays
// pending and the next Read continues it.
//   auto conn = DevToolsConnection::Open(ctx, "ws://127.0.0.1:9222/devtools/page/AB");
//   if (auto st = (*conn)->Send(ctx, R"({"id":1,"method":"Page.enable"})"); !st) ...
//   auto msg = (*conn)->Read(ctx, deadline);
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace apps::marrowfin::domain::webautomation {

// Largest message accepted from the browser (full-page screenshots are large).
inline constexpr std::size_t kDevToolsMessageLimit = 256u * 1024u * 1024u;

inline constexpr std::string_view kErrIoTimeout = "i/o timeout";
inline constexpr std::string_view kErrWebSocketAddressInvalid = "websocket_address_invalid";
// The browser end of the connection is gone (the browser or its page ended).
inline constexpr std::string_view kErrBrowserExited = "software_robot_web_browser_exited";

class DevToolsConnection {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Opens ws://host:port/path; fails with the transport's error text.
  [[nodiscard]] static base::Result<std::unique_ptr<DevToolsConnection>> Open(const base::Context& ctx,
                                                                              std::string_view ws_url);
  ~DevToolsConnection();
  DevToolsConnection(const DevToolsConnection&) = delete;
  DevToolsConnection& operator=(const DevToolsConnection&) = delete;

  // Sends one text message.
  [[nodiscard]] base::Status Send(const base::Context& ctx, std::string_view text);
  // Reads the next whole message; "i/o timeout" past the deadline, the context's own
  // error when it ends first (the message is then delivered by a later Read). Once the
  // browser has gone, every Send and Read fails with "software_robot_web_browser_exited".
  [[nodiscard]] base::Result<std::string> Read(const base::Context& ctx, SteadyTime deadline);
  // Sends a close frame (best effort) and closes the socket.
  void Close();
  // The error that made the stream unusable; null while it is usable.
  const base::Error* Failure() const;

  struct Impl;

 private:
  explicit DevToolsConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace apps::marrowfin::domain::webautomation
