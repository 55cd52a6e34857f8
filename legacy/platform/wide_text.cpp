/*
 * Converts UTF-16 to UTF-8 one code point at a time, joining surrogate pairs, and stops at the
 * first unpaired surrogate with the caller's string untouched.
 */
#include "legacy/platform/wide_text.h"

#include <cstdint>

namespace legacy::platform {

size_t Utf16ToUtf8(const char16_t* text, std::string* out) {
  if (text == nullptr) return 0;
  std::string result;
  for (size_t i = 0; text[i] != 0; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      // Never reads past the terminator: a high surrogate at the very end sees the NUL here, which
      // is no low surrogate, and is refused.
      uint32_t low = text[i + 1];
      if (low < 0xDC00 || low > 0xDFFF) return 0;
      // For example D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return 0;
    }
    if (cp < 0x80) {
      result += static_cast<char>(cp);
    } else if (cp < 0x800) {
      result += static_cast<char>(0xC0 | (cp >> 6));
      result += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      result += static_cast<char>(0xE0 | (cp >> 12));
      result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      result += static_cast<char>(0xF0 | (cp >> 18));
      result += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      result += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      result += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  if (out != nullptr) *out = std::move(result);
  // After the move the length must come from *out. Empty text returns 1, which keeps it distinct
  // from a failure.
  return (out != nullptr ? out->size() : result.size()) + 1;
}

}  // namespace legacy::platform
