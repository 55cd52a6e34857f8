// The native core's HTTP front end: health, capabilities and skill invocation on one
// IPv4 address, one connection at a time on its own accept thread. The manager
// gives it a copy of the skill registry, starts it for --http-listen and stops it.
//   NativeHttpListener listener(SkillCallService::CreateWithBuiltins());
//   if (auto started = listener.Start({"127.0.0.1", 0, 16}); !started) ... started.error().text() ...
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "tessicore/http/http_message.h"
#include "tessicore/net/accept_loop.h"
#include "tessicore/net/socket.h"
#include "tessicore/net/socket_error.h"
#include "tessicore/skills/skill_call_service.h"

namespace tessicore::http {

// The exact bodies of the health route and of every unknown route.
inline constexpr std::string_view kHealthBody =
    R"({"service":"veskcore-native","status":"ok","schema":"veskcore.health.v1"})";
inline constexpr std::string_view kNotFoundBody = R"({"code":404,"message":"route_not_found"})";

class NativeHttpListener {
 public:
  explicit NativeHttpListener(SkillCallService service);
  ~NativeHttpListener();
  NativeHttpListener(const NativeHttpListener&) = delete;
  NativeHttpListener& operator=(const NativeHttpListener&) = delete;

  // Binds, listens and starts the accept thread; ok at once when already running.
  // Errors: "socket_create_failed", "invalid_listen_host", "socket_bind_failed",
  // "socket_listen_failed"; `failure` (if given) then names the host, the port and
  // the system's reason ("address already in use").
  [[nodiscard]] base::Status Start(const net::ListenerEndpoint& endpoint,
                                   net::EndpointFailure* failure = nullptr);
  // Wakes the blocked accept, waits for the connection in progress; no-op unless running.
  // Must not be called from the accept thread.
  void Stop();

  // The port actually bound by the last successful start (kept after stop).
  uint16_t Port() const { return port_.load(); }
  bool IsRunning() const { return running_.load(); }

  HttpResponse Route(const HttpRequest& request) const;
  HttpResponse HandleSkillInvoke(const HttpRequest& request) const;

 private:
  void ServeConnection(const net::Socket& connection) const;

  SkillCallService service_;
  std::atomic<bool> running_{false};
  std::atomic<uint16_t> port_{0};
  net::AcceptLoop accept_loop_;
};

// Reads one request: until the headers and Content-Length body bytes are in, the
// peer closes, a receive fails, the deadline passes, or kMaxRequestBytes are read.
std::string ReceiveHttpRequest(const net::Socket& connection, net::Deadline deadline);

}  // namespace tessicore::http
