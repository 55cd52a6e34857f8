// The native core's configuration record, filled from the command line
// (native_options.h) and owned by the manager, with its path normalisation and its
// JSON form "veskcore.runtime_config.v1". The directories are carried and reported only.
//   NativeRuntimeConfig config = ParseNativeOptions(argc, argv);
//   NormalizeRuntimePaths(config);  // "C:\\x\\" -> "C:/x"
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace tessicore {

struct NativeRuntimeConfig {
  std::string tenant_id;
  std::string desktop_instance_code;
  std::string client_id;
  std::string runtime_instance_id;
  std::string root_dir = ".";
  std::string data_dir = "./data";
  std::string log_dir = "./log";
  std::string skill_dir = "./skills";
  bool http_listen = false;
  std::string http_host = "127.0.0.1";
  uint16_t http_port = 0;
  int32_t http_backlog = 16;
  bool mqtt_connect = false;
  std::string mqtt_host = "127.0.0.1";
  uint16_t mqtt_port = 1883;
  uint32_t mqtt_io_timeout_ms = 3000;
  std::string mqtt_client_id;
  // Broker credentials go only into the CONNECT packet, never into any JSON output.
  std::string mqtt_username;
  std::string mqtt_password;
  std::string mqtt_will_topic;
  std::string mqtt_will_message;
  uint16_t mqtt_keepalive_seconds = 30;
  bool mqtt_clean_session = true;
  bool mqtt_will = false;
  std::string mqtt_run = "manager";
  bool socket_listen = false;
  std::string socket_host = "127.0.0.1";
  uint16_t socket_port = 0;
  int32_t socket_backlog = 16;
  // The desktop stand-in: a fixture desktop file and the Unix socket that drives it.
  // Without a fixture the UI Automation bridge is unavailable.
  std::string desktop_fixture;
  std::string desktop_control;
};

// Backslashes become "/", trailing separators go (a lone "/" stays), empty becomes ".".
// Inner repeated separators stay; nothing is resolved against the file system.
std::string NormalizePath(std::string path);

// NormalizePath on root, data, log and skill directory, in that order.
void NormalizeRuntimePaths(NativeRuntimeConfig& config);

// Schema, identity, "paths" and "values" (the extra values in ascending key order).
std::string RuntimeConfigJson(const NativeRuntimeConfig& config,
                              const std::map<std::string, std::string>& values);

}  // namespace tessicore
