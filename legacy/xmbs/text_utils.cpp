#include "legacy/xmbs/text_utils.h"

#include <cstring>

#include "legacy/platform/wide_text.h"

namespace legacy::xmbs {
namespace {
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
}  // namespace

void TrimSpaceInPlace(char* text) {
  if (text == nullptr) return;
  size_t lead = 0;
  while (text[lead] != 0 && IsSpace(text[lead])) ++lead;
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

}  // namespace legacy::xmbs
