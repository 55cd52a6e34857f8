// Any bytes as what a broker sends, through the session's whole life on a real
// loopback connection: connect (CONNACK), subscribe (SUBACK, with PINGRESPs before
// it), receives (PUBLISH at any QoS, PINGRESP, anything else) until the connection
// ends, then a publish and the disconnect. The broker side swallows what the session
// writes, so no send blocks.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <thread>

#include "tessicore/mqtt/mqtt_session.h"
#include "tessicore/net/socket.h"

namespace {

using namespace tessicore;

struct Listener {
  net::Socket socket;
  uint16_t port = 0;
};

Listener* MakeListener() {
  auto* l = new Listener();
  l->socket = net::CreateTcpSocket();
  if (!net::Bind(l->socket, *net::ParseIpv4Address("127.0.0.1"), 0) || !net::Listen(l->socket, 4))
    __builtin_trap();
  l->port = net::LocalPort(l->socket).value_or(0);
  // A connect that never arrives must not hang the run: accept gives up after this.
  (void)net::SetIoTimeouts(l->socket, std::chrono::seconds(5));
  return l;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Listener* listener = MakeListener();
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  std::thread broker([&] {
    net::Socket peer = net::Accept(listener->socket);
    if (!peer.valid()) return;
    (void)net::SetIoTimeouts(peer, std::chrono::seconds(5));
    (void)net::SendAll(peer, script);
    ::shutdown(peer.fd(), SHUT_WR);
    char sink[4096];
    while (net::Receive(peer, sink, sizeof sink) > 0) {
    }
  });

  mqtt::MqttBrokerSettings settings;
  settings.port = listener->port;
  settings.io_timeout_ms = 5000;
  settings.connect.client_id = "fuzz";
  settings.connect.keepalive_seconds = 0;
  mqtt::NativeMqttSession session;
  base::Status ready = session.Connect(settings);
  if (ready) ready = session.Subscribe("t/#", 1);
  if (ready) {
    for (int i = 0; i < 256 && !session.ConnectionLost(); ++i) (void)session.ReceivePublish();
    (void)session.Publish("t/out", "payload", false);
  }
  session.Disconnect();
  broker.join();
  return 0;
}
