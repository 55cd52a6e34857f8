#include "legacy/workflow/json_rules.h"

#include <cmath>
#include <limits>

#include "legacy/xmbs/json_text.h"

namespace legacy::workflow {

bool IsObjectOrNull(const Json::Value& v) {
  return v.type() == Json::objectValue || v.type() == Json::nullValue;
}

bool IsArrayOrNull(const Json::Value& v) {
  return v.type() == Json::arrayValue || v.type() == Json::nullValue;
}

bool Truthy(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return false;
    case Json::intValue:
      return v.asLargestInt() != 0;
    case Json::uintValue:
      return v.asLargestUInt() != 0;
    case Json::realValue:
      return v.asDouble() != 0.0;  // NaN compares unequal, so it is true
    case Json::stringValue:
      return !v.asString().empty();
    case Json::booleanValue:
      return v.asBool();
    case Json::arrayValue:
    case Json::objectValue:
      return v.size() > 0;
  }
  return false;
}

bool ReadInt32(const Json::Value& v, int32_t& out) {
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min(), kMax = std::numeric_limits<int32_t>::max();
  switch (v.type()) {
    case Json::intValue: {
      const int64_t n = v.asLargestInt();
      out = static_cast<int32_t>(n < kMin ? kMin : n > kMax ? kMax : n);
      return true;
    }
    case Json::uintValue: {
      const uint64_t n = v.asLargestUInt();
      out = static_cast<int32_t>(n > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(n));
      return true;
    }
    case Json::realValue: {
      const double d = std::trunc(v.asDouble());
      out = std::isnan(d) ? 0
            : d < kMin    ? static_cast<int32_t>(kMin)
            : d > kMax    ? static_cast<int32_t>(kMax)
                          : static_cast<int32_t>(d);
      return true;
    }
    case Json::booleanValue:
      out = v.asBool() ? 1 : 0;
      return true;
    default:
      return false;
  }
}

std::string Time64Text(int64_t value) { return std::to_string(value); }

int64_t ReadTime64(const Json::Value& v) {
  if (v.type() == Json::intValue) return v.asLargestInt();
  if (v.type() == Json::uintValue) {
    const uint64_t n = v.asLargestUInt();
    return n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(n);
  }
  if (v.type() != Json::stringValue) return 0;
  const std::string text = v.asString();
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t n = 0;
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (negative ? 1 : 0);
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
    if (n > limit) n = limit;  // saturates instead of wrapping
  }
  if (negative) return n == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n);
  return static_cast<int64_t>(n);
}

std::string GetStringField(const Json::Value& holder, const char* name, const std::string& def) {
  if (!holder.isObject()) return def;
  const Json::Value* m = holder.find(name, name + std::char_traits<char>::length(name));
  if (m == nullptr) return def;
  switch (m->type()) {
    case Json::stringValue:
      return m->asString();
    case Json::booleanValue:
      return m->asBool() ? "true" : "false";
    case Json::intValue:
      return std::to_string(m->asLargestInt());
    case Json::uintValue:
      return std::to_string(m->asLargestUInt());
    default:
      return def;
  }
}

bool GetFlag(const Json::Value& holder, const char* name, bool def) {
  if (!holder.isObject()) return def;
  const Json::Value* m = holder.find(name, name + std::char_traits<char>::length(name));
  if (m == nullptr) return def;
  switch (m->type()) {
    case Json::booleanValue:
      return m->asBool();
    case Json::intValue:
      return m->asLargestInt() != 0;
    case Json::uintValue:
      return m->asLargestUInt() != 0;
    case Json::stringValue: {
      const std::string s = m->asString();
      return s == "1" || s == "true" || s == "yes" || s == "on";
    }
    default:
      return def;
  }
}

Json::Value GetMemberOr(const Json::Value& holder, const char* name, const Json::Value& def) {
  if (holder.isObject()) {
    const Json::Value* m = holder.find(name, name + std::char_traits<char>::length(name));
    if (m != nullptr) return *m;
  }
  return def;
}

bool StringFieldEquals(const Json::Value& holder, const char* name, const std::string& text) {
  if (text.empty() || !holder.isObject()) return false;
  const Json::Value* m = holder.find(name, name + std::char_traits<char>::length(name));
  return m != nullptr && m->isString() && m->asString() == text;
}

std::string JsonToSingleLine(const Json::Value& v) {
  std::string text = xmbs::JsonToCompactText(v);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') out.push_back(c);
  return out;
}

void MergeMissingMembers(Json::Value& target, const Json::Value& source) {
  if (!target.isObject() || !source.isObject()) return;
  for (const std::string& name : source.getMemberNames()) {
    const Json::Value* have = target.find(name.data(), name.data() + name.size());
    if (have == nullptr || have->isNull()) target[name] = source[name];
  }
}

void MergeMembers(Json::Value& target, const Json::Value& source) {
  if (!target.isObject() || !source.isObject()) return;
  for (const std::string& name : source.getMemberNames()) target[name] = source[name];
}

bool IsTerminalStatus(const std::string& status) {
  return status == "success" || status == "failed" || status == "cancelled";
}

std::string NormalizeExecutionNode(const std::string& node) {
  if (node == "vesk_cloud" || node == "cloud") return "vesk_cloud";
  return "localhost";
}

}  // namespace legacy::workflow
