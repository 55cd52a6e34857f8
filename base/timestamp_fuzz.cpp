// RFC 3339 reading of arbitrary text: whatever parses writes, and what is written
// parses back to the same instant and offset and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = base::ParseRFC3339(in);
  if (!t) return 0;
  auto nano = t->FormatRFC3339Nano();
  if (!nano) std::abort();  // a parsed time has a four-digit year
  auto back = base::ParseRFC3339(*nano);
  if (!back || !(*back == *t)) std::abort();
  auto again = back->FormatRFC3339Nano();
  if (!again || *again != *nano) std::abort();
  auto whole = t->FormatRFC3339();
  if (!whole || !base::ParseRFC3339(*whole)) std::abort();
  auto utc = t->UTC();
  if (!utc.SameInstant(*t)) std::abort();
  if (t->Sub(utc).count() != 0) std::abort();
  return 0;
}
