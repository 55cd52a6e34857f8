// The broker front end's topics and messages: "veskshell/<tenant>/<desktop>" with
// presence, capabilities, commands/<run> and results/<run>, the three JSON messages
// the worker publishes, and the check a command's local_run_id must pass before it
// names a results topic. Used by NativeManager's broker worker.
//   BrokerTopics t = MakeBrokerTopics(config, "manager");  // t.commands == ".../commands/manager"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tessicore/manager/native_runtime_config.h"

namespace tessicore {

struct BrokerTopics {
  std::string presence;
  std::string capabilities;
  std::string commands;
  std::string results;
};

struct LocalCommandResult {
  std::string local_run_id;
  std::string task_id;
  std::string dispatch_id;
  std::string status;
  std::string message;
  std::string output;  // JSON text
};

// "veskshell/" + tenant_id + "/" + desktop_instance_code, verbatim.
std::string BrokerBaseTopic(const NativeRuntimeConfig& config);
BrokerTopics MakeBrokerTopics(const NativeRuntimeConfig& config, const std::string& run);

std::string WorkerPresenceJson(const NativeRuntimeConfig& config, const std::string& status,
                               int64_t timestamp_ms);
std::string WorkerCapabilitiesJson(const NativeRuntimeConfig& config, const std::string& inventory_json,
                                   int64_t timestamp_ms);
std::string LocalCommandResultJson(const NativeRuntimeConfig& config, const LocalCommandResult& result);

// A run id goes into a topic: 1 to 128 letters, digits, ".", "_", ":" or "-", so no
// "/", "+" or "#" can change which topic the result is published on.
bool IsValidLocalRunId(std::string_view run_id);

// The system clock in milliseconds since 1970-01-01 UTC.
int64_t UnixMillisNow();

}  // namespace tessicore
