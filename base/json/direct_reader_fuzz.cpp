// The direct reader against the RapidJSON reader on arbitrary input: wherever the direct
// reader gives a value, the RapidJSON reader gives the same one, to the byte, and takes
// the same bytes; under a value limit both pass or refuse the same text, and weighing it
// alone (CheckValueLimit) refuses exactly what they refuse as too large. The first input
// byte picks the depth limit and the value limit.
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
  // 0 (none) for a quarter of the inputs, else from 40 bytes (one value) up.
  const size_t max_value_bytes = (data[0] >> 2) % 4 == 0 ? 0 : size_t{40} << ((data[0] >> 4) % 12);
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto reference =
      j::internal::ReadOnRapidJson(in, {.max_depth = max_depth, .max_value_bytes = max_value_bytes}, true);
  if (max_value_bytes != 0) {
    const bool too_large = !reference && reference.error().code() == j::kTooLarge;
    if (j::CheckValueLimit(in, max_value_bytes, max_depth).has_value() == too_large) std::abort();
  }
  auto direct = j::internal::ReadDirect(in, max_depth, max_value_bytes);
  if (!direct) return 0;
  if (!reference || reference->consumed != direct->consumed) std::abort();
  if (!j::internal::Difference(direct->value, reference->value).empty()) std::abort();
  return 0;
}
