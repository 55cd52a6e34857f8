// The governed quality repair of a video production instance: one issue of a failed
// quality gate is selected deterministically, compiled into a sealed repair plan by the
// video contracts (earlier repairs of the same problem count as attempts), checked to
// re-run every gate it must, and applied: the runs from the plan's anchors are superseded,
// the issue and plan go into the instance input and the instance is queued again.
//   auto applied = tryAutomaticQualityRepair(svc, clock, id, instance_id);
//   if (applied && *applied) runs.Request(id, instance_id);   // the repaired run
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/service.h"
#include "workflow/video/video_production_manifest.h"
#include "workflow/video/video_quality_issue.h"
#include "workflow/video/video_repair_plan.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrQualityRepairV3ContextRequired =
    "video_quality_repair_v3_context_required";
inline constexpr std::string_view kErrQualityRepairIssueHashRequired =
    "video_quality_repair_issue_hash_required";
inline constexpr std::string_view kErrQualityRepairTrustedIssueNotFound =
    "video_quality_repair_trusted_issue_not_found";
inline constexpr std::string_view kErrQualityRepairIssueAmbiguous = "video_quality_repair_issue_ambiguous";
inline constexpr std::string_view kErrQualityRepairSourceDispatchRequired =
    "video_quality_repair_source_dispatch_receipt_required";
inline constexpr std::string_view kErrQualityRepairPolicyNotPinned = "video_quality_repair_policy_not_pinned";
inline constexpr std::string_view kErrQualityRepairSourceGateOutside =
    "video_quality_repair_source_gate_outside_recheck_closure";
inline constexpr std::string_view kErrQualityRepairGateOutside =
    "video_quality_repair_gate_outside_recheck_closure";

// Compile failures the automatic repair turns into an escalation event.
inline constexpr std::string_view kErrRepairAttemptLimitExceeded = "video_repair_attempt_limit_exceeded";
inline constexpr std::string_view kErrRepairTreatmentExpansion =
    "video_repair_treatment_expansion_requires_human";

// Event types.
inline constexpr std::string_view kEventQualityRepairIssueSelected = "quality.repair_issue_selected";
inline constexpr std::string_view kEventQualityRepairEscalated = "quality.repair_escalated";
inline constexpr std::string_view kEventQualityRepairConfirmationRequired =
    "quality.repair_confirmation_required";
inline constexpr std::string_view kEventQualityRepairApplied = "quality.repair_applied";
inline constexpr std::string_view kEventQualityRepairFailed = "quality.repair_failed";
inline constexpr std::string_view kEventQualityRepairRecoveryFailed = "quality.repair_recovery_failed";

inline constexpr std::string_view kQualityRepairInputKey = "_quality_repair";
inline constexpr std::string_view kQualityRepairContextInputKey = "_quality_repair_context";
inline constexpr std::string_view kTriggerAutomatic = "automatic";
inline constexpr std::string_view kTriggerManual = "manual";

// What a compile takes of the control request.
struct QualityRepairSelection {
  std::string quality_issue_hash;
  std::vector<std::string> repair_capabilities;
  std::vector<std::string> repair_change_actions;
};

struct TrustedQualityIssue {
  workflow::VideoQualityIssue issue;
  workflow::runtimev1::NodeRun source_run;
};

struct CompiledQualityRepair {
  workflow::VideoRepairPlan plan;
  workflow::VideoQualityIssue issue;
};

// "sha256:" + hex SHA-256 of the compact JSON of {change_actions, failed_gate, issue_code,
// policy_code, repair_nodes}, the two lists sorted and null when empty.
std::string coreQualityRepairLineageKey(const workflow::VideoQualityIssue& issue);
// Every event of the instance in sequence order, in pages of 500; the first max of them
// when max is given.
[[nodiscard]] base::Result<std::vector<workflow::runtimev1::Event>> coreWorkflowEventsAll(
    const workflow::runtimev1::Identity& id, const workflow::runtimev1::Service& svc,
    std::string_view instance_id, std::size_t max = SIZE_MAX);
// The one issue with this content hash among the failed gate outputs, and its node's latest run.
[[nodiscard]] base::Result<TrustedQualityIssue> trustedCoreQualityIssue(
    const workflow::runtimev1::InstanceRecord& inst, const std::vector<workflow::runtimev1::NodeRun>& runs,
    std::string_view issue_hash);
// "sha256:" + hex SHA-256 of the compact JSON of a value (numbers written as floating point).
[[nodiscard]] base::Result<std::string> coreCompactJSONHash(const base::json::Value& value);

[[nodiscard]] base::Result<CompiledQualityRepair> compileCoreQualityRepair(
    const workflow::runtimev1::Service& svc, const base::Clock& clock,
    const workflow::runtimev1::Identity& id, const workflow::runtimev1::InstanceRecord& inst,
    const QualityRepairSelection& selection);
[[nodiscard]] base::Status applyCoreQualityRepairPlan(
    workflow::runtimev1::Service& svc, const base::Clock& clock, const workflow::runtimev1::Identity& id,
    const workflow::runtimev1::InstanceRecord& inst, const workflow::VideoRepairPlan& plan,
    const workflow::VideoQualityIssue& issue,
    const std::optional<workflow::ProductionApprovalEvidence>& confirmation, std::string_view trigger);
// True only when a plan was applied and the instance queued; outcomes that only record an
// event are false with no error.
[[nodiscard]] base::Result<bool> tryAutomaticQualityRepair(workflow::runtimev1::Service& svc,
                                                           const base::Clock& clock,
                                                           const workflow::runtimev1::Identity& id,
                                                           std::string_view instance_id);

}  // namespace veskcore::adapter
