// The direct reader against the RapidJSON reader on arbitrary input: wherever the direct
// reader gives a value, the RapidJSON reader gives the same one, to the byte, and takes
// the same bytes. The first input byte picks the depth limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader_internal.h"
#include "base/json/value_difference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace j = base::json;
  if (size == 0) return 0;
  const size_t max_depth = data[0] % 4 == 0 ? 3 : j::kDefaultMaxDepth;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto direct = j::internal::ReadDirect(in, max_depth);
  if (!direct) return 0;
  auto reference = j::internal::ReadOnRapidJson(in, {.max_depth = max_depth}, true);
  if (!reference || reference->consumed != direct->consumed) std::abort();
  if (!j::internal::Difference(direct->value, reference->value).empty()) std::abort();
  return 0;
}
