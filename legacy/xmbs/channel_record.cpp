/*
 * Looks up channel settings by key and falls back to the caller's default when a key is missing
 * or, for integers, its text is not a number.
 */
#include "legacy/xmbs/channel_record.h"

namespace legacy::xmbs {

std::string GetPortConfigString(const PortSettings& settings, const std::string& key,
                                const std::optional<std::string>& def) {
  auto it = settings.find(key);
  if (it != settings.end()) return it->second;
  return def.value_or("");
}

int32_t GetPortConfigInt(const PortSettings& settings, const std::string& key, int32_t def) {
  auto it = settings.find(key);
  if (it == settings.end() || it->second.empty()) return def;
  const std::string& v = it->second;
  size_t i = 0;
  int64_t sign = 1;
  if (v[0] == '+' || v[0] == '-') {
    sign = v[0] == '-' ? -1 : 1;
    i = 1;
  }
  // Wraps like the 32-bit arithmetic it stands in for; overlong values are not special.
  uint32_t value = 0;
  for (; i < v.size(); ++i) {
    if (v[i] < '0' || v[i] > '9') return def;
    value = value * 10u + static_cast<uint32_t>(v[i] - '0');
  }
  // For "-12", sign is 0xFFFFFFFF and value is 12; the unsigned product 0xFFFFFFF4 casts to -12.
  return static_cast<int32_t>(static_cast<uint32_t>(sign) * value);
}

}  // namespace legacy::xmbs
