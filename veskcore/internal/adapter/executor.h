// The dispatch executor: validates a tool dispatch, offers it to the selected
// application adapter, checks the executor type and routes by tool name (workflows,
// the built-in desktop tools, application tools, else the local skill runtime), with
// failure reports and the runtime audit of Part of the cloud reports. Wired into
// Services::execute_dispatch by NewServer.
//   auto [result, st] = executeDispatchContext(server, rq.context, dispatch);
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/internal/adapter/server.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrExecutorTypeUnsupported = "desktop_executor_type_unsupported";
inline constexpr std::string_view kErrPolicyWorkflowDisabled = "desktop_policy_workflow_disabled";
inline constexpr std::string_view kErrPolicyPythonSkillDisabled = "desktop_policy_python_skill_disabled";
inline constexpr std::string_view kErrWorkflowRuntimeUnavailable = "desktop_workflow_runtime_unavailable";
inline constexpr std::string_view kErrArtifactPromotionUnavailable = "desktop_artifact_promotion_unavailable";
inline constexpr std::string_view kErrArtifactHydrationUnavailable = "desktop_artifact_hydration_unavailable";
inline constexpr std::string_view kErrSkillRuntimeUnavailable = "desktop_skill_runtime_unavailable";

// Executor type trimmed and lower-cased is cloud_skill or vesk_cloud, or the domain code
// contains "cloud".
bool isCloudSkillDispatch(const tool::ToolDispatch& d);

std::pair<tool::ToolResult, base::Status> executeDispatchContext(Server& s, const base::Context& ctx,
                                                                 const tool::ToolDispatch& d);
// The entry of service-worker commands: background runs are submitted, immediate runs
// send their callback when one is due.
std::pair<tool::ToolResult, base::Status> ExecuteRemoteDispatch(const std::shared_ptr<Server>& s,
                                                                const tool::ToolDispatch& d);
std::pair<tool::ToolResult, base::Status> rejectRemoteProtocolDispatch(const std::shared_ptr<Server>& s,
                                                                       const base::Error& validation,
                                                                       const tool::ToolDispatch& d);

}  // namespace veskcore::adapter
