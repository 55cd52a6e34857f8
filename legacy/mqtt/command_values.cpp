#include "legacy/mqtt/command_values.h"

#include <cstdint>
#include <string>

namespace legacy::mqtt::cmd {

namespace {

// jsoncpp calls 3.0 and 1e2 integral too; the cloud's numbers count only when written
// as integers.
bool IsJsonInteger(const Json::Value& v) { return v.type() == Json::intValue || v.type() == Json::uintValue; }

}  // namespace

int32_t NumberOrDecimal(const Json::Value& v) {
  if (IsJsonInteger(v)) return v.isInt() ? v.asInt() : 0;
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
  // Beyond the signed 32-bit range cutting would send another number: none instead.
  if (v.isBool() || !v.isInt()) return 0;
  return v.asInt();
}

std::string MemberText(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object.isMember(name) || !object[name].isString()) return "";
  return object[name].asString();
}

std::string TextOrInteger(const Json::Value& v) {
  if (v.isString()) return v.asString();
  if (v.type() == Json::intValue) return std::to_string(v.asLargestInt());
  if (v.type() == Json::uintValue) return std::to_string(v.asLargestUInt());
  return "";
}

const char* LeadingDecimal(const char* text, int32_t* out) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (*p < '0' || *p > '9') return nullptr;
  int64_t n = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    n = n * 10 + (*p - '0');
    if (n > int64_t{INT32_MAX} + 1) return nullptr;
  }
  if (negative) n = -n;
  if (n > INT32_MAX || n < INT32_MIN) return nullptr;
  *out = static_cast<int32_t>(n);
  return p;
}

}  // namespace legacy::mqtt::cmd
