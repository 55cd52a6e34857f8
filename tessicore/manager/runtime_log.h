// The manager's in-memory runtime log: an append-only list of level, component and
// message, written into the boot report as "veskcore.runtime_log.v1". The main
// thread and the broker worker append, so the list is behind a lock.
//   log.Info("manager_client", "starting");
//   std::string json = RuntimeLogJson(log);
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace tessicore {

struct RuntimeLogEvent {
  std::string level;  // "error", "info" or "warn"
  std::string component;
  std::string message;
};

class NativeRuntimeLog {
 public:
  void Error(std::string component, std::string message) { Append("error", std::move(component), std::move(message)); }
  void Info(std::string component, std::string message) { Append("info", std::move(component), std::move(message)); }
  void Warn(std::string component, std::string message) { Append("warn", std::move(component), std::move(message)); }

  // A copy of the events in insertion order.
  std::vector<RuntimeLogEvent> Events() const;

 private:
  void Append(std::string level, std::string component, std::string message);

  mutable std::mutex mu_;  // guards events_
  std::vector<RuntimeLogEvent> events_;
};

std::string RuntimeLogJson(const NativeRuntimeLog& log);

}  // namespace tessicore
