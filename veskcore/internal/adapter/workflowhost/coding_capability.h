// The coding capability route of the node executor: the coding tools of a workflow node
// bound to the "coding_agent" application run on a coding agent built for the one call
// from the chosen provider's configuration, over the state root under the runtime folder.
//   auto handled = executeCodingCapability(ctx, server, "coding_agent", instance_id, dispatch, provider);
//   if (!handled) ...;   // not a coding tool: the other routes decide
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "application/deployment_profile.h"
#include "base/context.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::codingagent {
class ExecutionSessions;
}  // namespace veskcore::codingagent

namespace veskcore::adapter {

class Server;
class TaskRunner;

inline constexpr std::string_view kCodingApplicationID = "coding_agent";
inline constexpr std::string_view kErrCodingProviderConfigurationInvalid =
    "coding_provider_configuration_invalid";
inline constexpr std::string_view kCodingStateDirectory = "coding-agent";

// One of the eleven coding tool names, compared exactly.
bool isCodingTool(std::string_view tool_name);

// nullopt for a tool that is not a coding tool; otherwise the coding agent's result, or a
// failure of the route itself ("coding_application_mismatch",
// "coding_provider_configuration_invalid", "coding_state_unavailable") in both codes.
// A later planning stage's, a change candidate's, an execution start's and an acceptance's
// "authorization_interaction_id" must name a completed interaction of this workflow
// instance and caller.
// The registry of the coding agent's background runs, whose runs and interrupt requests
// are tasks of runner (Stop cancels and joins them). Built once by the composition root;
// runner must outlive it.
std::shared_ptr<codingagent::ExecutionSessions> newCodingExecutionSessions(TaskRunner& runner);

std::optional<skill::Result> executeCodingCapability(const base::Context& ctx, Server& server,
                                                     std::string_view application_id,
                                                     const std::string& workflow_instance_id,
                                                     const skill::Dispatch& dispatch,
                                                     const application::Provider& provider);

}  // namespace veskcore::adapter
