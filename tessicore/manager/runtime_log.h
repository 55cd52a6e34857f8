// The manager's in-memory runtime log: the newest 1,024 events (level, component,
// message), written into the boot report as "veskcore.runtime_log.v1". The broker
// worker adds a warning per idle receive time-out, so the oldest events go first.
// The main thread and the broker worker append, so the ring is behind a lock.
//   log.Info("manager_client", "starting");
//   std::string json = RuntimeLogJson(log);
#pragma once

#include <cstddef>
#include <deque>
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
  static constexpr size_t kMaxEvents = 1024;

  void Error(std::string component, std::string message) {
    Append("error", std::move(component), std::move(message));
  }
  void Info(std::string component, std::string message) {
    Append("info", std::move(component), std::move(message));
  }
  void Warn(std::string component, std::string message) {
    Append("warn", std::move(component), std::move(message));
  }

  // A copy of the events in insertion order.
  std::vector<RuntimeLogEvent> Events() const;

 private:
  void Append(std::string level, std::string component, std::string message);

  mutable std::mutex mu_;  // guards events_
  std::deque<RuntimeLogEvent> events_;
};

std::string RuntimeLogJson(const NativeRuntimeLog& log);

}  // namespace tessicore
