// Any datagram through the UDP receive path: the first frame found is unpacked,
// decompressed when compressed, and must pack again within the receive buffer.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/tcp_channel.h"
#include "legacy/xmbs/udp_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  if (size > kUdpBufferSize) return 0;  // the receiver reads at most this much
  XMBS_CTpdu msg;
  if (TakeDatagramFrame(data, static_cast<uint32_t>(size), &msg) != DatagramFrame::kMessage) return 0;
  auto out = std::make_unique<uint8_t[]>(kUdpBufferSize);
  uint32_t len = 0;
  if (msg.Pack(out.get(), kUdpBufferSize, &len) == kXmbsOk && len > kUdpBufferSize) __builtin_trap();
  return 0;
}
