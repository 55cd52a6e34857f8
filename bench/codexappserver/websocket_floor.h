// The benchmark's floor for the WebSocket transport: a bare synchronous Beast client of
// the fake app-server, one text message per line each way and nothing else.
//   auto floor = BareWebSocket::Dial(ws.port());
//   floor->Send(R"({"id":1,"method":"turn/start",...})");
//   std::string message; while (floor->Receive(message)) ...
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace codexbench {

class BareWebSocket {
 public:
  // ws://127.0.0.1:port; null when the dial or the handshake fails.
  static std::unique_ptr<BareWebSocket> Dial(int port);
  ~BareWebSocket();

  bool Send(std::string_view message);
  // The next text message; false when the connection ended.
  bool Receive(std::string& message);

  struct Impl;

 private:
  explicit BareWebSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace codexbench
