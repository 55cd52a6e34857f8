#include "tessicore/manager/broker_messages.h"

#include <chrono>

#include "tessicore/json/json_text.h"

namespace tessicore {

using json::WriteJsonStringMember;
using json::WriteJsonValueMember;

namespace {

void WriteIdentity(std::string& out, const NativeRuntimeConfig& config, bool& first) {
  WriteJsonStringMember(out, "tenant_id", config.tenant_id, first);
  WriteJsonStringMember(out, "desktop_instance_code", config.desktop_instance_code, first);
  WriteJsonStringMember(out, "client_id", config.client_id, first);
}

void WriteRawMember(std::string& out, std::string_view key, const std::string& value, bool& first) {
  WriteJsonValueMember(out, key, value.empty() ? std::string("{}") : value, first);
}

}  // namespace

std::string BrokerBaseTopic(const NativeRuntimeConfig& config) {
  return "veskshell/" + config.tenant_id + "/" + config.desktop_instance_code;
}

BrokerTopics MakeBrokerTopics(const NativeRuntimeConfig& config, const std::string& run) {
  const std::string base = BrokerBaseTopic(config);
  return BrokerTopics{base + "/presence", base + "/capabilities", base + "/commands/" + run,
                      base + "/results/" + run};
}

std::string WorkerPresenceJson(const NativeRuntimeConfig& config, const std::string& status,
                               int64_t timestamp_ms) {
  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.worker_presence.v1", first);
  WriteIdentity(out, config, first);
  WriteJsonStringMember(out, "status", status, first);
  out += ",\"timestamp_ms\":" + std::to_string(timestamp_ms) + "}";
  return out;
}

std::string WorkerCapabilitiesJson(const NativeRuntimeConfig& config, const std::string& inventory_json,
                                   int64_t timestamp_ms) {
  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.worker_capabilities.v1", first);
  WriteIdentity(out, config, first);
  WriteRawMember(out, "inventory", inventory_json, first);
  out += ",\"timestamp_ms\":" + std::to_string(timestamp_ms) + "}";
  return out;
}

std::string LocalCommandResultJson(const NativeRuntimeConfig& config, const LocalCommandResult& result) {
  std::string out = "{";
  bool first = true;
  WriteJsonStringMember(out, "schema", "veskcore.local_command_result.v1", first);
  WriteIdentity(out, config, first);
  WriteJsonStringMember(out, "local_run_id", result.local_run_id, first);
  WriteJsonStringMember(out, "task_id", result.task_id, first);
  WriteJsonStringMember(out, "dispatch_id", result.dispatch_id, first);
  WriteJsonStringMember(out, "status", result.status, first);
  WriteJsonStringMember(out, "message", result.message, first);
  WriteRawMember(out, "output", result.output, first);
  out += "}";
  return out;
}

bool IsValidLocalRunId(std::string_view run_id) {
  if (run_id.empty() || run_id.size() > 128) return false;
  for (const char c : run_id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

int64_t UnixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace tessicore
