// Recovery of failed and waiting instances with a fresh design closure from the cloud. The
// cloud re-issues the design and answers with a receipt that must echo the request sent; the
// engine then commits the recovery (invalidated runs, the new closure, an event, the instance
// queued) and writes the state file itself. Callers persist nothing more and ask for the run.
//   auto st = recoverWorkflowDesignForRetry(server, rq.context, identity, instance,
//   request.retry_from_node_id); auto st = recoverWaitingWorkflowDesign(server, rq.context, identity,
//   instance, *request.design_recovery);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/services.h"
#include "workflow/runtimev1/design_recovery.h"
#include "workflow/runtimev1/instance.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kWorkflowDesignRecoveryPath =
    "/api/v1/core/workflow-instances/design-recovery";
inline constexpr std::string_view kErrDesignRecoveryUnavailable = "workflow_design_recovery_unavailable";
inline constexpr std::string_view kErrDesignRecoveryResponseInvalid =
    "workflow_design_recovery_response_invalid";
inline constexpr std::string_view kErrDesignRecoveryRejected = "workflow_design_recovery_rejected";
inline constexpr std::string_view kErrDesignRecoveryResponseMismatch =
    "workflow_design_recovery_response_mismatch";
// At most this much of the cloud's answer is read.
inline constexpr std::uint64_t kMaxDesignRecoveryAnswerBytes = 1048576;

// The cloud's answer: code 0 on success, its message, the receipt.
struct WorkflowDesignRecoveryEnvelope {
  int64_t code = 0;
  std::string msg{};
  workflow::DesignRecoveryReceipt data{};
  static constexpr auto JsonFields() {
    using R = WorkflowDesignRecoveryEnvelope;
    return base::json::Fields(base::json::Field("code", &R::code), base::json::Field("msg", &R::msg),
                              base::json::Field("data", &R::data));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowDesignRecoveryEnvelope);

// The receipt of one answer: one strict JSON envelope ("..._response_invalid"), a refusal as
// the cloud's message unchanged (or "..._rejected"), and a receipt whose request equals the
// request sent ("..._response_mismatch").
[[nodiscard]] base::Result<workflow::DesignRecoveryReceipt> decodeWorkflowDesignRecoveryAnswer(
    int status, std::string_view body, const workflow::DesignRecoveryRequest& sent);

// One exchange with the cloud under ctx. A missing base URL or instance token, and a cloud
// that does not answer: "workflow_design_recovery_unavailable".
[[nodiscard]] base::Result<workflow::DesignRecoveryReceipt> requestWorkflowDesignRecovery(
    const Server& s, const base::Context& ctx, const workflow::DesignRecoveryRequest& request);

// Retry of a failed instance through the cloud: the first node (definition order) whose
// latest run failed, from requested (untrimmed; it must be upstream of the failed node) or
// the automatic anchor, with everything downstream invalidated.
[[nodiscard]] base::Status recoverWorkflowDesignForRetry(Server& s, const base::Context& ctx,
                                                         const WorkflowIdentity& id,
                                                         const workflow::runtimev1::InstanceRecord& instance,
                                                         std::string_view requested_anchor);

// Recovery of an instance waiting on the user at one pending interaction. The same request
// sent again after it was committed succeeds and changes nothing.
[[nodiscard]] base::Status recoverWaitingWorkflowDesign(Server& s, const base::Context& ctx,
                                                        const WorkflowIdentity& id,
                                                        const workflow::runtimev1::InstanceRecord& instance,
                                                        const workflow::DesignRecoveryRequest& request);

}  // namespace veskcore::adapter
