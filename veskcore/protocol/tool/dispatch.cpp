#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::tool {

base::Status Validate(const ToolDispatch& d) {
  if (base::TrimSpace(d.protocol_version) != kDispatchProtocol) return base::Fail(std::string(kProtocolUnsupported));
  if (base::IsBlank(d.task_id)) return base::Fail(std::string(kTaskIDRequired));
  if (base::IsBlank(d.domain_code) || base::IsBlank(d.task_code) || base::IsBlank(d.tool_name)) {
    return base::Fail(std::string(kIdentityRequired));
  }
  if (base::IsBlank(d.executor_type)) return base::Fail(std::string(kExecutorTypeRequired));
  if (!d.arguments) return base::Fail(std::string(kArgumentsRequired));
  if (!base::IsBlank(d.result_callback.protocol_version) &&
      base::TrimSpace(d.result_callback.protocol_version) != kResultProtocol) {
    return base::Fail(std::string(kResultCallbackProtocolUnsupported));
  }
  if (d.requires_confirmation && !d.confirmed) return base::Fail(std::string(kConfirmationRequired));
  return base::Ok();
}

std::string DispatchID(const ToolDispatch& d) { return base::FirstNonBlank(d.idempotency_key, d.task_id + ".dispatch"); }

std::string InvocationID(const ToolDispatch& d) { return base::FirstNonBlank(d.idempotency_key, d.task_id + ".invoke"); }

}  // namespace veskcore::tool
