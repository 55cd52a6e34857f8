// Record decoding of arbitrary JSON: strict and lenient decoders agree, whatever
// decodes encodes, and the encoded bytes decode back to the same record and bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/timestamp.h"

namespace {

namespace j = base::json;

struct Inner {
  std::string name;
  int64_t count = 0;
  std::optional<bool> flag;
  bool operator==(const Inner&) const = default;
  static constexpr auto JsonFields() {
    return j::Fields(j::Field("name", &Inner::name, j::kOmitEmpty), j::Field("count", &Inner::count),
                     j::Field("flag", &Inner::flag, j::kOmitEmpty));
  }
};

struct Rec {
  std::string str;
  int64_t i64 = 0;
  int32_t i32 = 0;
  uint64_t u64 = 0;
  // Integer fields of several widths bring different limits within reach of the input: 256 fits
  // i32 but not u8.
  uint8_t u8 = 0;
  bool b = false;
  double d = 0;
  base::Timestamp at;
  std::optional<std::string> opt;
  std::vector<std::string> list;
  std::map<std::string, int64_t> counts;
  std::optional<j::Object> obj;
  j::RawJson raw;
  j::Value any;
  std::vector<Inner> inners;
  std::optional<Inner> inner;
  // The braces zero both elements; without them a default-initialized Rec would hold indeterminate
  // values here.
  std::array<int64_t, 2> pair{};

  static constexpr auto JsonFields() {
    using R = Rec;
    // The optionals opt and obj differ in kOmitEmpty, so the round trip meets both settings for
    // that kind of field.
    return j::Fields(j::Field("str", &R::str), j::Field("i64", &R::i64), j::Field("i32", &R::i32),
                     j::Field("u64", &R::u64), j::Field("u8", &R::u8), j::Field("b", &R::b),
                     j::Field("d", &R::d), j::Field("at", &R::at), j::Field("opt", &R::opt, j::kOmitEmpty),
                     j::Field("list", &R::list), j::Field("counts", &R::counts, j::kOmitEmpty),
                     j::Field("obj", &R::obj), j::Field("raw", &R::raw), j::Field("any", &R::any),
                     j::Field("inners", &R::inners), j::Field("inner", &R::inner, j::kOmitEmpty),
                     j::Field("pair", &R::pair));
  }
};

}  // namespace

// An abort is how a broken property reaches the fuzzer as a crash. Input that does not decode is
// ordinary and returns 0.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto strict = j::Decode<Rec>(in, {.members = j::Members::kStrict});
  auto lenient = j::Decode<Rec>(in);
  // Only this direction is checked: input that the lenient decoder takes and the strict one
  // refuses is no failure.
  if (strict && !lenient) std::abort();  // strict accepts a subset
  if (!lenient) return 0;
  auto bytes = j::Encode(*lenient);
  if (!bytes) {
    // Only a time outside what the record form can write may fail to encode.
    if (bytes.error().code() != j::kTimeInvalid) std::abort();
    return 0;
  }
  // Checked before decoding again, so that malformed output is told apart from valid JSON the
  // decoder refuses.
  if (!j::IsValid(*bytes)) std::abort();
  // Strict here even though the record came from the lenient decoder: what Encode writes must pass
  // the narrower check.
  auto again = j::Decode<Rec>(*bytes, {.members = j::Members::kStrict});
  if (!again) std::abort();
  auto bytes2 = j::Encode(*again);
  // The reference is the first encoding, not the input, which may have spaces between tokens that
  // the writer does not reproduce. Records are compared only through their bytes.
  if (!bytes2 || *bytes2 != *bytes) std::abort();
  return 0;
}
