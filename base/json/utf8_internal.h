// UTF-8 sequence checks and \u escape digits shared by the readers and the writer (not
// part of the API).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::json::internal {

// Length of the valid UTF-8 sequence starting at s[i] (1..4), or 0 when the byte at i
// does not start one (the Unicode well-formed byte sequences: no overlongs, no
// surrogates, nothing above U+10FFFF). Precondition: s[i] >= 0x80.
inline size_t Utf8SeqLen(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const size_t n = s.size();
  const uint8_t c = b(i);
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (i + 2 >= n) return 0;
    const uint8_t c1 = b(i + 1), c2 = b(i + 2);
    const uint8_t lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return (c1 >= lo && c1 <= hi && (c2 & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (i + 3 >= n) return 0;
    const uint8_t c1 = b(i + 1), c2 = b(i + 2), c3 = b(i + 3);
    const uint8_t lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return (c1 >= lo && c1 <= hi && (c2 & 0xC0) == 0x80 && (c3 & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// The value of the four hex digits at s (a \u escape's), or -1 when fewer than four
// remain before end or one is not a hex digit.
inline int HexDigits4(const char* s, const char* end) {
  if (end - s < 4) return -1;
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = s[k];
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= c - '0';
    else if (c >= 'a' && c <= 'f')
      v |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      v |= c - 'A' + 10;
    else
      return -1;
  }
  return v;
}

}  // namespace base::json::internal
