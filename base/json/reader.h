// Reading JSON text into a Value (RapidJSON's SAX reader underneath, kept out of this
// header). Numbers keep their literal text; invalid UTF-8 inside strings becomes U+FFFD;
// a key that repeats keeps its last value at the position of its first appearance.
//   auto v = base::json::Read(body, {.max_bytes = 1 << 20});
//   if (!v) return base::Fail("request_body_invalid", v.error());
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"
#include "base/json/value.h"

namespace base::json {

// Error codes of the reader and the record decoders. Reader failures carry a cause
// "offset N: <reader text>"; decoder failures carry the member path ("nodes[2].config").
inline constexpr std::string_view kSyntaxError = "json_syntax_error";
inline constexpr std::string_view kTrailingValue = "json_trailing_value";
inline constexpr std::string_view kContractTrailingValue = "contract_json_trailing_value";
inline constexpr std::string_view kTooDeep = "json_too_deep";
inline constexpr std::string_view kTooLarge = "json_too_large";
inline constexpr std::string_view kUnknownMember = "json_unknown_member";
inline constexpr std::string_view kTypeMismatch = "json_type_mismatch";
inline constexpr std::string_view kIntegerInvalid = "json_integer_invalid";
inline constexpr std::string_view kNumberInvalid = "json_number_invalid";
inline constexpr std::string_view kTimeInvalid = "json_time_invalid";
inline constexpr std::string_view kMemberRequired = "json_member_required";
// Writer failures.
inline constexpr std::string_view kNumberNotFinite = "json_number_not_finite";
inline constexpr std::string_view kRawInvalid = "json_raw_invalid";

// The default depth limit. Every walker of a Value (writer, canonical form, comparison,
// copy, destruction) recurses once per level, and this depth is walked on a stack far
// smaller than a connection thread's in the tests, so whatever the reader accepts from
// outside can be written back.
inline constexpr size_t kDefaultMaxDepth = 512;

struct ReadOptions {
  // Deepest nesting of arrays and objects accepted (the top value counts as depth 1);
  // 0 means no limit. A caller that raises it walks the value on a stack that holds it.
  size_t max_depth = kDefaultMaxDepth;
  // Largest input accepted, in bytes; 0 means no limit.
  size_t max_bytes = 0;
  // false: exactly one value, only white space may follow (else kTrailingValue).
  // true: the first value is read and whatever follows it is left alone.
  bool first_value_only = false;
  // Strict contract reading: text after the value fails with kContractTrailingValue.
  bool contract = false;
  // Most memory the value may take once built, in bytes (each value its place in its
  // container, each container and long string its block; see the README); 0 means no
  // limit. A document that would take more fails with kTooLarge: its values are weighed
  // before any is built and its long strings as they are made, so refusing it costs no
  // more than the limit. Peers' bodies take PeerValueBytes.
  size_t max_value_bytes = 0;
};

// What the value read from a peer's body of `bytes` bytes may take: six times its bytes
// and 16 MiB more. Ordinary documents take two to four times their bytes once built,
// records of short fields about six, long strings about one, so each of them is read up
// to the largest body a route takes (32 MiB); a document of small values ([{},{},...],
// [0,0,...], many small keys, deep single items) takes fifteen to twenty times and more,
// and is refused before it is built. Handling a request holds the value once and its
// written forms (the answer, a job file, a record), so all of it stays within eight times
// the bytes received and 64 MiB; an answer that copies all of its arguments back holds it
// twice (see README.md).
constexpr size_t PeerValueBytes(size_t bytes) { return bytes * 6 + (size_t{16} << 20); }

// No document's value weighs more than this many bytes a byte of its text: the densest
// take 40 (a lone "0", a value for one byte) and about 34 ("[0]", "[[0]]" and their kin).
inline constexpr size_t kMostValueBytesPerTextByte = 64;

// Weighs the first value of text against a limit without building anything: kTooLarge
// exactly when Read (or ReadFirst) under {.max_depth = max_depth, .max_value_bytes =
// max_value_bytes} fails with it; every other text passes, errors included (a syntax
// error or the depth limit met before the limit), which reading it then reports. Text
// too short to take more than the limit passes without a look.
//   if (auto st = CheckValueLimit(body, PeerValueBytes(body.size())); !st) ...answer 413
[[nodiscard]] Status CheckValueLimit(std::string_view text, size_t max_value_bytes,
                                     size_t max_depth = kDefaultMaxDepth);

// Reads one JSON value from text.
[[nodiscard]] Result<Value> Read(std::string_view text, const ReadOptions& options = {});

// Reads the first value and says how many bytes it took (white space before it included).
struct FirstValue {
  Value value;
  size_t consumed = 0;
};
[[nodiscard]] Result<FirstValue> ReadFirst(std::string_view text, const ReadOptions& options = {});

// True when text is exactly one valid JSON value (surrounding white space allowed).
bool IsValid(std::string_view text);

}  // namespace base::json
