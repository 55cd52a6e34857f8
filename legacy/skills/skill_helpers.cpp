#include "legacy/skills/skill_helpers.h"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/trace_log.h"

namespace legacy::skills {

int64_t SteadyClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string SanitizeIdentifier(const std::string& text) {
  if (text.empty()) return "default";
  std::string out = text;
  for (char& c : out) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_';
    if (!keep) c = '_';
  }
  return out;
}

std::string WorkspaceName(const std::string& identifier) {
  std::string name = SanitizeIdentifier(identifier);
  if (name == "." || name == "..") name = "_" + name;
  return name;
}

std::string WorkspaceDirFor(const std::string& identifier) {
  return "./workspace/" + WorkspaceName(identifier);
}

bool EnsureDirectories(const std::string& path) {
  if (path.empty()) return false;
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return false;
  return std::filesystem::is_directory(path, ec);
}

std::string SerializeJsonSingleLine(const Json::Value& value) {
  std::string text = xmbs::JsonToCompactText(value);
  std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  return text;
}

void MaskKnownSecretsInJson(Json::Value& value) {
  if (value.isString()) {
    std::string text = value.asString();
    if (xmbs::MaskKnownSecrets(&text)) value = text;
  } else if (value.isArray() || value.isObject()) {
    for (Json::Value& item : value) MaskKnownSecretsInJson(item);
  }
}

}  // namespace legacy::skills
