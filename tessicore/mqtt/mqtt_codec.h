// The MQTT 3.1.1 packets the native core writes and reads: CONNECT, SUBSCRIBE, QoS 0
// PUBLISH, PUBACK, PINGREQ and DISCONNECT out; CONNACK, SUBACK, PUBLISH (QoS 0 or 1)
// and PINGRESP in. Pure functions on whole packets; an encoder that cannot encode its
// input returns an empty packet. Used by the session (mqtt_session.h) and its tests.
//   MqttPacket p = EncodeMqttPublish({.topic = "a/b", .payload = "{}"});  // 30 07 00 03 'a/b' '{}'
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tessicore::mqtt {

using MqttPacket = std::vector<uint8_t>;

inline constexpr size_t kMaxMqttString = 65535;
inline constexpr size_t kMaxRemainingLength = 268'435'455;

struct MqttConnectOptions {
  std::string client_id;
  std::string username;
  std::string password;
  std::string will_topic;
  std::string will_message;
  uint16_t keepalive_seconds = 30;
  bool clean_session = true;
  bool will = false;
};

// A delivered or outgoing message. qos and packet_id are read from QoS 1 deliveries;
// the encoder writes QoS 0 only and ignores both.
struct MqttPublishMessage {
  std::string topic;
  std::string payload;
  bool retain = false;
  uint8_t qos = 0;
  uint16_t packet_id = 0;
  // A delivery over the session's receive cap: its payload was read past, never held,
  // and is empty.
  bool too_large = false;
};

struct MqttSubscribeRequest {
  uint16_t packet_id = 0;
  std::string topic_filter;
  uint8_t requested_qos = 0;
};

struct MqttConnackResult {
  bool session_present = false;
  uint8_t return_code = 0;
};

// First byte, variable-byte remaining length, body; empty for a body of 2^28 bytes or more.
MqttPacket EncodeMqttRemainingLength(uint8_t first_byte, const MqttPacket& body);
MqttPacket EncodeMqttConnect(const MqttConnectOptions& options);
// Empty for packet id 0, QoS above 2 or an over-long filter.
MqttPacket EncodeMqttSubscribe(const MqttSubscribeRequest& request);
// QoS 0, 0x30 (0x31 retained); empty for a topic of 65,536 bytes or more.
MqttPacket EncodeMqttPublish(const MqttPublishMessage& message);
MqttPacket EncodeMqttPuback(uint16_t packet_id);
MqttPacket EncodeMqttPingreq();
MqttPacket EncodeMqttDisconnect();

// Outcome of reading a remaining length from the bytes after the first.
enum class RemainingLengthStatus { kOk, kIncomplete, kInvalid };
// Decodes at most four bytes; kInvalid when the fourth still has its top bit set.
RemainingLengthStatus DecodeMqttRemainingLength(const uint8_t* data, size_t size, size_t* value,
                                                size_t* length_bytes);

// Exactly 20 02 flags code with flag bits 7..1 clear; a non-zero code still checks.
[[nodiscard]] bool CheckConnack(const MqttPacket& packet, MqttConnackResult* out);
// Exactly 90 03 id-high id-low code, code not 0x80.
[[nodiscard]] bool CheckSuback(const MqttPacket& packet, uint16_t packet_id);
// A whole PUBLISH of QoS 0 or 1 (QoS 1 carries its packet identifier after the topic,
// which must not be 0). QoS 2 and the reserved QoS 3 are refused. DUP is not examined.
[[nodiscard]] bool DecodeMqttPublish(const MqttPacket& packet, MqttPublishMessage* out);
// D0 00.
bool IsMqttPingresp(const MqttPacket& packet);

}  // namespace tessicore::mqtt
