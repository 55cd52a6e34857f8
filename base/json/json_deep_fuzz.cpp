// Deep values in every writer: each input byte opens one level (object or array, with or
// without siblings before and after), up to the reader's default depth, so that the
// fuzzer walks shapes at the limit that plain JSON inputs rarely reach.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/reader.h"
#include "base/json/text_form.h"
#include "base/json/writer.h"

namespace {

std::string Leaf(uint8_t b) {
  switch (b % 6) {
    case 0:
      return "null";
    case 1:
      return "0e" + std::to_string(b * 7);  // zero with a large exponent
    case 2:
      return "\"<&>\xe2\x80\xa8\"";
    case 3:
      return std::to_string(b) + ".50";
    case 4:
      return "{}";
    default:
      return "[]";
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace j = base::json;
  if (size == 0) return 0;
  // A leaf may be an empty container itself, one level below the innermost one.
  const size_t levels = size < j::kDefaultMaxDepth - 1 ? size : j::kDefaultMaxDepth - 1;
  std::string open, close;
  for (size_t i = 0; i < levels; ++i) {
    const uint8_t b = data[i];
    const bool object = b & 1;
    const std::string before = b & 2 ? Leaf(b >> 2) : "";
    const std::string after = b & 4 ? Leaf(b >> 3) : "";
    if (object) {
      open += "{";
      if (!before.empty()) open += "\"z" + std::to_string(b) + "\":" + before + ",";
      open += "\"k" + std::to_string(b >> 4) + "\":";
      close = (after.empty() ? "" : ",\"a\":" + after) + "}" + close;
    } else {
      open += "[";
      if (!before.empty()) open += before + ",";
      close = (after.empty() ? "" : "," + after) + "]" + close;
    }
  }
  const std::string text = open + (levels < size ? Leaf(data[levels]) : "1") + close;

  auto v = j::Read(text);
  if (!v) std::abort();  // within the default depth every such text reads
  auto w = j::Write(*v);
  if (!w) std::abort();
  auto back = j::Read(*w);
  if (!back || !(*back == *v)) std::abort();
  auto w2 = j::Write(*back);
  if (!w2 || *w2 != *w) std::abort();
  auto as_is = j::WriteAsIs(*v);
  if (!as_is || !j::IsValid(*as_is)) std::abort();
  auto canonical = j::WriteCanonical(*v);
  auto canonical_text = j::Canonicalize(text);
  if (!canonical || !canonical_text) std::abort();
  auto recanon = j::Canonicalize(*canonical_text);
  if (!recanon || *recanon != *canonical_text) std::abort();
  // The indented form grows with the square of the depth; one input in 16 takes it.
  if ((data[0] & 15) == 0) {
    auto indented = j::WriteIndented(*v);
    if (!indented) std::abort();
    auto compact = j::CompactRaw(*indented);
    if (!compact || *compact != *w) std::abort();
  }
  if (j::DefaultText(*v).empty()) std::abort();
  j::Value copy = *v;
  if (!(copy == *v)) std::abort();
  return 0;
}
