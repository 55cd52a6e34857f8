/*
 * Trims, converts and masks text. MaskJsonSecrets works in one pass without a parser: StringEnd
 * finds each quoted string, a colon after it makes it a member name, and KindOfName decides how
 * its value is shown. Text that needs no masking is copied byte for byte, and nothing is kept
 * between calls.
 */
#include "legacy/xmbs/text_utils.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "legacy/platform/wide_text.h"

namespace legacy::xmbs {
namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

enum class SecretKind { kNone, kPassword, kOther };

// Parts match anywhere in the lowercased name. The password test comes first, so "session_pass" is
// hidden whole, while "session_id" is kOther and may keep its last four characters.
SecretKind KindOfName(std::string_view raw_name) {
  std::string name(raw_name);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.find("pwd") != std::string::npos || name.find("pass") != std::string::npos)
    return SecretKind::kPassword;
  static const char* kParts[] = {"token",      "session",        "secret", "sid",
                                 "access_key", "encryption_key", "aes_key"};
  for (const char* p : kParts)
    if (name.find(p) != std::string::npos) return SecretKind::kOther;
  return SecretKind::kNone;
}

// End of the string token whose opening quote is at open: the index after its closing
// quote, or npos when the text ends first.
size_t StringEnd(std::string_view text, size_t open) {
  for (size_t i = open + 1; i < text.size(); ++i) {
    // The character after a backslash is skipped, so in "a\"b" the quote at index 3 does not end
    // the string and the result is 6.
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return std::string_view::npos;
}

size_t SkipSpace(std::string_view text, size_t i) {
  while (i < text.size() && IsSpace(text[i])) ++i;
  return i;
}
}  // namespace

void TrimSpaceInPlace(char* text) {
  if (text == nullptr) return;
  size_t lead = 0;
  while (text[lead] != 0 && IsSpace(text[lead])) ++lead;
  // The ranges overlap, hence memmove; the + 1 carries the NUL along. A text of spaces alone
  // shrinks to that NUL, and the loop below does nothing.
  if (lead > 0) std::memmove(text, text + lead, std::strlen(text + lead) + 1);
  for (size_t n = std::strlen(text); n > 0 && IsSpace(text[n - 1]); --n) text[n - 1] = 0;
}

std::string WideToUtf8(const char16_t* text) {
  if (text == nullptr) return "(null)";
  std::string out;
  const size_t size = platform::Utf16ToUtf8(text, &out);
  if (size <= 1) return "";
  return out;
}

std::string MaskSecret(std::string_view secret) {
  if (secret.empty()) return "";
  if (secret.size() <= 8) return "***";
  return "***" + std::string(secret.substr(secret.size() - 4));
}

std::string MaskJsonSecrets(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  size_t i = 0;
  while (i < json.size()) {
    if (json[i] != '"') {
      out.push_back(json[i++]);
      continue;
    }
    const size_t name_end = StringEnd(json, i);
    if (name_end == std::string_view::npos) {
      out.append(json.substr(i));
      break;
    }
    out.append(json.substr(i, name_end - i));
    const std::string_view name = json.substr(i + 1, name_end - i - 2);
    i = name_end;
    size_t colon = SkipSpace(json, i);
    if (colon >= json.size() || json[colon] != ':') continue;  // a value, not a member name
    size_t value = SkipSpace(json, colon + 1);
    const SecretKind kind = KindOfName(name);
    // i stays just past the name, so the main loop scans a nested object or array and masks its
    // members in turn.
    if (kind == SecretKind::kNone || value >= json.size()) continue;
    // The shell's commands take a password given as a number too (a PIN).
    if (kind == SecretKind::kPassword &&
        (json[value] == '-' || std::isdigit(static_cast<unsigned char>(json[value])))) {
      // Stops at the first character no JSON number uses; min turns npos into the end of the text.
      // The mask is quoted, so "pwd":1234 becomes "pwd":"***".
      const size_t end = std::min(json.find_first_not_of("0123456789+-.eE", value + 1), json.size());
      out.append(json.substr(i, value - i));
      out += "\"***\"";
      i = end;
      continue;
    }
    if (json[value] != '"') continue;
    out.append(json.substr(i, value - i));
    const size_t value_end = StringEnd(json, value);
    // Both quotes are left out: in "sid":"123456789" value is 6 and value_end is 17, so 9
    // characters reach MaskSecret and ***6789 is shown.
    const std::string_view secret = value_end == std::string_view::npos
                                        ? json.substr(value + 1)
                                        : json.substr(value + 1, value_end - value - 2);
    out += '"';
    out += kind == SecretKind::kPassword ? std::string("***") : MaskSecret(secret);
    if (value_end == std::string_view::npos) break;
    out += '"';
    i = value_end;
  }
  return out;
}

}  // namespace legacy::xmbs
