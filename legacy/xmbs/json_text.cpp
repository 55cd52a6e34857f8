#include "legacy/xmbs/json_text.h"

#include <json/writer.h>
#include <rapidjson/document.h>

#include <cstdio>

namespace legacy::xmbs {

std::string JsonToCompactText(const Json::Value& value) {
  // The deprecated fast writer is the one whose output the peers compare against.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  Json::FastWriter writer;
  return writer.write(value);
#pragma GCC diagnostic pop
}

void BuildReplyEnvelope(const std::string& request_id, const std::string& trace_id,
                        const std::string& lifecycle, const std::string& behavior, int32_t code,
                        const std::string& message, const Json::Value& payload, Json::Value& out) {
  Json::Value env(Json::objectValue);
  env["request_id"] = request_id;
  env["trace_id"] = trace_id.empty() ? request_id : trace_id;
  env["lifecycle"] = lifecycle;
  env["behavior"] = behavior;
  env["code"] = code;
  env["message"] = message;
  env["payload"] = payload.isNull() ? Json::Value(Json::objectValue) : payload;
  out = std::move(env);
}

std::string GetJsonMemberAsText(const rapidjson::Value& object, const char* name, const std::string& def) {
  if (!object.IsObject() || name == nullptr) return def;
  auto it = object.FindMember(name);
  if (it == object.MemberEnd()) return def;
  const rapidjson::Value& v = it->value;
  if (v.IsString()) return std::string(v.GetString(), v.GetStringLength());
  if (v.IsInt()) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", v.GetInt());
    return buf;
  }
  return def;
}

std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string TrimCopy(const std::string& text) {
  const char* ws = " \t\r\n";
  size_t b = text.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(ws) - b + 1);
}

std::string TrimWhitespace(std::string text) {
  const char* ws = " \t\r\n";
  text.erase(0, std::min(text.find_first_not_of(ws), text.size()));
  size_t e = text.find_last_not_of(ws);
  text.erase(e == std::string::npos ? 0 : e + 1);
  return text;
}

}  // namespace legacy::xmbs
