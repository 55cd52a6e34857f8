#include "base/text.h"

#include <unicode/uchar.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace base {
namespace {

// Decodes the code point at i; an invalid sequence yields -1 and advances one byte, so
// every stray byte stands for itself.
UChar32 Next(std::string_view s, size_t& i) {
  if (static_cast<unsigned char>(s[i]) < 0x80) return static_cast<unsigned char>(s[i++]);
  const size_t start = i;
  UChar32 c;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t idx = static_cast<int32_t>(i);
  U8_NEXT(p, idx, static_cast<int32_t>(s.size()), c);
  if (c < 0) {
    i = start + 1;
    return -1;
  }
  i = static_cast<size_t>(idx);
  return c;
}

bool IsWhite(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');  // the ASCII White_Space set
  return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE);
}

void AppendUTF8(std::string& out, UChar32 c) {
  uint8_t buf[4];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, c);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  // An ASCII byte is a whole character wherever it stands, so a text that starts and ends
  // with one that is not white is already trimmed; most are, and need no decoding.
  if (!s.empty()) {
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    if (first < 0x80 && last < 0x80 && !IsWhite(first) && !IsWhite(last)) return std::string(s);
  }
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsWhite(Next(s, next))) break;
    begin = next;
  }
  // Walk forward once more to find where the trailing white run starts; scanning
  // forward keeps the decoding of invalid bytes identical to the leading side.
  size_t end = begin, i = begin;
  while (i < s.size()) {
    const UChar32 c = Next(s, i);
    if (!IsWhite(c)) end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!IsWhite(Next(s, i))) return false;
  }
  return true;
}

bool AnyBlank(std::initializer_list<std::string_view> values) {
  for (auto v : values) {
    if (IsBlank(v)) return true;
  }
  return false;
}

std::string FoldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    const UChar32 c = Next(s, i);
    if (c < 0) {
      out.push_back(s[start]);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else {
      AppendUTF8(out, u_foldCase(c, U_FOLD_CASE_DEFAULT));
    }
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const size_t si = i, sj = j;
    const UChar32 ca = Next(a, i), cb = Next(b, j);
    if (ca < 0 || cb < 0) {
      if (ca != cb || a[si] != b[sj]) return false;
      continue;
    }
    if (ca != cb && u_foldCase(ca, U_FOLD_CASE_DEFAULT) != u_foldCase(cb, U_FOLD_CASE_DEFAULT)) return false;
  }
  return i == a.size() && j == b.size();
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::size_t CodePointCount(std::string_view s) {
  std::size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) Next(s, i);
  return n;
}

bool IsValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Most text is ASCII: a plain byte needs no decoding.
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (Next(s, i) < 0) return false;
  }
  return true;
}

Result<std::u16string> UTF8ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const UChar32 c = Next(s, i);
    if (c < 0) return Fail(std::string(kUTF8Invalid));
    if (c < 0x10000) {
      out.push_back(static_cast<char16_t>(c));
    } else {
      out.push_back(static_cast<char16_t>(U16_LEAD(c)));
      out.push_back(static_cast<char16_t>(U16_TRAIL(c)));
    }
  }
  return out;
}

Result<std::string> UTF16ToUTF8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    UChar32 c = s[i];
    if (U16_IS_LEAD(c)) {
      if (i + 1 >= s.size() || !U16_IS_TRAIL(s[i + 1])) return Fail(std::string(kUTF16Invalid));
      c = U16_GET_SUPPLEMENTARY(c, s[i + 1]);
      ++i;
    } else if (U16_IS_TRAIL(c)) {
      return Fail(std::string(kUTF16Invalid));
    }
    AppendUTF8(out, c);
  }
  return out;
}

std::string FirstNonBlank(std::initializer_list<std::string_view> candidates) {
  for (std::string_view c : candidates) {
    if (!IsBlank(c)) return std::string(c);
  }
  return "";
}

}  // namespace base
