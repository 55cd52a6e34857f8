// Reader and writer invariants on arbitrary input, up to the reader's default depth
// limit: what reads writes, what is written reads back to the same bytes, canonical and
// compact forms agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace j = base::json;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto v = j::Read(in);
  if (j::IsValid(in) != v.has_value() && !(!v && v.error().code() == j::kTooDeep)) std::abort();
  if (!v) return 0;
  auto w = j::Write(*v);
  if (!w) std::abort();
  auto back = j::Read(*w);
  if (!back) std::abort();
  auto w2 = j::Write(*back);
  if (!w2 || *w2 != *w) std::abort();
  auto c1 = j::Canonicalize(in);
  auto compact = j::CompactRaw(in);
  if (!c1 || !compact) std::abort();
  auto c2 = j::Canonicalize(*compact);
  if (!c2 || *c2 != *c1) std::abort();
  auto indented = j::Indent(*compact);
  if (!indented) std::abort();
  auto c3 = j::Canonicalize(*indented);
  if (!c3 || *c3 != *c1) std::abort();
  return 0;
}
