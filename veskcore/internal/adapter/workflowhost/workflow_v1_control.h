// The instance control route: every operator command on a workflow instance (pause,
// resume, cancel, retry, input changes, reconciliation, quality and production changes,
// design recovery, node recovery and node re-execution) through one POST.
//   POST /orvanta/v1/workflow/instances/control {"instance_id":"wfi_1","action":"pause"}
#pragma once

#include <string_view>

#include <memory>

#include "base/clock.h"
#include "base/error.h"
#include "base/http/server.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/services.h"
#include "workflow/runtimev1/service.h"

namespace veskcore::adapter {

class Server;

// Refusals of the control actions.
inline constexpr std::string_view kErrWorkflowInstanceTerminal = "workflow_instance_terminal";
inline constexpr std::string_view kErrWorkflowInstanceNotPaused = "workflow_instance_not_paused";
inline constexpr std::string_view kErrWorkflowInstanceNotFailed = "workflow_instance_not_failed";
inline constexpr std::string_view kErrWorkflowControlActionInvalid = "workflow_control_action_invalid";
inline constexpr std::string_view kErrControlReexecutionCommitPending = "node_reexecution_commit_pending";
inline constexpr std::string_view kErrQualityRetryMustUseGovernedRepair =
    "video_quality_retry_must_use_governed_repair";
inline constexpr std::string_view kErrPackagingRevisionRequiresSucceeded =
    "workflow_packaging_revision_requires_succeeded_instance";
inline constexpr std::string_view kErrPackagingRevisionNotSupported =
    "workflow_packaging_revision_not_supported";
inline constexpr std::string_view kErrInterventionRequiresCheckpoint =
    "workflow_intervention_requires_checkpoint";
inline constexpr std::string_view kErrInterventionInputRequired = "workflow_intervention_input_required";
inline constexpr std::string_view kErrInterventionNodeNotFound = "workflow_intervention_node_not_found";
inline constexpr std::string_view kErrChangeRequestTerminalCheckpointRequired =
    "video_change_request_terminal_checkpoint_required";
inline constexpr std::string_view kErrQualityRepairRequiresFailed =
    "video_quality_repair_requires_failed_instance";
inline constexpr std::string_view kErrQualityRepairConfirmationRequired =
    "video_quality_repair_confirmation_required";
inline constexpr std::string_view kErrQualityConfirmationRequiresFailed =
    "video_quality_confirmation_requires_failed_instance";
inline constexpr std::string_view kErrQualityAcceptanceRequiresFailed =
    "video_quality_acceptance_requires_failed_instance";
inline constexpr std::string_view kErrWaitingDesignRecoveryRequestInvalid =
    "workflow_waiting_design_recovery_request_invalid";

// What the control route needs of the workflow host (WorkflowV1Host): its service, the
// per-instance control lock, the state-file write and the background runs.
class WorkflowV1ControlHost {
 public:
  virtual ~WorkflowV1ControlHost() = default;
  virtual const Config& cfg() const = 0;
  virtual const base::Clock& clock() const = 0;
  virtual workflow::runtimev1::Service& service() = 0;
  // Held from the instance read to the answer's read (lock order: this lock first).
  [[nodiscard]] virtual std::shared_ptr<void> lockWorkflowV1Control(std::string_view enterprise_code,
                                                                    std::string_view instance_id) = 0;
  [[nodiscard]] virtual base::Status persistWorkflowV1() = 0;
  virtual void runWorkflowV1Async(const workflow::runtimev1::Identity& id, std::string_view instance_id) = 0;
  // Called inside the engine's status change: it may take the host's run lock only.
  virtual void stopWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) = 0;
  virtual bool cancelWorkflowV1Run(std::string_view enterprise_code, std::string_view instance_id) = 0;

 protected:
  WorkflowV1ControlHost() = default;
  WorkflowV1ControlHost(const WorkflowV1ControlHost&) = default;
  WorkflowV1ControlHost& operator=(const WorkflowV1ControlHost&) = default;
};

// POST "/orvanta/v1/workflow/instances/control". Each action is checked against the
// instance as read first; one that fails part-way, or whose state-file write fails, leaves
// the instance, its node runs and its events as they were (a pause or cancel, which has
// already reached the run, excepted; design recoveries are put back by the engine).
void handleWorkflowV1InstanceControl(Server& s, WorkflowV1ControlHost& host, const WorkflowIdentity& id,
                                     base::http::Request& rq, base::http::Response& rs);

}  // namespace veskcore::adapter
