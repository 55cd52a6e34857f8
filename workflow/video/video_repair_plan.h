// The repair plan of a repairable quality issue: which nodes are re-run (the candidates and
// everything downstream), with which capabilities and change actions, what must stay
// byte-identical, which gates must pass again and whether a human confirms first. Every
// permission is what the issue, the run's repair policy and the workflow's compatibility
// profile all allow.
//   auto plan = workflow::CompileVideoRepairPlan(request);
//   auto st = workflow::ValidateVideoRepairPlan(*plan);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/video/video_capability_requirement_plan.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_quality_issue.h"
#include "workflow/video/video_workflow_compatibility.h"

namespace workflow {

// Every plan carries this exact value in its schema member; ValidateVideoRepairPlan answers any
// other with video_repair_plan_identity_invalid.
inline constexpr std::string_view kVideoRepairPlanSchema = "tessiva.video_repair_plan.v1";

// Refers to the workflow, the base artifact and the issue by hash, so a plan belongs to exactly
// those versions. Changing a sealed member afterwards, such as policy_code, makes content_hash
// stale and the check refuses the plan.
struct VideoRepairPlan {
  std::string schema{}, plan_id{}, workflow_id{}, workflow_content_hash{}, base_artifact_hash{}, issue_hash{},
      policy_code{}, boundary_node_id{};
  VideoStrings anchor_node_ids{}, affected_node_ids{};
  // Null and an empty map are different values here: they are written as null and {}, and so give
  // different content hashes. A document without the member reads as null. Keys are node ids, and
  // none may also stand in affected_node_ids.
  base::json::Nullable<std::map<std::string, std::string>> preserved_artifact_hashes{};
  VideoStrings selected_repair_capabilities{}, selected_change_actions{}, preserve_constraints{};
  bool required_confirmation = false;
  // Must name a checkpoint when required_confirmation is true; a single space counts as missing.
  // Left out of the JSON when empty.
  std::string confirmation_checkpoint_code{};
  VideoStrings required_recheck_gates{};
  std::vector<std::string> regression_gate_refs{};
  // The attempt may equal the limit but not exceed it. The limit is the smallest budget among
  // issue, policy and binding, where a policy budget of 0 sets no bound: 5, 0 and 2 give 2.
  int64_t attempt = 0, attempt_limit = 0;
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoRepairPlan;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("plan_id", &R::plan_id),
               json::Field("workflow_id", &R::workflow_id),
               json::Field("workflow_content_hash", &R::workflow_content_hash),
               json::Field("base_artifact_hash", &R::base_artifact_hash),
               json::Field("issue_hash", &R::issue_hash), json::Field("policy_code", &R::policy_code),
               json::Field("boundary_node_id", &R::boundary_node_id),
               json::Field("anchor_node_ids", &R::anchor_node_ids),
               json::Field("affected_node_ids", &R::affected_node_ids),
               json::Field("preserved_artifact_hashes", &R::preserved_artifact_hashes),
               json::Field("selected_repair_capabilities", &R::selected_repair_capabilities),
               json::Field("selected_change_actions", &R::selected_change_actions),
               json::Field("preserve_constraints", &R::preserve_constraints),
               json::Field("required_confirmation", &R::required_confirmation),
               json::Field("confirmation_checkpoint_code", &R::confirmation_checkpoint_code, omit),
               json::Field("required_recheck_gates", &R::required_recheck_gates),
               json::Field("regression_gate_refs", &R::regression_gate_refs, omit),
               json::Field("attempt", &R::attempt), json::Field("attempt_limit", &R::attempt_limit),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoRepairPlan);

// In memory only.
struct VideoRepairPlanCompileRequest {
  std::string plan_id{}, workflow_content_hash{}, base_artifact_hash{};
  VideoQualityIssue issue{};
  VideoRepairPolicyRequirement policy{};
  Definition definition{};
  VideoWorkflowCompatibilityProfile compatibility_profile{};
  // Neither list may be empty of what the repair needs: no capability at all is refused, and so is
  // an action named twice.
  std::vector<std::string> selected_repair_capabilities{}, selected_change_actions{};
  std::map<std::string, std::string> preserved_artifact_hashes{};
  // Counts from 1; 0 is refused as an invalid identity.
  int64_t attempt = 0;
  base::Timestamp created_at{};
};

// Stops at the first rule that fails and returns its code, in some cases followed by a colon and
// the offending id.
[[nodiscard]] base::Result<VideoRepairPlan> CompileVideoRepairPlan(
    const VideoRepairPlanCompileRequest& request);
// The seven lists ascending; the caller's plan is not changed.
[[nodiscard]] base::Result<VideoRepairPlan> SealVideoRepairPlan(const VideoRepairPlan& plan);
// Sees the plan alone, so it can confirm its shape and hash but not that the issue, policy or
// workflow still allow it. List order does not matter.
[[nodiscard]] base::Status ValidateVideoRepairPlan(const VideoRepairPlan& plan);

}  // namespace workflow
