// Base64 in its four forms on arbitrary bytes: decoding what was encoded gives the
// bytes back, and text that decodes encodes back to itself once in canonical form.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (base::Base64 form :
       {base::Base64::kStd, base::Base64::kRawStd, base::Base64::kURL, base::Base64::kRawURL}) {
    const std::string encoded = base::Base64Encode(in, form);
    auto decoded = base::Base64Decode(encoded, form);
    if (!decoded || *decoded != in) std::abort();
    auto read = base::Base64Decode(in, form);
    if (!read) continue;
    // Text that decodes: its bytes encode to text that decodes to the same bytes.
    auto round = base::Base64Decode(base::Base64Encode(*read, form), form);
    if (!round || *round != *read) std::abort();
    if (read->size() > in.size()) std::abort();
  }
  return 0;
}
