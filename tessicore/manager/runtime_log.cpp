#include "tessicore/manager/runtime_log.h"

#include "tessicore/json/json_text.h"

namespace tessicore {

void NativeRuntimeLog::Append(std::string level, std::string component, std::string message) {
  std::lock_guard lock(mu_);
  if (events_.size() == kMaxEvents) events_.pop_front();
  events_.push_back(RuntimeLogEvent{std::move(level), std::move(component), std::move(message)});
}

std::vector<RuntimeLogEvent> NativeRuntimeLog::Events() const {
  std::lock_guard lock(mu_);
  return std::vector<RuntimeLogEvent>(events_.begin(), events_.end());
}

std::string RuntimeLogJson(const NativeRuntimeLog& log) {
  std::string out = R"({"schema":"veskcore.runtime_log.v1","events":[)";
  bool first_event = true;
  for (const RuntimeLogEvent& event : log.Events()) {
    if (!first_event) out.push_back(',');
    first_event = false;
    out += "{";
    bool first = true;
    json::WriteJsonStringMember(out, "level", event.level, first);
    json::WriteJsonStringMember(out, "component", event.component, first);
    json::WriteJsonStringMember(out, "message", event.message, first);
    out += "}";
  }
  out += "]}";
  return out;
}

}  // namespace tessicore
