// Opens a Codex client from a set of connection settings, the way the adapter chooses a
// transport: a configured WebSocket endpoint (or a caller that asks for a connection
// only) is dialled with Connect; otherwise the Codex program is started as a child in
// the given working directory with StartProcess. Closing the client ends either.
//   codexappserver::OpenerConfig cfg{.Endpoint = endpoint, .BearerToken = token,
//                                    .Executable = cli, .CodexHome = home};
//   auto client = codexappserver::Open(ctx, cfg, {.WorkingDirectory = dir}, nullptr);
//   if (!client) return client.error();   // Connect's or StartProcess's error, unchanged
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/platform/codexappserver/client.h"

namespace veskcore::codexappserver {

// The settings an opener holds for its whole life. Each is trimmed before use.
struct OpenerConfig {
  // WebSocket endpoint of a running app-server; blank means start one locally.
  std::string Endpoint;
  std::string BearerToken;
  // The Codex program and its home for a locally started app-server.
  std::string Executable;
  std::string CodexHome;
};

// What differs from one opening to the next.
struct OpenRequest {
  // Where a local app-server runs (created when missing); unused when dialling.
  std::string WorkingDirectory;
  // Dial the endpoint even when it is blank (which then fails as Connect does); a
  // local process is never started.
  bool ConnectOnly = false;
  // Proxy URL for a local app-server; may be empty.
  std::string HTTPProxy;
};

// Connect(ctx, {Endpoint, BearerToken}, handler) when request.ConnectOnly is set or the
// trimmed endpoint is non-empty; otherwise the client of StartProcess(ctx, {Executable,
// WorkingDirectory, CodexHome, HTTPProxy}, handler), whose closer stops the child (ctx
// then bounds the child's life). Errors of either are returned unchanged.
[[nodiscard]] base::Result<std::unique_ptr<Client>> Open(const base::Context& ctx, const OpenerConfig& config,
                                                         const OpenRequest& request, ToolHandler handler);

}  // namespace veskcore::codexappserver
