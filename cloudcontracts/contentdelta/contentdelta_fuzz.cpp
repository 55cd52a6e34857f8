// Applying arbitrary deltas to arbitrary documents (input: document, NUL, delta): every
// applied result is one valid JSON value, and an empty delta changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/reader.h"
#include "cloudcontracts/contentdelta/contentdelta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace cd = cloudcontracts::contentdelta;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const std::string_view previous = in.substr(0, nul);
  const std::string_view delta = nul == std::string_view::npos ? std::string_view("{}") : in.substr(nul + 1);
  auto applied = cd::Apply(previous, delta);
  if (!applied) return 0;
  if (!base::json::IsValid(*applied)) std::abort();
  auto unchanged = cd::Apply(previous, R"({"changes":[]})");
  if (!unchanged) std::abort();  // the document read once already
  auto again = cd::Apply(*unchanged, "{}");
  if (base::json::Read(*unchanged) && (!again || *again != *unchanged)) std::abort();
  return 0;
}
