// Any bytes through the nested set reader.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "legacy/xmbs/key_value.h"
#include "legacy/xmbs/result_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace legacy::xmbs;
  XMBS_CTkvset set;
  uint32_t consumed = 0;
  if (set.Unpack(data, static_cast<uint32_t>(size), &consumed) == kXmbsOk) {
    // A successful read may not claim more bytes than it was given; the trap turns such a result
    // into a crash that the fuzzer records.
    if (consumed > size) __builtin_trap();
    std::vector<uint8_t> out(consumed + 64);
    uint32_t n = 0;
    (void)set.Pack(out.data(), static_cast<uint32_t>(out.size()), &n);
    // Puts whatever pairs were read through the deep copy and then both destructors.
    XMBS_CTkvset copy(set);
  }
  return 0;
}
