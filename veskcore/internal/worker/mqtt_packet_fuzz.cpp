// Feeds arbitrary bytes to the packet reader (in small pieces, as a socket delivers
// them) and to the PUBLISH decoder. A packet read must be a prefix of the input with the
// length its header gives; a decoded QoS 0 message must encode back to the same bytes
// when the input carries a true one-byte length and no DUP or RETAIN bit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veskcore/internal/worker/mqtt_session.h"

namespace {

class PieceReader : public veskcore::worker::ByteReader {
 public:
  PieceReader(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
  base::Result<size_t> ReadSome(uint8_t* buf, size_t n) override {
    const size_t k = std::min({n, piece_, data_.size() - at_});
    std::copy_n(data_.data() + at_, k, buf);
    at_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t piece_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace veskcore::worker;
  if (size == 0) return 0;
  // The first byte picks the piece size; the rest is the stream.
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);
  PieceReader reader(stream, static_cast<size_t>(data[0] % 7) + 1);
  if (auto packet = readPacket(reader)) {
    // A cut packet keeps a prefix: its head, and a PUBLISH's topic and identifier.
    if (!stream.starts_with(packet->bytes)) __builtin_trap();
    if (packet->bytes.size() < 2 || packet->bytes.size() > kMaxReceivedRemainingLength + 5) __builtin_trap();
    if (packet->cut != (packet->remaining_length > kMaxReceivedRemainingLength)) __builtin_trap();
    if (packet->cut && packet->bytes.size() > 5 + 2 + kMaxMQTTString + 2) __builtin_trap();
  }
  auto msg = decodePublishPacket(stream);
  // The decoder does not compare the length field with the bytes it was given, so the
  // round trip holds only for one-byte length fields that tell the truth.
  if (msg && msg->QoS == 0 && stream[0] == 0x30 && stream.size() < 130 &&
      static_cast<uint8_t>(stream[1]) == stream.size() - 2) {
    auto again = encodePublishWithHeader(kPublishHeader, msg->Topic, msg->Payload);
    if (!again) __builtin_trap();
    if (*again != stream) __builtin_trap();
  }
  if (msg && msg->QoS == 1 && msg->PacketID == 0) __builtin_trap();
  return 0;
}
