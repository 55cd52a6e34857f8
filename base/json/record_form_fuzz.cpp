// The check that a stored text is exactly its record's form, over arbitrary bytes: it
// takes only a text that decodes and encodes back to itself, every such text unless it
// holds a field of a kind the check leaves to the decoder (the list), and each field it
// hands out is the text of a value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/record_stream.h"
#include "base/json/value.h"

namespace {

namespace j = base::json;

struct Inner {
  std::string code;
  int64_t n = 0;
  static constexpr auto JsonFields() {
    return j::Fields(j::Field("code", &Inner::code), j::Field("n", &Inner::n, j::kOmitEmpty));
  }
};

// One field of each kind the check knows, with and without kOmitEmpty, and one it does not.
struct Rec {
  std::string name;
  std::string note;
  int64_t count = 0;
  uint32_t small = 0;
  bool flag = false;
  std::optional<j::Object> result;
  j::Object meta;
  j::Value data;
  Inner inner;
  std::optional<std::string> label;
  std::vector<int> list;
  static constexpr auto JsonFields() {
    using R = Rec;
    return j::Fields(j::Field("name", &R::name), j::Field("note", &R::note, j::kOmitEmpty),
                     j::Field("count", &R::count), j::Field("small", &R::small, j::kOmitEmpty),
                     j::Field("flag", &R::flag, j::kOmitEmpty), j::Field("result", &R::result, j::kOmitEmpty),
                     j::Field("meta", &R::meta), j::Field("data", &R::data), j::Field("inner", &R::inner),
                     j::Field("label", &R::label), j::Field("list", &R::list, j::kOmitEmpty));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto fields = j::RecordFormFields<Rec>(text);
  auto decoded = j::Decode<Rec>(text);
  std::optional<std::string> again;
  if (decoded) {
    if (auto bytes = j::Encode(*decoded)) again = std::move(*bytes);
  }
  const bool own = again && *again == text;
  if (fields && !own) std::abort();
  if (own && decoded->list.empty() && !fields) std::abort();
  if (!fields) return 0;
  // A field's text lies within the text and reads as a value of its own.
  for (std::string_view f : *fields) {
    if (f.empty()) continue;
    if (f.data() < text.data() || f.data() + f.size() > text.data() + text.size()) std::abort();
    if (!j::IsValid(f)) std::abort();
  }
  return 0;
}
