// The base tool result of a dispatch: every tool result the adapter writes starts here,
// and callers then set status, error_code, error_message and job_id.
//   tool::ToolResult r = successResult(dispatch, base::json::Object{{"echo", "hi"}});
//   r.status = "failed"; r.error_code = "desktop_dispatch_failed";
#pragma once

#include <optional>
#include <string_view>

#include "base/clock.h"
#include "base/json/value.h"
#include "veskcore/protocol/tool/dispatch.h"
#include "veskcore/protocol/tool/result.h"

namespace veskcore::adapter {

// Protocol "orvanta.ai_task_tool_result.v1", status "success", the dispatch's identity
// fields copied unchanged, dispatch and invocation ids derived from it, the given result
// object (absent stays absent) and completed_at = now (UTC, whole seconds).
tool::ToolResult successResult(const tool::ToolDispatch& d, std::optional<base::json::Object> result,
                               const base::Clock& clock = base::RealClock());

// The base result with status "failed" and the given error code and message.
tool::ToolResult failedResult(const tool::ToolDispatch& d, std::string_view error_code,
                              std::string_view error_message);

}  // namespace veskcore::adapter
