#include "legacy/mqtt/command_values.h"

namespace legacy::mqtt::cmd {

int32_t NumberOrDecimal(const Json::Value& v) {
  if (v.isIntegral() && !v.isBool()) return v.isInt() ? v.asInt() : 0;
  if (!v.isString()) return 0;
  const std::string text = v.asString();
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t n = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + (text[i] - '0');
    if (n > INT32_MAX) break;  // beyond the range: the text is no 32-bit number
  }
  if (n > INT32_MAX) return 0;
  return static_cast<int32_t>(negative ? -n : n);
}

int32_t MemberNumberOrDecimal(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name)) return 0;
  return NumberOrDecimal(object[name]);
}

int32_t IntegerOf(const Json::Value& v) {
  if (v.isBool() || !v.isIntegral()) return 0;
  return v.isInt64() ? static_cast<int32_t>(v.asInt64()) : static_cast<int32_t>(v.asUInt64());
}

std::string MemberText(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name) || !object[name].isString()) return "";
  return object[name].asString();
}

}  // namespace legacy::mqtt::cmd
