// Any bytes as the code of a compressed message.
#include <cstddef>
#include <cstdint>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  XMBS_CTpdu m;
  m.msgId = kMsgIdCompressed;
  m.SetBytes(kCompressedKey, data, static_cast<uint32_t>(size));
  // A failed Decompress must leave the message as it was built: still under the compressed id and
  // holding just the one pair set above.
  if (m.Decompress() != kXmbsOk && (m.msgId != kMsgIdCompressed || m.PairCount() != 1)) __builtin_trap();
  (void)m.Compress();
  return 0;
}
