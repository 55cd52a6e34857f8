// Feeds arbitrary bytes to the packet checks and the PUBLISH decoder, and re-encodes
// what decodes: a decoded QoS 0 message must encode back to the same bytes when it
// used the shortest length form.
#include <cstddef>
#include <cstdint>

#include "tessicore/mqtt/mqtt_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessicore::mqtt;
  const MqttPacket packet(data, data + size);
  MqttConnackResult connack;
  (void)CheckConnack(packet, &connack);
  (void)CheckSuback(packet, 1);
  (void)IsMqttPingresp(packet);
  size_t value = 0, length_bytes = 0;
  if (size > 1) (void)DecodeMqttRemainingLength(data + 1, size - 1, &value, &length_bytes);
  MqttPublishMessage message;
  if (DecodeMqttPublish(packet, &message) && message.qos == 0 && (data[0] & 0x08) == 0) {
    const MqttPacket again = EncodeMqttPublish(message);
    if (again.size() == packet.size() && again != packet) __builtin_trap();
  }
  return 0;
}
