// The fake app-server's WebSocket front end: a listener on 127.0.0.1 and a free port,
// plain or TLS (a self-signed certificate made at start, for 127.0.0.1), optionally
// requiring "Authorization: Bearer <token>". One text message per JSON line each way;
// every connection is served by the same engine.
//   auto server = std::shared_ptr<FakeAppServer>(std::move(*FakeAppServer::FromScript(script)));
//   FakeAppServerWebSocket ws(server, {.tls = true, .bearer_token = "t0k"});
//   ... connect to ws.url() ("wss://127.0.0.1:41234"), trusting ws.certificate_pem() ...
#pragma once

#include <memory>
#include <string>

namespace base::testkit {

class FakeAppServer;

struct FakeWebSocketOptions {
  bool tls = false;
  // When non-empty, the upgrade request must carry exactly this bearer token (else 401).
  std::string bearer_token{};
};

class FakeAppServerWebSocket {
 public:
  // Aborts the test binary when it cannot listen.
  FakeAppServerWebSocket(std::shared_ptr<FakeAppServer> server, FakeWebSocketOptions options = {});
  ~FakeAppServerWebSocket();  // Stop()
  FakeAppServerWebSocket(const FakeAppServerWebSocket&) = delete;
  FakeAppServerWebSocket& operator=(const FakeAppServerWebSocket&) = delete;

  // "ws://127.0.0.1:PORT" or "wss://127.0.0.1:PORT".
  std::string url() const;
  int port() const;
  // The PEM certificate a TLS client trusts; empty without TLS.
  std::string certificate_pem() const;
  // Closes the listener and every connection, and joins their threads.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base::testkit
