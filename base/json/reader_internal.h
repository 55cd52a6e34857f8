// The two readers behind Read (not part of the API). ReadDirect builds the value straight
// from the bytes and gives up (nullopt) on anything it is not sure of: any syntax error,
// the depth cap, a number near the limits of a double, a control byte. ReadOnRapidJson
// is the reader on RapidJSON's SAX parser that owns every error text and offset. Where
// ReadDirect gives a value it is the value ReadOnRapidJson gives, source ranges included.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/reader.h"

namespace base::json::internal {

// max_value_bytes as ReadOptions has it: text whose value weighs more is declined by the
// first pass, before anything is built.
std::optional<FirstValue> ReadDirect(std::string_view text, size_t max_depth, size_t max_value_bytes = 0);
Result<FirstValue> ReadOnRapidJson(std::string_view text, const ReadOptions& options, bool first_only);

// The direct reader's first pass alone: what the places, containers and name indexes of
// the first value weigh (the charges below, strings and literals aside) and how many
// values it holds. Nothing when the pass declines: text it is not sure reads, the depth
// cap, a weight past max_value_bytes. For text that does not read it is no less than what
// reading weighs before the error, so it bounds that too.
struct StructureWeight {
  size_t places = 0;
  size_t values = 0;
};
std::optional<StructureWeight> WeighStructure(std::string_view text, size_t max_depth,
                                              size_t max_value_bytes);

// What each reader charges against ReadOptions::max_value_bytes, so that both refuse the
// same documents: every value its place (a Value in an array or at the top, a Member in an
// object), every container the first pass's count of it and, once it holds something,
// its block's overhead; an object of kIndexFrom members or more the index that finds its
// repeated names; a string, name or number literal too long to be kept in place its own
// block. A document's total is the same in whatever order it is added up.
inline constexpr size_t kItemCharge = sizeof(Value);
inline constexpr size_t kMemberCharge = sizeof(Member);
inline constexpr size_t kContainerCharge = sizeof(uint32_t);
inline constexpr size_t kBlockCharge = 16;
// Objects from this many members on find repeated names through an index.
inline constexpr size_t kIndexFrom = 16;
constexpr size_t IndexCharge(size_t members) {
  return members < kIndexFrom ? 0 : sizeof(uint32_t) * std::bit_ceil(members * 2);
}
// Strings and names of up to 15 bytes live inside their value (std::string's and Key's
// room); a longer one takes a block of its size and NUL, rounded up by the allocator.
constexpr size_t TextCharge(size_t bytes) { return bytes <= 15 ? 0 : bytes + 1 + kBlockCharge; }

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
