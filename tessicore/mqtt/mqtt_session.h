// NativeMqttSession: the native core's one blocking MQTT 3.1.1 connection to one
// broker. The start sequence connects and subscribes; the broker worker receives and
// publishes. QoS 1 deliveries are acknowledged (PUBACK), PINGREQ goes out once half the
// keep-alive has passed without a packet sent, and a connection the broker dropped is
// reported as lost so the worker can reconnect. Error texts are the system's own.
//   NativeMqttSession s;
//   base::Status ok = s.Connect(settings);
//   if (ok) ok = s.Subscribe("a/commands/manager", 1);  // else ok.error().text(): "connect failed: 10061"
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "tessicore/mqtt/mqtt_codec.h"
#include "tessicore/net/socket_error.h"

namespace tessicore::mqtt {

// A received packet's body up to this length is held whole; a longer one is read past in
// chunks (a PUBLISH keeps its topic and packet identifier, so it can be acknowledged).
inline constexpr size_t kMaxReceivedRemainingLength = size_t{16} << 20;

// Deliveries that come before the SUBACK (a retained message, the queue of a persistent
// session) are kept up to this many bytes in all; past it one is kept cut to its head,
// as an over-long one is, and the subscription fails once even heads no longer fit.
inline constexpr size_t kMaxPendingDeliveryBytes = size_t{64} << 20;

struct MqttBrokerSettings {
  std::string host = "127.0.0.1";
  uint16_t port = 1883;
  uint32_t io_timeout_ms = 3000;
  MqttConnectOptions connect;
};

class NativeMqttSession {
 public:
  NativeMqttSession() = default;
  ~NativeMqttSession();
  NativeMqttSession(const NativeMqttSession&) = delete;
  NativeMqttSession& operator=(const NativeMqttSession&) = delete;

  // Disconnects first, then opens the connection (TCP_NODELAY) and completes
  // CONNECT/CONNACK. Fails with "mqtt session interrupted" after Interrupt, until
  // ResetInterrupt. When the broker cannot be resolved or reached, `failure` (if
  // given) names the host, the port and the system's reason.
  [[nodiscard]] base::Status Connect(const MqttBrokerSettings& settings,
                                     net::EndpointFailure* failure = nullptr);
  bool IsConnected() const { return connected_.load(); }
  // Sends DISCONNECT when connected, then shuts the socket down and closes it.
  void Disconnect();
  // For the thread that stops the worker: sends DISCONNECT when connected and shuts the
  // socket down (a blocked receive returns) without releasing the descriptor, which the
  // stopping thread closes with Disconnect only after joining the worker. Later
  // connects fail until ResetInterrupt.
  void Interrupt();
  void ResetInterrupt();

  // One QoS 0 PUBLISH.
  [[nodiscard]] base::Status Publish(const std::string& topic, const std::string& payload, bool retain);
  // One SUBSCRIBE and its SUBACK. PUBLISH packets that arrive before the SUBACK are
  // kept, in order, for ReceivePublish; any other packet there fails the subscription.
  [[nodiscard]] base::Status Subscribe(const std::string& topic_filter, uint8_t requested_qos);
  // The next PUBLISH: first those kept by Subscribe, then from the connection. A QoS 1 delivery is
  // acknowledged before it is returned; PINGRESP is absorbed; a PINGREQ goes out whenever the keep-alive is
  // half spent while waiting. A refused packet gives nothing (no message and no error). A PUBLISH over
  // kMaxReceivedRemainingLength comes back with too_large set and no payload, acknowledged
  // like any other. The whole wait is bounded by the I/O time-out ("recv failed: 10060").
  [[nodiscard]] base::Result<std::optional<MqttPublishMessage>> ReceivePublish();

  // Sends PINGREQ when connected and half the keep-alive has passed without a send, for
  // a thread that keeps the session alive while the worker is busy with a command (the
  // PINGRESP waits for the next receive). Safe from any thread: the descriptor cannot be
  // released meanwhile. Returns how long until the next one is due; zero keep-alive: 1 s.
  std::chrono::milliseconds PingIfDue();

  // True once a send or receive found the connection dropped or broken: closed, failed,
  // or a packet that could not be read to its end (a malformed remaining length, a
  // time-out inside a packet), after which the stream is no longer aligned on packets.
  // A receive that timed out between packets does not count. Cleared by a successful connect.
  bool ConnectionLost() const { return lost_.load(); }
  // Whether the loss was a packet that could not be read as one (the broker's fault, not
  // a closed connection); cleared with ConnectionLost.
  bool FramingBroken() const { return framing_broken_.load(); }
  // Releases a lost connection and clears the connected flag (worker thread only).
  void MarkDisconnected();

  uint16_t next_packet_id() const { return next_packet_id_; }

 private:
  int SocketFd() const;
  [[nodiscard]] base::Status SendAll(const MqttPacket& packet);
  // SendAll's loop; the caller holds send_mu_.
  [[nodiscard]] base::Status SendLocked(int fd, const MqttPacket& packet);
  // PINGREQ when due (under both locks, so a racing sender cannot make two); fails only
  // when that send failed. Gives the time until the next one is due, in nanoseconds.
  [[nodiscard]] base::Result<int64_t> SendPingIfDue();
  // A whole packet, or, over kMaxReceivedRemainingLength, one cut to its head: a PUBLISH
  // framed again around its topic and packet identifier with an empty payload, anything
  // else its first byte alone; the rest of the body is read past.
  struct ReadPacket {
    MqttPacket packet;
    bool cut = false;
  };
  [[nodiscard]] base::Result<ReadPacket> ReadMqttPacket(int fd);
  // ReadMqttPacket once the first byte is in; every failure leaves the stream inside a packet.
  [[nodiscard]] base::Result<ReadPacket> ReadMqttPacketRest(int fd, uint8_t first);
  // Decodes a received packet as a delivery and acknowledges it at QoS 1.
  [[nodiscard]] base::Result<std::optional<MqttPublishMessage>> Deliver(const ReadPacket& packet);
  // Keeps a PUBLISH that came before the SUBACK; fails when even its head no longer fits.
  [[nodiscard]] base::Status KeepPending(ReadPacket packet);
  [[nodiscard]] base::Status RecvExact(int fd, uint8_t* buffer, size_t count);
  // Waits until fd is readable, sending PINGREQ when due; fails on time-out or error.
  [[nodiscard]] base::Status WaitReadable(int fd);
  void ReleaseSocket();

  mutable std::mutex mu_;  // guards fd_ and interrupted_
  int fd_ = -1;
  bool interrupted_ = false;
  std::mutex send_mu_;  // serialises writes, so DISCONNECT never splits another packet
  std::atomic<bool> connected_{false};
  std::atomic<bool> lost_{false};
  std::atomic<bool> framing_broken_{false};
  // Deliveries read by Subscribe before its SUBACK, oldest first, and their bytes. Used
  // by the thread that subscribes and receives only (the start sequence, then the worker).
  std::deque<ReadPacket> pending_;
  size_t pending_bytes_ = 0;
  std::atomic<int64_t> last_send_ns_{0};  // steady clock, for the keep-alive
  uint16_t next_packet_id_ = 1;
  uint32_t io_timeout_ms_ = 3000;
  std::atomic<uint16_t> keepalive_seconds_{0};
};

}  // namespace tessicore::mqtt
