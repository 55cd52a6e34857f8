// The TCP framing state machine over any byte stream cut into any reads: the first
// byte of each step is the read size, the bytes after it the data.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "legacy/xmbs/frame_cutter.h"
#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"
#include "legacy/xmbs/tcp_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  XMBS_FrameCutter cutter(kTcpBufferSize);
  auto sink = [](const uint8_t* frame, uint32_t length) {
    XMBS_CTpdu m;
    uint32_t consumed = 0;
    if (m.Unpack(frame, length, &consumed) != kXmbsOk) return false;
    if (consumed > length) __builtin_trap();
    if (m.msgId == kMsgIdCompressed) (void)m.Decompress();
    return true;
  };
  size_t at = 0;
  while (at < size) {
    size_t step = static_cast<size_t>(data[at++]) * 64 + 1;
    step = std::min({step, size - at, static_cast<size_t>(cutter.FreeSize())});
    std::memcpy(cutter.FreeSpace(), data + at, step);
    cutter.Commit(static_cast<uint32_t>(step));
    at += step;
    cutter.Cut(sink);
    if (cutter.Fill() > kTcpBufferSize) __builtin_trap();
  }
  return 0;
}
