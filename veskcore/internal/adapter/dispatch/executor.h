// The dispatch executor: validates a tool dispatch, offers it to the selected
// application adapter, checks the executor type and routes by tool name (workflows,
// the built-in desktop tools, application tools, else the local skill runtime), with
// failure reports and the runtime audit of the cloud reports. NewServer installs it as
// the server's dispatch executor (NewDispatchExecutor).
//   DispatchOutcome out = executeDispatchContext(server, rq.context, dispatch);
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "veskcore/internal/adapter/core/dispatch_outcome.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrExecutorTypeUnsupported = "desktop_executor_type_unsupported";
inline constexpr std::string_view kErrPolicyWorkflowDisabled = "desktop_policy_workflow_disabled";
inline constexpr std::string_view kErrPolicyPythonSkillDisabled = "desktop_policy_python_skill_disabled";

// Executor type trimmed and lower-cased is cloud_skill or vesk_cloud, or the domain code
// contains "cloud".
bool isCloudSkillDispatch(const tool::ToolDispatch& d);

DispatchOutcome executeDispatchContext(Server& s, const base::Context& ctx, const tool::ToolDispatch& d);
// The same for a dispatch the caller gives up its arguments of: a tool that answers with
// all of them (desktop.echo) takes them over instead of copying them, unless the run is
// audited to the cloud, whose report carries them beside the result. Every other member
// of d is left as it was.
DispatchOutcome executeDispatchTakingArguments(Server& s, const base::Context& ctx, tool::ToolDispatch& d);
// The executor of the server s (which must outlive it), for Services::execute_dispatch.
std::shared_ptr<DispatchExecutor> NewDispatchExecutor(Server& s);
// The entry of service-worker commands: background runs are submitted, immediate runs
// send their callback when one is due.
DispatchOutcome ExecuteRemoteDispatch(const std::shared_ptr<Server>& s, const tool::ToolDispatch& d);
// As above, but an immediate run's skill is ended when stop is cancelled, so a stopped
// task does not wait for it.
DispatchOutcome ExecuteRemoteDispatch(const std::shared_ptr<Server>& s, const base::Context& stop,
                                      const tool::ToolDispatch& d);
DispatchOutcome rejectRemoteProtocolDispatch(const std::shared_ptr<Server>& s, const base::Error& validation,
                                             const tool::ToolDispatch& d);

}  // namespace veskcore::adapter
