// The parent production of a video run: its stage plan (the units of work of each phase,
// harness or deterministic) and its sealed state: the phase it is in, moving only along
// the phase table and out of a phase only once its required stages are committed, and
// the runtime state of every stage. Every operation is a pure function of its arguments
// that returns a new sealed state or an error.
//   auto s1 = workflow::NewVideoProductionParentState(run, inst, wf, 1, wf_hash, policy_hash, pkg, plan,
//   now); auto s2 = workflow::AdvanceVideoProductionParentPhase(*s1, plan, "input_governance", now);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_governance_runtime_binding.h"

namespace workflow {

inline constexpr std::string_view kVideoProductionParentStagePlanSchema =
    "tessiva.video_production_parent_stage_plan.v1";
inline constexpr std::string_view kVideoProductionParentStateSchema =
    "tessiva.video_production_parent_state.v1";
inline constexpr std::string_view kVideoParentCoordinatorOwner = "veskcore";

struct VideoParentStageDefinition {
  std::string stage_code{}, parent_phase{}, capability_code{};
  bool requires_harness = false, required_for_phase_exit = false;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoParentStageDefinition;
    return json::Fields(json::Field("stage_code", &R::stage_code),
                        json::Field("parent_phase", &R::parent_phase),
                        json::Field("capability_code", &R::capability_code, json::kOmitEmpty),
                        json::Field("requires_harness", &R::requires_harness),
                        json::Field("required_for_phase_exit", &R::required_for_phase_exit))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoParentStageDefinition);

struct VideoProductionParentStagePlan {
  std::string schema{}, plan_id{};
  int64_t version = 0;
  VideoList<VideoParentStageDefinition> stages{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionParentStagePlan;
    return json::Fields(json::Field("schema", &R::schema), json::Field("plan_id", &R::plan_id),
                        json::Field("version", &R::version), json::Field("stages", &R::stages),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionParentStagePlan);

struct VideoHarnessArtifactPin {
  std::string schema{}, artifact_ref{}, content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessArtifactPin;
    return json::Fields(json::Field("schema", &R::schema), json::Field("artifact_ref", &R::artifact_ref),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
  bool operator==(const VideoHarnessArtifactPin&) const = default;
};
BASE_JSON_RECORD_CODEC(VideoHarnessArtifactPin);

struct VideoHarnessStageRuntimeState {
  std::string stage_code{}, parent_phase{};
  int64_t stage_revision = 0;
  std::string status{};
  int64_t attempt = 0;
  std::string coordination_id{}, idempotency_key{}, input_content_hash{};
  std::optional<VideoHarnessArtifactPin> committed_output{};
  std::string last_disposition{}, last_error_code{}, execution_receipt_ref{}, usage_receipt_ref{};
  base::Timestamp updated_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessStageRuntimeState;
    return json::Fields(json::Field("stage_code", &R::stage_code),
                        json::Field("parent_phase", &R::parent_phase),
                        json::Field("stage_revision", &R::stage_revision), json::Field("status", &R::status),
                        json::Field("attempt", &R::attempt),
                        json::Field("coordination_id", &R::coordination_id, json::kOmitEmpty),
                        json::Field("idempotency_key", &R::idempotency_key, json::kOmitEmpty),
                        json::Field("input_content_hash", &R::input_content_hash, json::kOmitEmpty),
                        json::Field("committed_output", &R::committed_output, json::kOmitEmpty),
                        json::Field("last_disposition", &R::last_disposition, json::kOmitEmpty),
                        json::Field("last_error_code", &R::last_error_code, json::kOmitEmpty),
                        json::Field("execution_receipt_ref", &R::execution_receipt_ref, json::kOmitEmpty),
                        json::Field("usage_receipt_ref", &R::usage_receipt_ref, json::kOmitEmpty),
                        json::Field("updated_at", &R::updated_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessStageRuntimeState);

struct VideoProductionParentState {
  std::string schema{}, production_run_id{}, parent_workflow_instance_id{}, coordinator_owner{};
  int64_t coordinator_epoch = 0;
  std::string workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, provider_policy_hash{};
  VideoGovernancePackagePin governance_package{};
  std::string stage_plan_id{}, stage_plan_content_hash{}, phase{}, status{};
  int64_t revision = 0;
  VideoList<VideoHarnessStageRuntimeState> stages{};
  std::string content_hash{};
  base::Timestamp updated_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoProductionParentState;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("production_run_id", &R::production_run_id),
               json::Field("parent_workflow_instance_id", &R::parent_workflow_instance_id),
               json::Field("coordinator_owner", &R::coordinator_owner),
               json::Field("coordinator_epoch", &R::coordinator_epoch),
               json::Field("workflow_id", &R::workflow_id),
               json::Field("workflow_version", &R::workflow_version),
               json::Field("workflow_content_hash", &R::workflow_content_hash),
               json::Field("provider_policy_hash", &R::provider_policy_hash),
               json::Field("governance_package", &R::governance_package),
               json::Field("stage_plan_id", &R::stage_plan_id),
               json::Field("stage_plan_content_hash", &R::stage_plan_content_hash),
               json::Field("phase", &R::phase), json::Field("status", &R::status),
               json::Field("revision", &R::revision), json::Field("stages", &R::stages),
               json::Field("content_hash", &R::content_hash), json::Field("updated_at", &R::updated_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoProductionParentState);

// --- vocabularies ---

// The trimmed text is one of the 13 phases.
bool ValidVideoParentPhase(std::string_view phase);
// The trimmed text is one of the 11 stage statuses.
bool ValidVideoHarnessStageStatus(std::string_view status);
// The phase table lists the exact target for the exact current phase; a terminal or
// unknown current phase allows nothing.
bool VideoParentPhaseTransitionAllowed(std::string_view current, std::string_view target);
// The rank of the exact phase text (created 0 ... canceled 120); 0 for any other text.
int VideoParentPhaseRank(std::string_view phase);
// completed, failed, canceled (exact).
bool IsTerminalVideoParentPhase(std::string_view phase);

// --- plan ---

[[nodiscard]] base::Status ValidateVideoProductionParentStagePlan(const VideoProductionParentStagePlan& plan);
// The stage of the trimmed code in a plan that validates ("video_parent_stage_unknown").
[[nodiscard]] base::Result<VideoParentStageDefinition> VideoParentStageDefinitionByCode(
    const VideoProductionParentStagePlan& plan, std::string_view stage_code);
// One valid pin for every capability the plan's harness stages run, and no other.
[[nodiscard]] base::Status ValidateVideoGovernanceCapabilityPinsForPlan(
    const VideoProductionParentStagePlan& plan, const std::vector<VideoGovernanceCapabilityPin>& pins);

// --- state ---

[[nodiscard]] base::Result<VideoProductionParentState> NewVideoProductionParentState(
    std::string production_run_id, std::string parent_workflow_instance_id, std::string workflow_id,
    int64_t workflow_version, std::string workflow_content_hash, std::string provider_policy_hash,
    VideoGovernancePackagePin governance_package, const VideoProductionParentStagePlan& plan,
    base::Timestamp at);
// Stages by phase rank, then code; sealed, then validated (only a valid state seals).
[[nodiscard]] base::Result<VideoProductionParentState> SealVideoProductionParentState(
    const VideoProductionParentState& state);
[[nodiscard]] base::Status ValidateVideoProductionParentState(const VideoProductionParentState& state);

// One step along the phase table. Leaving a phase needs its required stages committed,
// except into failed or canceled: a parent can always be settled, and once terminal it
// never moves again. The target phase's touched stages are reset to a new revision.
[[nodiscard]] base::Result<VideoProductionParentState> AdvanceVideoProductionParentPhase(
    const VideoProductionParentState& state, const VideoProductionParentStagePlan& plan,
    std::string_view target, base::Timestamp at);
// The stage of the state with that code (matched exactly), nullptr when there is none.
VideoHarnessStageRuntimeState* FindVideoParentStage(VideoProductionParentState& state,
                                                    std::string_view stage_code);
// Resets, in place, every stage of the target phase that has been touched.
void ResetReenteredVideoParentPhaseStages(VideoProductionParentState& state, std::string_view target,
                                          base::Timestamp at);
// Commits a deterministic stage of the current phase with its output.
[[nodiscard]] base::Result<VideoProductionParentState> ApplyDeterministicVideoParentStageResult(
    const VideoProductionParentState& state, std::string_view stage_code,
    const VideoHarnessArtifactPin& output, base::Timestamp at);

}  // namespace workflow
