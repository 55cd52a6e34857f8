// Any bytes through the frame reader, and what it accepts through the writer again.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "legacy/xmbs/pdu.h"
#include "legacy/xmbs/result_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  XMBS_CTpdu m;
  uint32_t consumed = 0;
  if (m.Unpack(data, static_cast<uint32_t>(size), &consumed) == kXmbsOk) {
    std::vector<uint8_t> out(size + 64);
    uint32_t len = 0;
    if (m.Pack(out.data(), static_cast<uint32_t>(out.size()), &len) == kXmbsOk) {
      XMBS_CTpdu again;
      uint32_t c2 = 0;
      if (again.Unpack(out.data(), len, &c2) != kXmbsOk || c2 != len) __builtin_trap();
    }
    XMBS_CTpdu copy(m);
  }
  return 0;
}
