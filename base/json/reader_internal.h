// The two readers behind Read (not part of the API). ReadDirect builds the value straight
// from the bytes and gives up (nullopt) on anything it is not sure of: any syntax error,
// the depth cap, a number near the limits of a double, a control byte. ReadOnRapidJson
// is the reader on RapidJSON's SAX parser that owns every error text and offset. Where
// ReadDirect gives a value it is the value ReadOnRapidJson gives, source ranges included.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"

namespace base::json::internal {

std::optional<FirstValue> ReadDirect(std::string_view text, size_t max_depth);
Result<FirstValue> ReadOnRapidJson(std::string_view text, const ReadOptions& options, bool first_only);

// Builds values in place, without the moves of the public constructors.
struct ValueAccess {
  static void EmplaceString(Value& v, std::string_view s) {
    v.Destroy();
    v.Emplace<Kind::kString>(v.u_.s, s.data(), s.size());
  }
  static Array& EmplaceArray(Value& v) {
    v.Destroy();
    v.Emplace<Kind::kArray>(v.u_.a);
    return v.u_.a;
  }
  static std::vector<Member>& EmplaceObject(Value& v) {
    v.Destroy();
    v.Emplace<Kind::kObject>(v.u_.o);
    return v.u_.o.members_;
  }
  // A literal read from JSON text, as Number::FromText makes it.
  static void EmplaceNumber(Value& v, Key literal);
  // A name or literal of at most 15 bytes with 16 readable bytes from its start.
  static Key PaddedKey(const char* s, size_t n) { return Key(s, n, Key::Padded{}); }
};

// Each byte of s that is not part of valid UTF-8 becomes U+FFFD.
std::string FixUtf8(const char* s, size_t n);

}  // namespace base::json::internal
