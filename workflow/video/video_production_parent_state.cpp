/*
 * Builds, checks and moves the sealed state of a parent video run against its stage plan. A valid
 * plan gives a new state in created; advancing a phase or committing a stage then copies the
 * state, edits the copy, raises its revision and seals it. Sealing sorts the stages, writes the
 * content hash and validates the result, so a change that breaks a rule comes back as an error and
 * the caller's state stays as it was.
 */
#include "workflow/video/video_production_parent_state.h"

#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/text.h"

namespace workflow {
namespace {

struct PhaseRow {
  std::string_view phase;
  int rank;
  // The braces in kPhases create the arrays behind these lists, and they live as long as the table
  // because PhaseRow is a plain aggregate; a constructor taking the list would not extend their
  // life that way.
  std::initializer_list<std::string_view> next;
};

constexpr std::string_view kCanceled = "canceled", kFailed = "failed", kCompleted = "completed";

// The only fork among the working phases is reviewing, to repairing or delivery, and the only step
// back is repairing to generating, rank 80 to 60. Ranks serve sorting and play no part in deciding
// a transition.
const PhaseRow kPhases[] = {
    {"created", 0, {"input_governance", "canceled", "failed"}},
    {"input_governance", 10, {"directing", "canceled", "failed"}},
    {"directing", 20, {"storyboarding", "canceled", "failed"}},
    {"storyboarding", 30, {"shot_responsibility", "canceled", "failed"}},
    {"shot_responsibility", 40, {"shot_planning", "canceled", "failed"}},
    {"shot_planning", 50, {"generating", "canceled", "failed"}},
    {"generating", 60, {"reviewing", "canceled", "failed"}},
    {"reviewing", 70, {"repairing", "delivery", "canceled", "failed"}},
    {"repairing", 80, {"generating", "canceled", "failed"}},
    {"delivery", 90, {"completed", "canceled", "failed"}},
    {"completed", 100, {}},
    {"failed", 110, {}},
    {"canceled", 120, {}},
};

// The phases a plan must give at least one stage, in the order they are checked.
constexpr std::string_view kWorkingPhases[] = {"input_governance",    "directing",     "storyboarding",
                                               "shot_responsibility", "shot_planning", "generating",
                                               "reviewing",           "delivery"};

const PhaseRow* Row(std::string_view phase) {
  for (const PhaseRow& row : kPhases) {
    if (row.phase == phase) return &row;
  }
  return nullptr;
}

// There is no canonicalize step here, so the order of a plan's stages is part of its hash.
const ContentHashRule<VideoProductionParentStagePlan> kPlanHash{
    .hash = [](VideoProductionParentStagePlan& p) -> std::string& { return p.content_hash; }};

// The seal puts stages in canonical order; the check hashes them as they stand.
const ContentHashRule<VideoProductionParentState> kStateSeal{
    .hash = [](VideoProductionParentState& s) -> std::string& { return s.content_hash; },
    .canonicalize =
        [](VideoProductionParentState& s) {
          // Rank comes first and the code breaks ties: gen.b before gen.a, both of rank 60, is
          // turned round, while a shot_planning stage at 50 stays ahead of both. Codes are unique
          // in a valid state, so the order is fully determined.
          SortVideoRecords(s.stages, [](const VideoHarnessStageRuntimeState& st) {
            return std::make_tuple(VideoParentPhaseRank(st.parent_phase), st.stage_code);
          });
        }};
const ContentHashRule<VideoProductionParentState> kStateCheck{
    .hash = [](VideoProductionParentState& s) -> std::string& { return s.content_hash; }};

std::string WithCode(std::string_view code, std::string_view value) {
  return std::string(code) + ":" + std::string(value);
}

}  // namespace

// The pointer reaches into the state's own list, so it is good only while that list is neither
// resized nor sorted. An edit through it leaves content_hash out of date until the state is sealed
// again.
VideoHarnessStageRuntimeState* FindVideoParentStage(VideoProductionParentState& state,
                                                    std::string_view stage_code) {
  if (!state.stages) return nullptr;
  for (auto& stage : *state.stages) {
    if (stage.stage_code == stage_code) return &stage;
  }
  return nullptr;
}

// Trimming serves this test alone. " directing " is accepted here, yet the transition and rank
// lookups match exactly and treat it as unknown.
bool ValidVideoParentPhase(std::string_view phase) { return Row(base::TrimSpace(phase)) != nullptr; }

bool ValidVideoHarnessStageStatus(std::string_view status) {
  return InVocabularyTrimmed(
      status, {"not_started", "submitted", "reasoning", "result_received", "validating", "committed",
               "needs_interaction", "timed_out", "failed", "stale", "contract_rejected"});
}

bool VideoParentPhaseTransitionAllowed(std::string_view current, std::string_view target) {
  const PhaseRow* row = Row(current);
  if (!row) return false;
  for (std::string_view next : row->next) {
    if (next == target) return true;
  }
  return false;
}

int VideoParentPhaseRank(std::string_view phase) {
  const PhaseRow* row = Row(phase);
  return row ? row->rank : 0;
}

// This list has to agree with the rows of kPhases whose next list is empty, because
// AdvanceVideoProductionParentPhase uses it to decide when status takes the phase's name.
bool IsTerminalVideoParentPhase(std::string_view phase) {
  return phase == kCompleted || phase == kFailed || phase == kCanceled;
}

// The plan's own fields are checked first, then the stages, the phase coverage and last the hash,
// so a broken structural rule is reported even when the hash is wrong too.
base::Status ValidateVideoProductionParentStagePlan(const VideoProductionParentStagePlan& plan) {
  if (plan.schema != kVideoProductionParentStagePlanSchema || !ValidVideoProductionID(plan.plan_id) ||
      plan.version < 1 || Items(plan.stages).empty() || !ValidSHA256Ref(plan.content_hash))
    return base::Fail("video_parent_stage_plan_invalid");
  std::set<std::string> seen;
  for (const auto& stage : Items(plan.stages)) {
    // The insert sits last in the chain, so a code enters the set only once it and its phase are
    // valid. On a repeat it returns false, and the second stage with that code is rejected.
    if (!ValidVideoProductionID(stage.stage_code) || !ValidVideoParentPhase(stage.parent_phase) ||
        !seen.insert(stage.stage_code).second)
      return base::Fail(WithCode("video_parent_stage_plan_stage_invalid", stage.stage_code));
    if (stage.requires_harness && !ValidVideoProductionID(stage.capability_code))
      return base::Fail(WithCode("video_parent_stage_plan_capability_required", stage.stage_code));
    if (!stage.requires_harness && !stage.capability_code.empty())
      return base::Fail(
          WithCode("video_parent_stage_plan_deterministic_capability_forbidden", stage.stage_code));
  }
  for (std::string_view phase : kWorkingPhases) {
    // The comparison is exact although the stage check trims, so a stage marked "directing "
    // passes that check but doesn't cover directing.
    const bool present =
        std::ranges::any_of(Items(plan.stages), [&](const auto& s) { return s.parent_phase == phase; });
    if (!present) return base::Fail(WithCode("video_parent_stage_plan_phase_missing", phase));
  }
  return VerifyContentHash(plan, kPlanHash, {.mismatch = "video_parent_stage_plan_hash_mismatch"});
}

base::Result<VideoParentStageDefinition> VideoParentStageDefinitionByCode(
    const VideoProductionParentStagePlan& plan, std::string_view stage_code) {
  if (auto st = ValidateVideoProductionParentStagePlan(plan); !st) return std::unexpected(st.error());
  const std::string code = base::TrimSpace(stage_code);
  for (const auto& stage : Items(plan.stages)) {
    if (stage.stage_code == code) return stage;
  }
  return base::Fail("video_parent_stage_unknown");
}

base::Status ValidateVideoGovernanceCapabilityPinsForPlan(
    const VideoProductionParentStagePlan& plan, const std::vector<VideoGovernanceCapabilityPin>& pins) {
  if (auto st = ValidateVideoProductionParentStagePlan(plan); !st) return st;
  // A set, because several stages may run the same capability: two generating stages that both
  // name video.generate need one pin between them.
  std::set<std::string> required;
  for (const auto& stage : Items(plan.stages)) {
    if (stage.requires_harness) required.insert(stage.capability_code);
  }
  std::set<std::string> pinned;
  // After this loop the pinned codes are distinct and all required by the plan. The loop below
  // checks the other direction, so on success the two sets are equal.
  for (const auto& pin : pins) {
    if (auto st = ValidateVideoGovernanceCapabilityPin(pin); !st) return st;
    if (!pinned.insert(pin.capability_code).second)
      return base::Fail(WithCode("video_governance_capability_pin_duplicate", pin.capability_code));
    if (!required.contains(pin.capability_code))
      return base::Fail(WithCode("video_governance_capability_pin_not_in_plan", pin.capability_code));
  }
  // The set iterates in sorted order, so with several pins missing the code that sorts first is
  // named, whatever the plan's order.
  for (const auto& code : required) {
    if (!pinned.contains(code)) return base::Fail(WithCode("video_governance_capability_pin_missing", code));
  }
  return base::Ok();
}

base::Result<VideoProductionParentState> NewVideoProductionParentState(
    std::string production_run_id, std::string parent_workflow_instance_id, std::string workflow_id,
    int64_t workflow_version, std::string workflow_content_hash, std::string provider_policy_hash,
    VideoGovernancePackagePin governance_package, const VideoProductionParentStagePlan& plan,
    base::Timestamp at) {
  // Only the plan is checked up front. The identifiers, hashes and governance package are taken as
  // given and examined when the finished state is sealed.
  if (auto st = ValidateVideoProductionParentStagePlan(plan); !st) return std::unexpected(st.error());
  const base::Timestamp utc = at.UTC();
  VideoProductionParentState s;
  s.schema = std::string(kVideoProductionParentStateSchema);
  s.production_run_id = std::move(production_run_id);
  s.parent_workflow_instance_id = std::move(parent_workflow_instance_id);
  s.coordinator_owner = std::string(kVideoParentCoordinatorOwner);
  s.coordinator_epoch = 1;
  s.workflow_id = std::move(workflow_id);
  s.workflow_version = workflow_version;
  s.workflow_content_hash = std::move(workflow_content_hash);
  s.provider_policy_hash = std::move(provider_policy_hash);
  s.governance_package = std::move(governance_package);
  s.stage_plan_id = plan.plan_id;
  s.stage_plan_content_hash = plan.content_hash;
  s.phase = "created";
  s.status = "running";
  s.revision = 1;
  s.stages.emplace();
  for (const auto& def : Items(plan.stages)) {
    VideoHarnessStageRuntimeState stage;
    stage.stage_code = def.stage_code;
    stage.parent_phase = def.parent_phase;
    stage.stage_revision = 1;
    stage.status = "not_started";
    stage.updated_at = utc;
    s.stages->push_back(std::move(stage));
  }
  s.updated_at = utc;
  return SealVideoProductionParentState(s);
}

base::Result<VideoProductionParentState> SealVideoProductionParentState(
    const VideoProductionParentState& state) {
  // Hashing has to come before validation, because the validator requires a well formed
  // content_hash and compares it with the content. The stale hash of an edited state is replaced
  // here.
  auto sealed = SealContentHash(state, kStateSeal);
  if (!sealed) return sealed;
  if (auto st = ValidateVideoProductionParentState(*sealed); !st) return std::unexpected(st.error());
  return sealed;
}

// The parent's status text isn't examined, and an empty stage list passes. Stages aren't compared
// with a plan either; the state holds the plan's id and hash, which
// AdvanceVideoProductionParentPhase matches.
base::Status ValidateVideoProductionParentState(const VideoProductionParentState& s) {
  if (s.schema != kVideoProductionParentStateSchema || !ValidVideoProductionID(s.production_run_id) ||
      !ValidVideoProductionID(s.parent_workflow_instance_id) ||
      s.coordinator_owner != kVideoParentCoordinatorOwner || s.coordinator_epoch < 1 ||
      !ValidVideoProductionID(s.workflow_id) || s.workflow_version < 1 ||
      !ValidSHA256Ref(s.workflow_content_hash) || !ValidSHA256Ref(s.provider_policy_hash) ||
      !ValidVideoProductionID(s.stage_plan_id) || !ValidSHA256Ref(s.stage_plan_content_hash) ||
      !ValidVideoParentPhase(s.phase) || s.revision < 1 || s.updated_at.IsZero() ||
      !ValidSHA256Ref(s.content_hash))
    return base::Fail("video_parent_state_invalid");
  if (auto st = ValidateVideoGovernancePackagePin(s.governance_package); !st) return st;
  std::set<std::string> seen;
  for (const auto& stage : Items(s.stages)) {
    if (!ValidVideoProductionID(stage.stage_code) || !ValidVideoParentPhase(stage.parent_phase) ||
        stage.stage_revision < 1 || !ValidVideoHarnessStageStatus(stage.status) ||
        stage.updated_at.IsZero() || !seen.insert(stage.stage_code).second)
      return base::Fail(WithCode("video_parent_state_stage_invalid", stage.stage_code));
  }
  return VerifyContentHash(s, kStateCheck, {.mismatch = "video_parent_state_hash_mismatch"});
}

// Edits the state without sealing it, so the caller has to seal it afterwards.
void ResetReenteredVideoParentPhaseStages(VideoProductionParentState& state, std::string_view target,
                                          base::Timestamp at) {
  if (!state.stages) return;
  for (auto& stage : *state.stages) {
    if (stage.parent_phase != target) continue;
    // A stage counts as untouched only if all four hold, so one that is back at not_started with
    // attempt 1 is still reset. Skipping untouched stages leaves their revision alone on a first
    // visit.
    const bool pristine = stage.status == "not_started" && !stage.committed_output && stage.attempt == 0 &&
                          stage.coordination_id.empty();
    if (pristine) continue;
    // The new revision sets the coming round of work apart from the last: a stage committed at
    // revision 1 comes back as revision 2, not_started, with attempt 0 and no output.
    stage.stage_revision += 1;
    stage.status = "not_started";
    stage.attempt = 0;
    stage.coordination_id.clear();
    stage.idempotency_key.clear();
    stage.input_content_hash.clear();
    stage.last_disposition.clear();
    stage.last_error_code.clear();
    stage.execution_receipt_ref.clear();
    stage.usage_receipt_ref.clear();
    stage.committed_output.reset();
    stage.updated_at = at.UTC();
  }
}

base::Result<VideoProductionParentState> AdvanceVideoProductionParentPhase(
    const VideoProductionParentState& state, const VideoProductionParentStagePlan& plan,
    std::string_view target, base::Timestamp at) {
  if (auto st = ValidateVideoProductionParentState(state); !st) return std::unexpected(st.error());
  if (auto st = ValidateVideoProductionParentStagePlan(plan); !st) return std::unexpected(st.error());
  // Both are compared, so a plan under the same id but with changed content is refused.
  if (state.stage_plan_id != plan.plan_id || state.stage_plan_content_hash != plan.content_hash)
    return base::Fail("video_parent_state_plan_mismatch");
  if (!VideoParentPhaseTransitionAllowed(state.phase, target))
    return base::Fail("video_parent_phase_transition_invalid:" + state.phase + ":" + std::string(target));
  // Failing or canceling settles the parent whatever its stages hold; a required stage
  // that failed must not keep the run open for ever.
  const bool settling = target == kFailed || target == kCanceled;
  if (state.phase != "created" && !settling) {
    for (const auto& def : Items(plan.stages)) {
      if (def.parent_phase != state.phase || !def.required_for_phase_exit) continue;
      const auto& stages = Items(state.stages);
      // A required stage that the state doesn't hold counts the same as one not committed.
      const auto it =
          std::ranges::find_if(stages, [&](const auto& s) { return s.stage_code == def.stage_code; });
      if (it == stages.end() || it->status != "committed")
        return base::Fail("video_parent_phase_exit_not_satisfied:" + state.phase);
    }
  }
  VideoProductionParentState next = state;
  // This matters on the way back from repairing to generating, and again from there to reviewing:
  // without it the earlier commits would satisfy the exit check at once.
  ResetReenteredVideoParentPhaseStages(next, target, at);
  next.phase = std::string(target);
  next.revision += 1;
  next.updated_at = at.UTC();
  if (IsTerminalVideoParentPhase(target)) next.status = std::string(target);
  return SealVideoProductionParentState(next);
}

base::Result<VideoProductionParentState> ApplyDeterministicVideoParentStageResult(
    const VideoProductionParentState& state, std::string_view stage_code,
    const VideoHarnessArtifactPin& output, base::Timestamp at) {
  if (auto st = ValidateVideoProductionParentState(state); !st) return std::unexpected(st.error());
  if (output.artifact_ref.empty() || !ValidSHA256Ref(output.content_hash))
    return base::Fail("video_parent_deterministic_stage_output_invalid");
  // The stage is looked up in the copy, so the writes through the pointer never reach the caller's
  // state.
  VideoProductionParentState next = state;
  VideoHarnessStageRuntimeState* stage = FindVideoParentStage(next, stage_code);
  if (!stage) return base::Fail("video_parent_stage_unknown");
  if (stage->parent_phase != next.phase) return base::Fail("video_parent_deterministic_stage_phase_mismatch");
  // The stage's earlier status isn't consulted, so a second commit replaces the output.
  // stage_revision and attempt stay as they are; only the parent's revision goes up.
  stage->status = "committed";
  stage->committed_output = output;
  stage->updated_at = next.updated_at = at.UTC();
  next.revision += 1;
  return SealVideoProductionParentState(next);
}

}  // namespace workflow
