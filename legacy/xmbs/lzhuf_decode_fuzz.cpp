// Any bytes through the LZHUF decoder into a small output buffer, and any bytes
// round-tripped through the encoder.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "legacy/xmbs/lzhuf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  std::vector<uint8_t> out(4096);
  (void)LzhufDecode(data, static_cast<uint32_t>(size), out.data(), static_cast<uint32_t>(out.size()));
  if (size <= 8192) {
    std::vector<uint8_t> code(size * 2 + 64);
    uint32_t n =
        LzhufEncode(data, static_cast<uint32_t>(size), code.data(), static_cast<uint32_t>(code.size()));
    if (4ull + n > code.size()) __builtin_trap();
    std::vector<uint8_t> back(size + 1);
    uint32_t m = LzhufDecode(code.data(), 4 + n, back.data(), static_cast<uint32_t>(back.size()));
    if (m != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) __builtin_trap();
  }
  return 0;
}
