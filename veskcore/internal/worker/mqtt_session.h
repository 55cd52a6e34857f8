// MQTTSession: the service worker's own MQTT 3.1.1 client. One connection to one broker
// over TCP or TLS, a last will that announces the worker offline, one QoS 1
// subscription, QoS 0 publications (plain or retained), acknowledgements and pings.
// The packet encoders and decoders are exposed for the tests and the fuzz target.
//   MQTTSession s;
//   if (auto st = s.Connect(ctx, cfg); !st) return st;   // "mqtt_connack_rejected:[32 2 0 5]"
//   auto st = s.Subscribe(ctx, cfg.CommandTopic);
//   auto msg = s.Receive(ctx);  // then s.Ack(ctx, *msg) once handled
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timestamp.h"
#include "veskcore/internal/worker/worker.h"

struct ssl_ctx_st;

namespace veskcore::worker {

inline constexpr std::string_view kMQTTBrokerAddrRequired = "mqtt_broker_addr_required";
inline constexpr std::string_view kMQTTTLSServerNameRequired = "mqtt_tls_server_name_required";
inline constexpr std::string_view kMQTTTLSCAReadFailed = "mqtt_tls_ca_read_failed";
inline constexpr std::string_view kMQTTTLSCAInvalid = "mqtt_tls_ca_invalid";
inline constexpr std::string_view kMQTTConnackRejected = "mqtt_connack_rejected";
inline constexpr std::string_view kMQTTTopicRequired = "mqtt_topic_required";
inline constexpr std::string_view kMQTTSubackRejected = "mqtt_suback_rejected";
inline constexpr std::string_view kMQTTSubackUnexpectedPacket = "mqtt_suback_unexpected_packet";
inline constexpr std::string_view kMQTTPublishQoSUnsupported = "mqtt_publish_qos_unsupported";
inline constexpr std::string_view kMQTTPublishPacketIDInvalid = "mqtt_publish_packet_id_invalid";
inline constexpr std::string_view kMQTTMessageAckInvalid = "mqtt_message_ack_invalid";
inline constexpr std::string_view kMQTTNotConnected = "mqtt_not_connected";
// A string field over 65,535 bytes, refused rather than cut into another value.
inline constexpr std::string_view kMQTTFieldTooLong = "mqtt_field_too_long";
// Stream errors, as the worker's loop compares them.
inline constexpr std::string_view kUnexpectedEOF = "unexpected EOF";
inline constexpr std::string_view kEOF = "EOF";
inline constexpr std::string_view kClosedConnection = "use of closed network connection";

inline constexpr size_t kMaxMQTTString = 65535;
inline constexpr size_t kMaxRemainingLength = 268'435'455;
// Received bodies up to this length are read whole into memory; a longer one is read
// past in chunks and never held.
inline constexpr size_t kMaxReceivedRemainingLength = size_t{16} << 20;

inline constexpr uint8_t kPublishHeader = 0x30;
inline constexpr uint8_t kPublishRetainedHeader = 0x31;

// The bytes of a packet as decimal numbers in brackets: "[32 2 0 5]".
std::string packetText(std::string_view packet);

[[nodiscard]] base::Result<std::string> encodeConnect(const Config& cfg, base::Timestamp now);
[[nodiscard]] base::Result<std::string> encodeSubscribe(uint16_t packet_id, std::string_view filter);
[[nodiscard]] base::Result<std::string> encodePublishWithHeader(uint8_t header, std::string_view topic,
                                                                std::string_view payload);
std::string encodePuback(uint16_t packet_id);
std::string encodePingreq();
std::string encodeDisconnect();

// Where readPacket takes its bytes from: at most n bytes, 0 at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  [[nodiscard]] virtual base::Result<size_t> ReadSome(uint8_t* buf, size_t n) = 0;
};

// A packet as read: whole, or, past kMaxReceivedRemainingLength, cut: first byte,
// length bytes and (for a PUBLISH) the topic and packet identifier, the rest of the body
// read past in chunks and dropped, so the stream can be followed on.
struct ReceivedPacket {
  std::string bytes;
  bool cut = false;
  size_t remaining_length = 0;  // as announced
};

// One packet. "EOF" when the stream ends before it, "unexpected EOF" inside it or for a
// fifth length byte (a malformed length: the stream cannot be followed).
[[nodiscard]] base::Result<ReceivedPacket> readPacket(ByteReader& reader);
// A received PUBLISH of QoS 0 or 1 as a Message; of a cut packet, with an empty payload
// and TooLarge set.
[[nodiscard]] base::Result<Message> decodePublishPacket(std::string_view packet);
[[nodiscard]] base::Result<Message> decodePublishPacket(const ReceivedPacket& packet);
// Hands out `next` and moves it on, from 65535 back to 1; 0 is never handed out.
uint16_t nextPacketID(uint16_t& next);

// TLS settings of a broker connection: TLS 1.2 or newer, the server's certificate
// verified against the server name and the trusted roots (always), no client certificate.
struct TLSConfig {
  std::string ServerName;
  std::shared_ptr<ssl_ctx_st> Context;
};
[[nodiscard]] base::Result<TLSConfig> mqttTLSConfig(const Config& cfg);

class Conn;

// Lock order: readMu_ before mu_.
class MQTTSession final : public Session,
                          public sessionPinger,
                          public messageAcker,
                          public retainedPublisher {
 public:
  // The clock stamps the last will's presence record.
  explicit MQTTSession(const base::Clock& clock = base::RealClock());
  ~MQTTSession() override;
  MQTTSession(const MQTTSession&) = delete;
  MQTTSession& operator=(const MQTTSession&) = delete;

  // Session
  [[nodiscard]] base::Status Close() override;
  [[nodiscard]] base::Status Connect(const base::Context& ctx, const Config& cfg) override;
  [[nodiscard]] base::Status Publish(const base::Context& ctx, std::string_view topic,
                                     std::string_view payload) override;
  [[nodiscard]] base::Result<Message> Receive(const base::Context& ctx) override;
  [[nodiscard]] base::Status Subscribe(const base::Context& ctx, std::string_view filter) override;
  // sessionPinger: PINGREQ only; Receive skips the PINGRESP.
  [[nodiscard]] base::Status Ping(const base::Context& ctx) override;
  // messageAcker: PUBACK for QoS 1, nothing for QoS 0.
  [[nodiscard]] base::Status Ack(const base::Context& ctx, const Message& msg) override;
  // retainedPublisher
  [[nodiscard]] base::Status PublishRetained(const base::Context& ctx, std::string_view topic,
                                             std::string_view payload) override;

 private:
  [[nodiscard]] base::Status publish(const base::Context& ctx, uint8_t header, std::string_view topic,
                                     std::string_view payload);
  [[nodiscard]] base::Status writeLocked(const base::Context& ctx, std::string_view packet);
  [[nodiscard]] base::Result<ReceivedPacket> readLocked(const base::Context& ctx);
  void closeLocked();
  uint16_t nextPacketIDLocked() { return nextPacketID(nextID_); }

  const base::Clock& clock_;
  std::mutex mu_;      // guards conn_, cfg_, nextID_, pending_; held across every write
  std::mutex readMu_;  // serialises Receive
  std::shared_ptr<Conn> conn_;
  Config cfg_;
  uint16_t nextID_ = 1;
  std::deque<Message> pending_;  // publications that came before the SUBACK, oldest first
};

}  // namespace veskcore::worker
