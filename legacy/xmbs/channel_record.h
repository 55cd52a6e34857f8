// ChannelRecord: one channel of a channel module (kind, role, pid, text settings), and
// the two settings readers the channel modules use on their copy of the settings.
//   ChannelRecord r;  r.kind = "SOCKET";  r.pid = 39280;  r.settings["socket.bind"] = "127.0.0.1:39280";
//   int hb = GetPortConfigInt(ordered, "socket.hb_interval_ms", 15000);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

namespace legacy::xmbs {

struct ChannelRecord {
  std::string section;
  std::string kind;
  std::string role;
  int32_t pid = 0;
  std::string aux_text;
  int32_t aux_value = 0;
  std::unordered_map<std::string, std::string> settings;
};

using PortSettings = std::map<std::string, std::string>;

// The stored value when present (also an empty one), else def, else "".
std::string GetPortConfigString(const PortSettings& settings, const std::string& key,
                                const std::optional<std::string>& def = std::nullopt);
// An optional sign and decimal digits only; def for a missing key, an empty value or
// any other character. A lone sign reads as 0.
int32_t GetPortConfigInt(const PortSettings& settings, const std::string& key, int32_t def);

}  // namespace legacy::xmbs
