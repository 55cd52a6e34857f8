// The session against a scripted broker on loopback (exact bytes, edge cases) and
// against a real mosquitto started by the test.
#include "tessicore/mqtt/mqtt_session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "base/testkit/mosquitto_broker.h"
#include "tessicore/net/socket.h"
#include "tessicore/testkit/loopback.h"

namespace tessicore::mqtt {
namespace {

using Script = std::function<void(net::Socket&)>;

// Accepts one connection per script entry and runs the entry on it.
class ScriptedBroker {
 public:
  explicit ScriptedBroker(std::vector<Script> scripts) {
    listener_ = net::CreateTcpSocket();
    EXPECT_TRUE(net::Bind(listener_, *net::ParseIpv4Address("127.0.0.1"), 0));
    EXPECT_TRUE(net::Listen(listener_, 4));
    port_ = net::LocalPort(listener_).value_or(0);
    thread_ = std::thread([this, scripts = std::move(scripts)] {
      for (const Script& script : scripts) {
        net::Socket peer = net::Accept(listener_);
        if (!peer.valid()) return;
        (void)net::SetIoTimeouts(peer, std::chrono::seconds(5));
        script(peer);
      }
    });
  }
  ~ScriptedBroker() {
    listener_.Shutdown();
    thread_.join();
  }
  MqttBrokerSettings Settings(uint32_t io_timeout_ms = 2000, uint16_t keepalive = 30) const {
    MqttBrokerSettings s;
    s.port = port_;
    s.io_timeout_ms = io_timeout_ms;
    s.connect.client_id = "c";
    s.connect.keepalive_seconds = keepalive;
    return s;
  }

 private:
  net::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
};

// Reads one whole packet (small ones only) as bytes.
std::string ReadPacket(net::Socket& s) {
  char head[2];
  if (!net::ReceiveExactly(s, head, 2)) return {};
  std::string body(static_cast<unsigned char>(head[1]), '\0');
  if (!body.empty() && !net::ReceiveExactly(s, body.data(), body.size())) return {};
  return std::string(head, 2) + body;
}

void Send(net::Socket& s, std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out.push_back(static_cast<char>(b));
  (void)net::SendAll(s, out);
}

Script Answer(std::initializer_list<int> bytes) {
  std::vector<int> copy(bytes);
  return [copy](net::Socket& s) {
    ReadPacket(s);
    std::string out;
    for (int b : copy) out.push_back(static_cast<char>(b));
    (void)net::SendAll(s, out);
    char c;
    (void)net::Receive(s, &c, 1);  // until the client closes
  };
}

// The error text of a failed step; "" when it succeeded.
template <class T>
std::string ErrorText(const base::Result<T>& r) {
  return r ? std::string() : r.error().text();
}

// The next PUBLISH; an empty message (and a test failure) when none came.
MqttPublishMessage Received(NativeMqttSession& session) {
  auto received = session.ReceivePublish();
  EXPECT_TRUE(received && *received) << ErrorText(received);
  return received && *received ? **received : MqttPublishMessage{};
}

TEST(MqttSessionTest, ConnackOutcomes) {
  struct Case {
    const char* name;
    Script script;
    bool ok;
    std::string error;
  } cases[] = {
      {"accepted", Answer({0x20, 2, 0, 0}), true, ""},
      {"session present ignored", Answer({0x20, 2, 1, 0}), true, ""},
      {"rejected", Answer({0x20, 2, 0, 5}), false, "mqtt connack rejected: 5"},
      {"bad flags", Answer({0x20, 2, 2, 0}), false, "invalid mqtt connack"},
      {"five bytes", Answer({0x20, 3, 0, 0, 0}), false, "invalid mqtt connack"},
      {"bad remaining length", Answer({0x20, 0x80, 0x80, 0x80, 0x80}), false,
       "invalid mqtt remaining length"},
      {"closed after connect", [](net::Socket& s) { ReadPacket(s); }, false, "socket closed"},
      {"never answers",
       [](net::Socket& s) {
         ReadPacket(s);
         char c;
         (void)net::Receive(s, &c, 1);
       },
       false, "recv failed: 10060"},
  };
  for (Case& c : cases) {
    ScriptedBroker broker({c.script});
    NativeMqttSession session;
    const auto connected = session.Connect(broker.Settings(300));
    EXPECT_EQ(connected.has_value(), c.ok) << c.name;
    EXPECT_EQ(ErrorText(connected), c.error) << c.name;
    EXPECT_EQ(session.IsConnected(), c.ok) << c.name;
    session.Disconnect();
  }
}

TEST(MqttSessionTest, ConnectRefusedAndNotConnectedErrors) {
  NativeMqttSession session;
  EXPECT_EQ(ErrorText(session.Subscribe("t", 1)), "mqtt session is not connected");
  EXPECT_EQ(ErrorText(session.Publish("t", "x", false)), "mqtt socket is not connected");
  EXPECT_EQ(ErrorText(session.ReceivePublish()), "mqtt socket is not connected");
  session.Disconnect();  // nothing to do

  MqttBrokerSettings closed;
  closed.port = testkit::FreePort();
  EXPECT_EQ(ErrorText(session.Connect(closed)), "connect failed: 10061");
  // Beside the code: where, and the system's reason in words.
  net::EndpointFailure where;
  EXPECT_FALSE(session.Connect(closed, &where));
  EXPECT_EQ(where.host, "127.0.0.1");
  EXPECT_EQ(where.port, closed.port);
  EXPECT_EQ(where.reason, "connection refused");
  closed.host = "no-such-host.invalid";
  const std::string error = ErrorText(session.Connect(closed));
  EXPECT_TRUE(error.starts_with("getaddrinfo failed: ")) << error;
}

// Whether this process's TCP socket bound to `local_port` has TCP_NODELAY set; nothing
// when there is none.
std::optional<bool> NoDelayOfLocalPort(uint16_t local_port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != local_port) {
      continue;
    }
    int nodelay = 0;
    len = sizeof nodelay;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &len) == 0) return nodelay != 0;
  }
  return std::nullopt;
}

// A PUBACK and the command's result go out back to back; the second must not wait for
// the broker's delayed acknowledgement of the first.
TEST(MqttSessionTest, ConnectionSendsWithoutNagleDelay) {
  std::promise<uint16_t> client_port;
  ScriptedBroker broker({[&](net::Socket& s) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    (void)::getpeername(s.fd(), reinterpret_cast<sockaddr*>(&peer), &len);
    ReadPacket(s);
    Send(s, {0x20, 2, 0, 0});
    client_port.set_value(ntohs(peer.sin_port));
    char c;
    (void)net::Receive(s, &c, 1);
  }});
  NativeMqttSession session;
  ASSERT_EQ(ErrorText(session.Connect(broker.Settings())), "");
  EXPECT_EQ(NoDelayOfLocalPort(client_port.get_future().get()), std::optional<bool>(true));
  session.Disconnect();
}

TEST(MqttSessionTest, SubackChecksAndPacketIdentifiers) {
  std::promise<std::string> subscribe_bytes;
  ScriptedBroker broker({[&](net::Socket& s) {
    ReadPacket(s);
    Send(s, {0x20, 2, 0, 0});
    subscribe_bytes.set_value(ReadPacket(s));
    Send(s, {0x90, 3, 0, 1, 1});  // first: accepted
    ReadPacket(s);
    Send(s, {0x90, 3, 0, 2, 0x80});  // second: refused
    ReadPacket(s);
    Send(s, {0x90, 3, 0, 9, 0});  // third: other identifier
    ReadPacket(s);
    Send(s, {0x20, 2, 0, 0});  // fourth: another packet first
    char c;
    (void)net::Receive(s, &c, 1);
  }});
  NativeMqttSession session;
  ASSERT_EQ(ErrorText(session.Connect(broker.Settings())), "");
  EXPECT_EQ(ErrorText(session.Subscribe("a/b", 1)), "");
  EXPECT_EQ(subscribe_bytes.get_future().get(), std::string("\x82\x08\x00\x01\x00\x03"
                                                            "a/b\x01",
                                                            10));
  EXPECT_EQ(ErrorText(session.Subscribe("a/b", 1)), "invalid mqtt suback");
  EXPECT_EQ(ErrorText(session.Subscribe("a/b", 1)), "invalid mqtt suback");
  EXPECT_EQ(ErrorText(session.Subscribe("a/b", 1)), "invalid mqtt suback");
  EXPECT_EQ(session.next_packet_id(), 5);
}

// Deliveries before the SUBACK (retained, or a persistent session's queue, which MQTT
// 3.1.1 allows) are kept and handed out in order once the subscription is confirmed; a
// QoS 1 one is acknowledged then, and one refused as a whole packet is refused in its
// turn without breaking the connection.
TEST(MqttSessionTest, DeliveriesBeforeTheSubackAreKeptInOrder) {
  std::promise<std::string> pubacks;
  ScriptedBroker broker({[&](net::Socket& s) {
    ReadPacket(s);
    Send(s, {0x20, 2, 1, 0});
    Send(s, {0x3A, 7, 0, 1, 'c', 0x00, 0x15, 'd', 'p'});  // redelivered: DUP, QoS 1, id 21
    ReadPacket(s);                                        // the SUBSCRIBE
    Send(s, {0x31, 5, 0, 1, 'c', 'r', 't'});              // retained
    Send(s, {0xD0, 0});                                   // a PINGRESP among them
    Send(s, {0x36, 5, 0, 1, 'c', 0, 1});                  // QoS 3: refused whole
    Send(s, {0x90, 3, 0, 1, 1});
    Send(s, {0x30, 5, 0, 1, 'c', 'l', 'v'});  // live, after the SUBACK
    pubacks.set_value(ReadPacket(s));
    char c;
    (void)net::Receive(s, &c, 1);
  }});
  NativeMqttSession session;
  ASSERT_EQ(ErrorText(session.Connect(broker.Settings(30'000))), "");
  ASSERT_EQ(ErrorText(session.Subscribe("c", 1)), "");
  MqttPublishMessage m = Received(session);
  EXPECT_EQ(m.payload, "dp");
  EXPECT_EQ(m.packet_id, 0x15);
  EXPECT_EQ(pubacks.get_future().get(), std::string("\x40\x02\x00\x15", 4));
  m = Received(session);
  EXPECT_EQ(m.payload, "rt");
  EXPECT_TRUE(m.retain);
  auto refused = session.ReceivePublish();
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  EXPECT_EQ(Received(session).payload, "lv");
  EXPECT_FALSE(session.ConnectionLost());
}

// What comes before the SUBACK is held up to its budget; a delivery past it is kept cut
// to its head, as an over-long one is: acknowledged and marked too large, not held.
TEST(MqttSessionTest, DeliveriesBeforeTheSubackAreHeldWithinTheirBudget) {
  constexpr size_t kPayload = size_t{15} << 20;
  constexpr int kKept = static_cast<int>(kMaxPendingDeliveryBytes / (kPayload + 16));
  std::promise<std::vector<std::string>> pubacks;
  ScriptedBroker broker({[&](net::Socket& s) {
    ReadPacket(s);
    Send(s, {0x20, 2, 0, 0});
    ReadPacket(s);
    const std::string payload(kPayload, 'x');
    for (int id = 1; id <= kKept + 1; ++id) {
      const size_t length = 2 + 1 + 2 + payload.size();
      std::string packet = "\x32";
      for (size_t rest = length; rest > 0; rest /= 128) {
        packet.push_back(static_cast<char>((rest % 128) | (rest >= 128 ? 0x80 : 0)));
      }
      packet += std::string("\x00\x01t", 3) + static_cast<char>(0) + static_cast<char>(id) + payload;
      (void)net::SendAll(s, packet);
    }
    Send(s, {0x90, 3, 0, 1, 1});
    std::vector<std::string> acks;
    for (int i = 0; i <= kKept; ++i) acks.push_back(ReadPacket(s));
    pubacks.set_value(acks);
    char c;
    (void)net::Receive(s, &c, 1);
  }});
  NativeMqttSession session;
  ASSERT_EQ(ErrorText(session.Connect(broker.Settings(30'000))), "");
  ASSERT_EQ(ErrorText(session.Subscribe("t", 1)), "");
  for (int id = 1; id <= kKept + 1; ++id) {
    SCOPED_TRACE(id);
    const MqttPublishMessage m = Received(session);
    EXPECT_EQ(m.packet_id, id);
    EXPECT_EQ(m.too_large, id > kKept);
    EXPECT_EQ(m.payload.size(), id > kKept ? 0 : kPayload);
  }
  const auto acks = pubacks.get_future().get();
  for (int id = 1; id <= kKept + 1; ++id) {
    EXPECT_EQ(acks[id - 1], std::string("\x40\x02\x00", 3) + static_cast<char>(id));
  }
}

// A packet that cannot be read to its end leaves the stream inside it: the receive
// fails and the connection counts as lost, so the caller closes it and connects again.
// A time-out between packets does not.
TEST(MqttSessionTest, APacketThatCannotBeReadWholeLosesTheConnection) {
  const struct {
    const char* name;
    std::vector<int> bytes;
    std::string error;
    bool lost;
  } cases[] = {
      {"five length bytes",
       {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x30, 0x03, 0x00, 0x01, 't'},
       "invalid mqtt remaining length",
       true},
      {"stalls inside the length", {0x30, 0x80}, "recv failed: 10060", true},
      {"stalls inside the body", {0x30, 0x05, 0x00}, "recv failed: 10060", true},
      {"quiet between packets", {}, "recv failed: 10060", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBroker broker({[&](net::Socket& s) {
      ReadPacket(s);
      // With the CONNACK in one segment, so the bytes are there when the receive starts.
      std::string out("\x20\x02\x00\x00", 4);
      for (int b : c.bytes) out.push_back(static_cast<char>(b));
      (void)net::SendAll(s, out);
      char ch;
      (void)net::Receive(s, &ch, 1);
    }});
    NativeMqttSession session;
    ASSERT_EQ(ErrorText(session.Connect(broker.Settings(1000))), "");
    EXPECT_EQ(ErrorText(session.ReceivePublish()), c.error);
    EXPECT_EQ(session.ConnectionLost(), c.lost);
    EXPECT_EQ(session.FramingBroken(), c.lost);
    session.Disconnect();
  }
}

TEST(MqttSessionTest, QosOneIsAcknowledgedAndPingKeepsAlive) {
  std::promise<std::string> puback, ping;
  ScriptedBroker broker({[&](net::Socket& s) {
    ReadPacket(s);
    Send(s, {0x20, 2, 0, 0});
    Send(s, {0x32, 7, 0, 1, 't', 0x12, 0x34, '{', '}'});
    puback.set_value(ReadPacket(s));
    ping.set_value(ReadPacket(s));  // keep-alive 1 s: PINGREQ after half a second
    Send(s, {0xD0, 0});
    Send(s, {0x30, 4, 0, 1, 't', 'x'});
    char c;
    (void)net::Receive(s, &c, 1);
  }});
  NativeMqttSession session;
  ASSERT_EQ(ErrorText(session.Connect(broker.Settings(3000, 1))), "");
  MqttPublishMessage m = Received(session);
  EXPECT_EQ(m.payload, "{}");
  EXPECT_EQ(m.qos, 1);
  EXPECT_EQ(puback.get_future().get(), std::string("\x40\x02\x12\x34", 4));
  // The PINGRESP is absorbed; the next PUBLISH comes back.
  EXPECT_EQ(Received(session).payload, "x");
  EXPECT_EQ(ping.get_future().get(), std::string("\xC0\x00", 2));
}

TEST(MqttSessionTest, LostConnectionAndReconnectSendsDisconnectOnTheOldOne) {
  std::promise<std::string> goodbye;
  ScriptedBroker broker({[&](net::Socket& s) {
                           ReadPacket(s);
                           Send(s, {0x20, 2, 0, 0});
                           goodbye.set_value(ReadPacket(s));
                         },
                         [&](net::Socket& s) {
                           ReadPacket(s);
                           Send(s, {0x20, 2, 0, 0});
                           // closes right away
                         }});
  NativeMqttSession session;
  ASSERT_TRUE(session.Connect(broker.Settings()));
  ASSERT_TRUE(session.Connect(broker.Settings()));
  EXPECT_EQ(goodbye.get_future().get(), std::string("\xE0\x00", 2));
  EXPECT_EQ(ErrorText(session.ReceivePublish()), "socket closed");
  EXPECT_TRUE(session.ConnectionLost());
  session.MarkDisconnected();
  EXPECT_FALSE(session.IsConnected());
}

TEST(MqttSessionTest, InterruptWakesABlockedReceive) {
  ScriptedBroker broker({[&](net::Socket& s) {
    ReadPacket(s);
    Send(s, {0x20, 2, 0, 0});
    char c;
    (void)net::Receive(s, &c, 1);
  }});
  NativeMqttSession session;
  ASSERT_TRUE(session.Connect(broker.Settings(60'000)));
  auto receive = std::async(std::launch::async, [&] { return session.ReceivePublish().has_value(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  session.Interrupt();
  ASSERT_EQ(receive.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(receive.get());
  EXPECT_EQ(ErrorText(session.Connect(broker.Settings())), "mqtt session interrupted");
  session.Disconnect();
}

TEST(MqttSessionTest, RealBrokerRoundTripAndRefusedLogin) {
  auto broker_started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  MqttBrokerSettings settings;
  settings.port = broker->port();
  settings.connect.client_id = "session-test";
  NativeMqttSession session;
  ASSERT_EQ(ErrorText(session.Connect(settings)), "");
  ASSERT_EQ(ErrorText(session.Subscribe("t/+", 1)), "");
  auto out = base::testkit::RunClient(
      "/usr/bin/mosquitto_pub",
      {"-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-t", "t/1", "-q", "1", "-m", "hello"});
  ASSERT_TRUE(out);
  const MqttPublishMessage m = Received(session);
  EXPECT_EQ(m.topic, "t/1");
  EXPECT_EQ(m.payload, "hello");
  EXPECT_EQ(m.qos, 1);
  session.Disconnect();

  auto secured_started = base::testkit::MosquittoBroker::Start({.username = "core", .password = "s3cret"});

  ASSERT_TRUE(secured_started) << secured_started.error().text();

  auto secured = std::move(*secured_started);
  settings.port = secured->port();
  EXPECT_EQ(ErrorText(session.Connect(settings)), "mqtt connack rejected: 5");
  settings.connect.username = "core";
  settings.connect.password = "wrong";
  EXPECT_EQ(ErrorText(session.Connect(settings)), "mqtt connack rejected: 5");
  settings.connect.password = "s3cret";
  EXPECT_EQ(ErrorText(session.Connect(settings)), "");
}

// While the worker is busy elsewhere, a keeper thread's pings hold the session. The
// broker drops a client silent for 1.5 keep-alives (3 s here) at its next periodic
// check, which mosquitto makes within a few seconds; 10 s pass. Pings are due every
// second, so a keeper stalled by a loaded machine for up to 2 s still holds it.
TEST(MqttSessionTest, PingsFromAnotherThreadKeepABusySessionAlive) {
  auto broker_started = base::testkit::MosquittoBroker::Start({});
  ASSERT_TRUE(broker_started) << broker_started.error().text();
  auto broker = std::move(*broker_started);
  MqttBrokerSettings settings;
  settings.port = broker->port();
  settings.connect.client_id = "busy-worker";
  settings.connect.keepalive_seconds = 2;
  NativeMqttSession session;
  ASSERT_EQ(ErrorText(session.Connect(settings)), "");
  ASSERT_EQ(ErrorText(session.Subscribe("busy/+", 1)), "");

  std::atomic<bool> busy{true};
  std::thread keeper([&] {
    while (busy.load())
      std::this_thread::sleep_for(std::min(session.PingIfDue(), std::chrono::milliseconds(50)));
  });
  std::this_thread::sleep_for(std::chrono::seconds(10));
  busy.store(false);
  keeper.join();

  auto out = base::testkit::RunClient(
      "/usr/bin/mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(broker->port()), "-t", "busy/1",
                                 "-q", "1", "-m", "still here"});
  ASSERT_TRUE(out);
  // The PINGRESPs waiting first are absorbed.
  EXPECT_EQ(Received(session).payload, "still here");
  EXPECT_FALSE(session.ConnectionLost());
  // Not connected: nothing is due and nothing is sent.
  session.Disconnect();
  EXPECT_EQ(session.PingIfDue(), std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace tessicore::mqtt
