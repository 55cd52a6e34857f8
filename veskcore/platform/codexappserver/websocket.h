// A Codex app-server that already runs, reached over a WebSocket: one text message per
// JSON line each way. Plain "ws" is for the own machine only; a remote endpoint needs
// "wss" and a bearer token.
//   auto client = codexappserver::Connect(ctx, {.Endpoint = "wss://codex.example:443",
//                                               .BearerToken = token}, nullptr);
//   if (!client) return client.error();
//   (*client)->Initialize(ctx);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/platform/codexappserver/client.h"

namespace veskcore::codexappserver {

inline constexpr std::string_view kEndpointInvalid = "codex_app_server_endpoint_invalid";
inline constexpr std::string_view kInsecureRemoteEndpoint = "codex_app_server_insecure_remote_endpoint";
inline constexpr std::string_view kRemoteTokenRequired = "codex_app_server_remote_token_required";
inline constexpr std::string_view kConnectFailed = "codex_app_server_connect_failed";
inline constexpr std::string_view kShortWrite = "short write";

// The longest incoming message, and the bound of the whole dial.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
inline constexpr int kHandshakeTimeoutSeconds = 45;

struct ConnectionConfig {
  std::string Endpoint;
  std::string BearerToken;
};

// Checks the endpoint and token, dials (ctx bounds the dial only) and returns a client
// over the connection. "wss" verifies the server against the system trust store;
// proxies come from HTTPS_PROXY / HTTP_PROXY and NO_PROXY, loopback hosts never use one.
[[nodiscard]] base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx,
                                                            const ConnectionConfig& config,
                                                            ToolHandler handler);

// "localhost" in any case, or a loopback address literal (brackets allowed).
bool loopbackHost(std::string_view host);

}  // namespace veskcore::codexappserver
