// Test support: a small MQTT 3.1.1 broker on loopback for one client at a time, strict
// where the protocol allows a choice a real broker does not make: it can deliver before
// the SUBACK (a retained message, a persistent session's queue) and send any bytes at
// any time. It answers CONNECT, SUBSCRIBE and PINGREQ, and records every packet.
//   auto broker = MqttTestBroker::Start([](int) { return MqttBrokerScript{.before_suback = retained}; });
//   ... start the client on broker->port() ...
//   ASSERT_TRUE(broker->WaitFor([](const auto& events) { return CountType(events, kMqttPuback) > 0; }));
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tessicore/net/socket.h"

namespace tessicore::testkit {

// Packet types as the high nibble of the first byte; kMqttClosed: the client closed.
inline constexpr uint8_t kMqttClosed = 0, kMqttConnect = 1, kMqttPublish = 3, kMqttPuback = 4,
                         kMqttSubscribe = 8, kMqttPingreq = 12, kMqttDisconnect = 14;

struct MqttBrokerEvent {
  int connection = 0;  // 0 for the first connection
  uint8_t type = 0;
  uint8_t flags = 0;       // the first byte's low nibble; CONNECT: its connect flags
  std::string topic;       // PUBLISH; SUBSCRIBE: its first filter
  std::string payload;     // PUBLISH
  uint16_t packet_id = 0;  // PUBACK, SUBSCRIBE, a PUBLISH at QoS 1
};

// What the broker does on a connection beyond answering.
struct MqttBrokerScript {
  bool session_present = false;
  std::string after_connack;  // bytes sent right after the CONNACK
  std::string before_suback;  // bytes sent once a SUBSCRIBE arrives, before its SUBACK
};

// A whole PUBLISH: first byte (type, DUP, QoS, retain), topic, the packet id at QoS 1
// and 2, payload.
std::string MqttPublishBytes(uint8_t first_byte, const std::string& topic, const std::string& payload,
                             uint16_t packet_id = 0);

size_t CountMqttEvents(const std::vector<MqttBrokerEvent>& events,
                       const std::function<bool(const MqttBrokerEvent&)>& match);

class MqttTestBroker {
 public:
  // Listens on 127.0.0.1 (a port of the system's choosing); `script` is asked once per
  // connection, with its index. Nothing when it cannot listen.
  static std::unique_ptr<MqttTestBroker> Start(std::function<MqttBrokerScript(int connection)> script);
  ~MqttTestBroker();
  MqttTestBroker(const MqttTestBroker&) = delete;
  MqttTestBroker& operator=(const MqttTestBroker&) = delete;

  uint16_t port() const { return port_; }
  // Sends bytes on the open connection; false when none is open.
  bool SendRaw(const std::string& bytes);
  // Waits until `done` holds for the events so far; false after `timeout`.
  bool WaitFor(const std::function<bool(const std::vector<MqttBrokerEvent>&)>& done,
               std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::vector<MqttBrokerEvent> Events() const;

 private:
  MqttTestBroker() = default;
  void Serve();
  void ServeConnection(int index);
  void Record(MqttBrokerEvent event);
  bool Send(const std::string& bytes);

  std::function<MqttBrokerScript(int)> script_;
  net::Socket listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;  // guards events_, connection_ and stopping_
  std::condition_variable changed_;
  std::vector<MqttBrokerEvent> events_;
  net::Socket connection_;  // the open connection; read by the broker's thread only
  bool stopping_ = false;
  std::mutex send_mu_;  // serialises writes on connection_
};

}  // namespace tessicore::testkit
