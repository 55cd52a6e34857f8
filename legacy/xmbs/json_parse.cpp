#include "legacy/xmbs/json_parse.h"

namespace legacy::xmbs {

bool CheckJsonBrackets(const char* text) {
  if (text == nullptr) return true;
  long square = 0, curly = 0;
  for (const char* p = text; *p != 0; ++p) {
    if (*p == '[') ++square;
    if (*p == ']') --square;
    if (*p == '{') ++curly;
    if (*p == '}') --curly;
  }
  return square == 0 && curly == 0;
}

bool JsonDepthWithin(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

bool ParseJsonDocument(Json::Reader& reader, const std::string& document, Json::Value& value,
                       bool collect_comments) {
  if (!CheckJsonBrackets(document.c_str())) return false;
  if (!JsonDepthWithin(document, kMaxJsonDepth)) return false;
  try {
    return reader.parse(document, value, collect_comments);
  } catch (const std::exception&) {
    return false;  // JsonCpp throws on some limits; the legacy callers expect a flag
  }
}

}  // namespace legacy::xmbs
