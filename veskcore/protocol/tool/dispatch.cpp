/*
 * Checks a dispatch rule by rule, returning at the first failure, and derives its identifiers from
 * the idempotency key or the task id.
 */
#include "veskcore/protocol/tool/dispatch.h"

namespace veskcore::tool {

base::Status Validate(const ToolDispatch& d) {
  if (base::TrimSpace(d.protocol_version) != kDispatchProtocol) return base::Fail(kProtocolUnsupported);
  if (base::IsBlank(d.task_id)) return base::Fail(kTaskIDRequired);
  if (base::IsBlank(d.domain_code) || base::IsBlank(d.task_code) || base::IsBlank(d.tool_name)) {
    return base::Fail(kIdentityRequired);
  }
  if (base::IsBlank(d.executor_type)) return base::Fail(kExecutorTypeRequired);
  if (!d.arguments) return base::Fail(kArgumentsRequired);
  // A blank callback version skips this check; only a non-blank one must match.
  if (!base::IsBlank(d.result_callback.protocol_version) &&
      base::TrimSpace(d.result_callback.protocol_version) != kResultProtocol) {
    return base::Fail(kResultCallbackProtocolUnsupported);
  }
  // Tested last, so a malformed dispatch reports its own error rather than a missing confirmation.
  if (d.requires_confirmation && !d.confirmed) return base::Fail(kConfirmationRequired);
  return base::Ok();
}

std::string DispatchID(const ToolDispatch& d) {
  // With a blank key, task "T1" gives "T1.dispatch"; with a non-blank key, InvocationID returns
  // the same string as this.
  return base::FirstNonBlank(d.idempotency_key, d.task_id + ".dispatch");
}

std::string InvocationID(const ToolDispatch& d) {
  return base::FirstNonBlank(d.idempotency_key, d.task_id + ".invoke");
}

}  // namespace veskcore::tool
