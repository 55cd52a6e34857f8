// The native core's skill registry and its one way of running a skill. Every front
// end (HTTP, framed socket, broker) turns a request into a SkillInvocation, calls
// Invoke, and writes the SkillResult back in its own format.
//   SkillCallService skills = SkillCallService::CreateWithBuiltins();
//   SkillResult r = skills.Invoke({.skill_name = "desktop.echo", .input = "{}"});
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace tessicore {

namespace uia {
class SoftwareRobotUiaAdapter;
}

// One skill call. `input` is the raw JSON text of the request's input ("{}" when none).
struct SkillInvocation {
  std::string tenant_id;
  std::string task_id;
  std::string dispatch_id;
  std::string invocation_id;
  std::string skill_name;
  std::string input;
};

// What a skill answers. `output` is raw JSON text (normally an object) or empty.
struct SkillResult {
  std::string status;
  std::string message;
  std::string output;

  // True for the status "success" or "ok", exactly.
  bool IsSuccess() const { return status == "success" || status == "ok"; }
};

// Copies of a handler share whatever it holds, so copying a registry never
// duplicates a skill's state.
using SkillHandler = std::function<SkillResult(const SkillInvocation&)>;

// A value type: copies are independent registries. Not changed after start-up,
// so lookups need no lock.
class SkillCallService {
 public:
  // "desktop.echo" (listed) and the UI Automation bridge skill (hidden) around the
  // adapter; without one the bridge answers "software_robot_uia_service_unavailable".
  static SkillCallService CreateWithBuiltins(std::shared_ptr<uia::SoftwareRobotUiaAdapter> adapter = nullptr);

  // Inserts or replaces the handler; leaves the hidden set alone.
  void Register(const std::string& name, SkillHandler handler);
  // Hides the name from the inventory, then registers it.
  void RegisterHidden(const std::string& name, SkillHandler handler);

  // The handler registered under exactly this name.
  std::optional<SkillHandler> FindHandler(const std::string& name) const;

  // Runs the named skill; a missing or unknown name is a failed result, not an error.
  SkillResult Invoke(const SkillInvocation& invocation) const;

  // {"schema":"veskcore.local_capability_inventory.v1","skills":[...]} of the listed names.
  std::string CapabilityInventoryJson() const;

 private:
  std::map<std::string, SkillHandler> handlers_;
  std::map<std::string, bool> hidden_names_;
};

// The failed result every front end answers for a skill error code:
// status "failed", message = code, output {"error_code":code}.
SkillResult FailedSkillResult(const std::string& code);

// The tool result "orvanta.ai_task_tool_result.v1" of one call, members in fixed order.
std::string ToolResultJson(const SkillInvocation& invocation, const SkillResult& result);
// The same text, built around the result's output in its own buffer when the output is
// JSON and has room for the head (see kReplyHeadroom), so a large output is not copied.
std::string ToolResultJson(const SkillInvocation& invocation, SkillResult&& result);

// Room a skill with a large output reserves beyond it: the front ends write the tool
// result's head and their own reply head around the output in place when it fits.
inline constexpr size_t kReplyHeadroom = 1024;

// "desktop.echo": answers {"echo":<input>} with the input text inserted unchanged.
SkillResult HandleEchoSkill(const SkillInvocation& invocation);

}  // namespace tessicore
