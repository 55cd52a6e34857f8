// The pure decisions of the cloud message routing, apart from the session that runs it:
// the forwarding kind of a device command and the degraded assistant task result.
//   if (ResolveForwardType(root, root["transcommand"]) == "ae") ... forward to the manager
#pragma once

#include <json/value.h>

#include <string>

namespace legacy::mqtt {

// The root's text "forward_type"; else, for an object transcommand, its text
// "forward_type", else "ae" when it has "se" or "actions" or its "cmd_type" is
// "ae_action_batch"; else empty.
std::string ResolveForwardType(const Json::Value& root, const Json::Value& transcommand);

// An object with a non-empty text "workflow_id", an array "tasks", and none of
// "result", "data", "execution_result" as an object.
bool IsDegradedTaskResult(const Json::Value& answer);

}  // namespace legacy::mqtt
