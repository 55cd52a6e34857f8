#include "tessicore/manager/native_options.h"

#include <cctype>
#include <cstdlib>
#include <limits>

namespace tessicore {

std::string GetOptionValue(int argc, const char* const* argv, std::string_view option, std::string fallback) {
  const std::string prefix = std::string(option) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(prefix)) return std::string(arg.substr(prefix.size()));
  }
  return fallback;
}

uint32_t ParseUnsigned32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  uint64_t magnitude = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + static_cast<uint64_t>(text[i] - '0');
    if (magnitude > std::numeric_limits<uint32_t>::max()) {
      overflow = true;
      magnitude = std::numeric_limits<uint32_t>::max();
    }
  }
  if (overflow) return std::numeric_limits<uint32_t>::max();
  const auto value = static_cast<uint32_t>(magnitude);
  return negative ? static_cast<uint32_t>(0u - value) : value;
}

uint16_t GetPortOption(int argc, const char* const* argv, std::string_view option, uint16_t fallback) {
  const std::string value = GetOptionValue(argc, argv, option, "");
  if (value.empty()) return fallback;
  const uint32_t parsed = ParseUnsigned32(value);
  return parsed <= 65535 ? static_cast<uint16_t>(parsed) : fallback;
}

bool HasFlag(int argc, const char* const* argv, std::string_view option) {
  for (int i = 1; i < argc; ++i) {
    if (option == argv[i]) return true;
  }
  return false;
}

NativeRuntimeConfig ParseNativeOptions(int argc, const char* const* argv) {
  NativeRuntimeConfig c;
  c.tenant_id = GetOptionValue(argc, argv, "--tenant", "local-tenant");
  c.desktop_instance_code = GetOptionValue(argc, argv, "--desktop", "local-desktop");
  c.client_id = GetOptionValue(argc, argv, "--client", "veskcore-native");
  c.runtime_instance_id = GetOptionValue(argc, argv, "--runtime", "veskcore-native-runtime");
  c.root_dir = GetOptionValue(argc, argv, "--root", ".");
  c.data_dir = GetOptionValue(argc, argv, "--data", c.root_dir + "/data");
  c.log_dir = GetOptionValue(argc, argv, "--log", c.root_dir + "/log");
  c.skill_dir = GetOptionValue(argc, argv, "--skills", c.root_dir + "/skills");
  c.http_listen = HasFlag(argc, argv, "--http-listen");
  c.http_host = GetOptionValue(argc, argv, "--http-host", "127.0.0.1");
  c.http_port = GetPortOption(argc, argv, "--http-port", 0);
  c.mqtt_connect = HasFlag(argc, argv, "--mqtt-connect");
  c.mqtt_run = GetOptionValue(argc, argv, "--mqtt-run", "manager");
  c.mqtt_host = GetOptionValue(argc, argv, "--mqtt-host", "127.0.0.1");
  c.mqtt_port = GetPortOption(argc, argv, "--mqtt-port", 1883);
  c.mqtt_client_id = c.client_id;
  c.mqtt_username = GetOptionValue(argc, argv, "--mqtt-user", "");
  c.mqtt_password = GetOptionValue(argc, argv, "--mqtt-password", "");
  // The command line is visible in the process list; the environment is not.
  if (const char* secret = std::getenv(kMqttPasswordVariable); secret && *secret) c.mqtt_password = secret;
  c.mqtt_keepalive_seconds = GetPortOption(argc, argv, "--mqtt-keepalive", 30);
  c.mqtt_clean_session = !HasFlag(argc, argv, "--mqtt-persistent");
  c.socket_listen = HasFlag(argc, argv, "--socket-listen");
  c.socket_host = GetOptionValue(argc, argv, "--socket-host", "127.0.0.1");
  c.socket_port = GetPortOption(argc, argv, "--socket-port", 0);
  c.desktop_fixture = GetOptionValue(argc, argv, "--desktop-fixture", "");
  c.desktop_control = GetOptionValue(argc, argv, "--desktop-control", "");
  return c;
}

}  // namespace tessicore
