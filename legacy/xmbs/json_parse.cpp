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

bool ParseJsonDocument(Json::Reader& reader, const std::string& document, Json::Value& value, bool collect_comments) {
  if (!CheckJsonBrackets(document.c_str())) return false;
  try {
    return reader.parse(document, value, collect_comments);
  } catch (const std::exception&) {
    return false;  // JsonCpp throws on some limits; the legacy callers expect a flag
  }
}

}  // namespace legacy::xmbs
