#include "veskcore/internal/adapter/core/success_result.h"

#include <string>

namespace veskcore::adapter {

tool::ToolResult successResult(const tool::ToolDispatch& d, std::optional<base::json::Object> result,
                               const base::Clock& clock) {
  tool::ToolResult r;
  r.protocol_version = std::string(tool::kResultProtocol);
  r.status = "success";
  r.tenant_id = d.tenant_id;
  r.user_id = d.user_id;
  r.enterprise_code = d.enterprise_code;
  r.application_code = d.application_code;
  r.app_code = d.app_code;
  r.source_app = d.source_app;
  r.instance_code = d.instance_code;
  r.system_instance = d.system_instance;
  r.system_code = d.system_code;
  r.capability_package_code = d.capability_package_code;
  r.permission_action = d.permission_action;
  r.domain_code = d.domain_code;
  r.task_id = d.task_id;
  r.task_code = d.task_code;
  r.tool_name = d.tool_name;
  r.dispatch_id = tool::DispatchID(d);
  r.invocation_id = tool::InvocationID(d);
  r.result = std::move(result);
  // Whole seconds: the fraction is dropped, not rounded.
  base::Timestamp now = clock.Now().UTC();
  auto text = base::Timestamp::FromUnix(now.UnixSeconds()).FormatRFC3339();
  if (text) r.completed_at = std::move(*text);
  return r;
}

tool::ToolResult failedResult(const tool::ToolDispatch& d, std::string_view error_code,
                              std::string_view error_message) {
  tool::ToolResult r = successResult(d, std::nullopt);
  r.status = "failed";
  r.error_code = std::string(error_code);
  r.error_message = std::string(error_message);
  return r;
}

}  // namespace veskcore::adapter
