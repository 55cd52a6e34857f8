// The hidden UI Automation bridge skill "software_robot_uia_bridge": twelve operations
// (readiness, list_windows, recording_status/start/drain/stop, capture_window, observe,
// record_invoke, resolve, verify_element_exists, invoke) behind the bridge token and
// the scope checks, answered with exact reply texts from the one shared adapter.
//   RegisterSoftwareRobotUiaBridge(&service, adapter);  // called by CreateWithBuiltins
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tessicore/skills/skill_call_service.h"
#include "tessicore/uia/software_robot_uia_adapter.h"

namespace tessicore {

inline constexpr char kUiaBridgeSkillName[] = "software_robot_uia_bridge";

// Reads the bridge token once and registers the hidden skill around the adapter (a
// null adapter is replaced by an unavailable one). Nothing happens for a null service.
void RegisterSoftwareRobotUiaBridge(SkillCallService* service,
                                    std::shared_ptr<uia::SoftwareRobotUiaAdapter> adapter);

// One bridge call; every failure is a failed result with the code.
SkillResult HandleUiaBridgeOperation(const SkillInvocation& invocation, const std::string& configured_token,
                                     uia::SoftwareRobotUiaAdapter* adapter);

// {"events":[...]} with every member of each event in fixed order.
std::string RecordingEventsJson(const std::vector<uia::RecordedUiaEvent>& events);

// RFC 4648 Base64, standard alphabet, "=" padding, no line breaks.
std::string Base64Encode(const std::vector<uint8_t>& bytes);
// The same, appended to `out` (a capture's pixels go straight into its reply).
void AppendBase64(std::string& out, const std::vector<uint8_t>& bytes);

}  // namespace tessicore
