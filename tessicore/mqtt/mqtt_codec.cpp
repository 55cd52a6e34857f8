#include "tessicore/mqtt/mqtt_codec.h"

namespace tessicore::mqtt {
namespace {

bool AppendString(MqttPacket& out, const std::string& text) {
  if (text.size() > kMaxMqttString) return false;
  out.push_back(static_cast<uint8_t>(text.size() >> 8));
  out.push_back(static_cast<uint8_t>(text.size() & 0xFF));
  out.insert(out.end(), text.begin(), text.end());
  return true;
}

void AppendU16(MqttPacket& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value >> 8));
  out.push_back(static_cast<uint8_t>(value & 0xFF));
}

}  // namespace

MqttPacket EncodeMqttRemainingLength(uint8_t first_byte, const MqttPacket& body) {
  if (body.size() > kMaxRemainingLength) return {};
  MqttPacket out;
  out.reserve(body.size() + 5);
  out.push_back(first_byte);
  size_t length = body.size();
  do {
    uint8_t digit = static_cast<uint8_t>(length % 128);
    length /= 128;
    if (length > 0) digit |= 0x80;
    out.push_back(digit);
  } while (length > 0);
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

MqttPacket EncodeMqttConnect(const MqttConnectOptions& options) {
  MqttPacket body = {0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04};
  uint8_t flags = 0;
  if (!options.username.empty()) flags |= 0x80;
  if (!options.password.empty()) flags |= 0x40;
  if (options.will) flags |= 0x04;
  if (options.clean_session) flags |= 0x02;
  body.push_back(flags);
  AppendU16(body, options.keepalive_seconds);
  if (!AppendString(body, options.client_id)) return {};
  if (options.will) {
    if (!AppendString(body, options.will_topic) || !AppendString(body, options.will_message)) return {};
  }
  if ((flags & 0x80) && !AppendString(body, options.username)) return {};
  if ((flags & 0x40) && !AppendString(body, options.password)) return {};
  return EncodeMqttRemainingLength(0x10, body);
}

MqttPacket EncodeMqttSubscribe(const MqttSubscribeRequest& request) {
  if (request.packet_id == 0 || request.requested_qos > 2) return {};
  MqttPacket body;
  AppendU16(body, request.packet_id);
  if (!AppendString(body, request.topic_filter)) return {};
  body.push_back(request.requested_qos);
  return EncodeMqttRemainingLength(0x82, body);
}

MqttPacket EncodeMqttPublish(const MqttPublishMessage& message) {
  MqttPacket body;
  body.reserve(message.topic.size() + message.payload.size() + 2);
  if (!AppendString(body, message.topic)) return {};
  body.insert(body.end(), message.payload.begin(), message.payload.end());
  return EncodeMqttRemainingLength(message.retain ? 0x31 : 0x30, body);
}

MqttPacket EncodeMqttPuback(uint16_t packet_id) {
  return {0x40, 0x02, static_cast<uint8_t>(packet_id >> 8), static_cast<uint8_t>(packet_id & 0xFF)};
}

MqttPacket EncodeMqttPingreq() { return {0xC0, 0x00}; }

MqttPacket EncodeMqttDisconnect() { return {0xE0, 0x00}; }

RemainingLengthStatus DecodeMqttRemainingLength(const uint8_t* data, size_t size, size_t* value,
                                                size_t* length_bytes) {
  size_t result = 0;
  size_t multiplier = 1;
  for (size_t i = 0; i < 4; ++i) {
    if (i >= size) return RemainingLengthStatus::kIncomplete;
    result += static_cast<size_t>(data[i] & 0x7F) * multiplier;
    if ((data[i] & 0x80) == 0) {
      *value = result;
      *length_bytes = i + 1;
      return RemainingLengthStatus::kOk;
    }
    multiplier *= 128;
  }
  return RemainingLengthStatus::kInvalid;
}

bool CheckConnack(const MqttPacket& packet, MqttConnackResult* out) {
  if (!out || packet.size() != 4 || packet[0] != 0x20 || packet[1] != 0x02) return false;
  if ((packet[2] & 0xFE) != 0) return false;
  out->session_present = (packet[2] & 0x01) != 0;
  out->return_code = packet[3];
  return true;
}

bool CheckSuback(const MqttPacket& packet, uint16_t packet_id) {
  return packet.size() == 5 && packet[0] == 0x90 && packet[1] == 0x03 &&
         packet[2] == static_cast<uint8_t>(packet_id >> 8) &&
         packet[3] == static_cast<uint8_t>(packet_id & 0xFF) && packet[4] != 0x80;
}

bool DecodeMqttPublish(const MqttPacket& packet, MqttPublishMessage* out) {
  if (!out || packet.size() < 4) return false;
  if ((packet[0] >> 4) != 0x3) return false;
  const uint8_t qos = static_cast<uint8_t>((packet[0] & 0x06) >> 1);
  if (qos > 1) return false;
  size_t remaining = 0;
  size_t length_bytes = 0;
  if (DecodeMqttRemainingLength(packet.data() + 1, packet.size() - 1, &remaining, &length_bytes) !=
      RemainingLengthStatus::kOk) {
    return false;
  }
  const size_t header = 1 + length_bytes;
  if (header + remaining != packet.size()) return false;
  if (header + 2 > packet.size()) return false;
  const size_t topic_length = (static_cast<size_t>(packet[header]) << 8) | packet[header + 1];
  size_t pos = header + 2;
  if (topic_length > packet.size() - pos) return false;
  const size_t topic_end = pos + topic_length;
  uint16_t packet_id = 0;
  size_t payload_start = topic_end;
  if (qos == 1) {
    if (packet.size() - topic_end < 2) return false;
    packet_id = static_cast<uint16_t>((packet[topic_end] << 8) | packet[topic_end + 1]);
    if (packet_id == 0) return false;
    payload_start = topic_end + 2;
  }
  out->topic.assign(packet.begin() + static_cast<long>(pos), packet.begin() + static_cast<long>(topic_end));
  out->payload.assign(packet.begin() + static_cast<long>(payload_start), packet.end());
  out->retain = (packet[0] & 0x01) != 0;
  out->qos = qos;
  out->packet_id = packet_id;
  return true;
}

bool IsMqttPingresp(const MqttPacket& packet) {
  return packet.size() == 2 && packet[0] == 0xD0 && packet[1] == 0x00;
}

}  // namespace tessicore::mqtt
