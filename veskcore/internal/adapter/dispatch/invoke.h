// The dispatch routes: POST /orvanta/v1/skills/invoke (immediate runs made idempotent by
// their key, or background submission), GET /orvanta/v1/tasks/status and the desktop
// policy route. The route table calls them after its method and token checks.
//   base::http::Server http(server->ProcessHandler(), invokeServerOptions());
#pragma once

#include <cstdint>

#include "base/http/server.h"

namespace veskcore::adapter {

class Server;

// Largest invoke body; beyond it the route answers 400 "invalid_json".
inline constexpr std::uint64_t kMaxInvokeBodyBytes = 32ull << 20;
// Largest body of every other route unless it has its own.
inline constexpr std::uint64_t kMaxRouteBodyBytes = 4ull << 20;
// Largest body of the native-resource routes.
inline constexpr std::uint64_t kMaxNativeResourceBodyBytes = 1ull << 20;

void handleInvoke(Server& s, base::http::Request& rq, base::http::Response& rs);
void handleBackgroundJobStatus(Server& s, base::http::Request& rq, base::http::Response& rs);
void handleRuntimePolicy(Server& s, base::http::Request& rq, base::http::Response& rs);

// The HTTP server options of the adapter: every request is admitted from its head by
// ProcessAdmission (method, token, body cap of its route) before its body is read.
base::http::ServerOptions invokeServerOptions();

}  // namespace veskcore::adapter
