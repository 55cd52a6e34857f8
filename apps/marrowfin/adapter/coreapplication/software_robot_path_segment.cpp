#include "apps/marrowfin/adapter/coreapplication/software_robot_path_segment.h"

#include <cstddef>

namespace apps::marrowfin::adapter::coreapplication {
namespace {

bool isSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool isNameChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Length of the well-formed UTF-8 sequence at text[i], or 1 for a byte that starts none.
size_t codePointLength(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  size_t n = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  if (i + n > text.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    const auto c = static_cast<unsigned char>(text[i + k]);
    if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return 1;
  }
  return n;
}

// Trims Unicode white space too: a full-width space around a pasted id is not part of it.
std::string_view trimSpace(std::string_view s) {
  auto spaceAt = [&](size_t i) -> size_t {  // length of a white-space code point at i, else 0
    const auto c = static_cast<unsigned char>(s[i]);
    if (isSpace(c)) return 1;
    if (c == 0xC2 && i + 1 < s.size() &&
        (static_cast<unsigned char>(s[i + 1]) == 0x85 || static_cast<unsigned char>(s[i + 1]) == 0xA0))
      return 2;
    if (c == 0xE3 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return 3;
    if (c == 0xE2 && i + 2 < s.size()) {
      const auto b1 = static_cast<unsigned char>(s[i + 1]), b2 = static_cast<unsigned char>(s[i + 2]);
      if (b1 == 0x80 && (b2 <= 0x8A || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
      if (b1 == 0x81 && b2 == 0x9F) return 3;
    }
    if (c == 0xE1 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x9A &&
        static_cast<unsigned char>(s[i + 2]) == 0x80)
      return 3;
    return 0;
  };
  size_t b = 0;
  while (b < s.size()) {
    const size_t n = spaceAt(b);
    if (!n) break;
    b += n;
  }
  s.remove_prefix(b);
  // The end: one walk forward, since a code point can only be read from its start.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    const size_t n = spaceAt(i);
    const size_t step = n ? n : codePointLength(s, i);
    if (!n) end = i + step;
    i += step;
  }
  return s.substr(0, end);
}

}  // namespace

std::string sanitizePathSegment(std::string_view text) {
  const std::string_view trimmed = trimSpace(text);
  if (trimmed.empty()) return "unbound";
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    const auto c = static_cast<unsigned char>(trimmed[i]);
    if (isNameChar(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('_');
    i += codePointLength(trimmed, i);
  }
  if (out == "." || out == "..") out.assign(out.size(), '_');
  return out;
}

}  // namespace apps::marrowfin::adapter::coreapplication
