// Unicode text helpers on ICU: trimming by the White_Space property, simple case folding,
// code-point counts, UTF-8 checks and UTF-8/UTF-16 conversion, and the first-non-blank
// rule used to pick the first usable value among fallbacks.
//   base::TrimSpace("\u00a0 abc\n");                  // "abc"
//   base::FirstNonBlank(req.name, cfg.name, "default"); // first whose trim is non-empty
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Removes leading and trailing code points with the Unicode White_Space property.
// Bytes that are not valid UTF-8 are not white space.
std::string TrimSpace(std::string_view s);
// Empty after TrimSpace.
bool IsBlank(std::string_view s);
// True when any of the values is blank: the usual "all required texts present" check.
bool AnyBlank(std::initializer_list<std::string_view> values);

// Simple (one-to-one) Unicode case folding of each code point; invalid bytes are kept.
std::string FoldCase(std::string_view s);
// Equal under simple case folding.
bool EqualFold(std::string_view a, std::string_view b);

// Only A-Z / a-z change; every other byte is kept.
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);

// Code points in s; each byte that is not part of valid UTF-8 counts as one.
std::size_t CodePointCount(std::string_view s);
bool IsValidUTF8(std::string_view s);

inline constexpr std::string_view kUTF8Invalid = "utf8_invalid";
inline constexpr std::string_view kUTF16Invalid = "utf16_invalid";
// Strict: invalid UTF-8 gives kUTF8Invalid.
[[nodiscard]] Result<std::u16string> UTF8ToUTF16(std::string_view s);
// Strict: an unpaired surrogate gives kUTF16Invalid.
[[nodiscard]] Result<std::string> UTF16ToUTF8(std::u16string_view s);

// The first candidate whose trimmed form is not empty, returned unchanged; else "".
std::string FirstNonBlank(std::initializer_list<std::string_view> candidates);
template <class... S>
std::string FirstNonBlank(const S&... candidates) {
  return FirstNonBlank({std::string_view(candidates)...});
}

}  // namespace base
