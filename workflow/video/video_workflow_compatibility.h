// The sealed statement of what one published workflow can serve: operation families and
// transformation modes, and which of its nodes realise each capability role, quality gate,
// human checkpoint, method stage, feature and repair policy, and which nodes a repair of a
// given finding may change. Received inside production run contexts and checked here.
//   auto sealed = workflow::SealVideoWorkflowCompatibilityProfile(profile);
//   auto st = workflow::ValidateVideoWorkflowCompatibilityProfile(definition, profile);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/video/video_contract.h"

namespace workflow {

// A profile whose schema text differs, even by one added character, is refused with
// profile_schema_unsupported instead of being read as a near match.
inline constexpr std::string_view kVideoWorkflowCompatibilityProfileSchema =
    "tessiva.video_workflow_compatibility_profile.v1";
inline constexpr std::string_view kVideoWorkflowCompatibilityReceiptSchema =
    "tessiva.video_workflow_compatibility_receipt.v1";

// A declaration is enough here because the plan is taken by const reference only. A caller that
// builds or reads a plan includes video_capability_requirement_plan.h itself, as the test does.
struct VideoCapabilityRequirementPlan;

// Ties one role to the nodes whose capability_ref names it, and the check runs both ways. A listed
// node of another role gives capability_node_mismatch, and a node of the role left out of the list
// gives capability_node_undeclared. If gen and polish both carry video.generate, binding gen alone
// fails with polish named. A role may have one binding, and a node may appear once in it.
struct VideoWorkflowCapabilityBinding {
  std::string capability_role{};
  VideoStrings node_ids{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowCapabilityBinding;
    return json::Fields(json::Field("capability_role", &R::capability_role),
                        json::Field("node_ids", &R::node_ids))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowCapabilityBinding);

// The named node has to list the gate in its quality_gate_codes config, and that value has to be a
// list: the plain text "gate.a" counts as a mismatch. Binding the same gate a second time is a
// duplicate, even when the entry is identical.
struct VideoWorkflowQualityGateBinding {
  std::string gate_code{}, node_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowQualityGateBinding;
    return json::Fields(json::Field("gate_code", &R::gate_code), json::Field("node_id", &R::node_id))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowQualityGateBinding);

// Says which nodes may change when a gate reports a finding. The pair of gate_code and
// finding_code is unique, policy_code must name a repair policy bound in the same profile, and the
// candidate nodes must belong to that policy's repair roles. With repair.logo limited to
// video.generate, a candidate such as gate, which serves video.quality.x, is refused as
// unauthorized.
struct VideoWorkflowQualityIssueBinding {
  std::string gate_code{}, finding_code{}, issue_code{}, policy_code{};
  VideoStrings candidate_node_ids{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowQualityIssueBinding;
    return json::Fields(
               json::Field("gate_code", &R::gate_code), json::Field("finding_code", &R::finding_code),
               json::Field("issue_code", &R::issue_code), json::Field("policy_code", &R::policy_code),
               json::Field("candidate_node_ids", &R::candidate_node_ids))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowQualityIssueBinding);

// The node's checkpoint_codes config must contain the code. A repair policy's confirmation
// checkpoint is looked up among these bindings, so removing one can break a policy that names it.
struct VideoWorkflowCheckpointBinding {
  std::string checkpoint_code{}, node_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowCheckpointBinding;
    return json::Fields(json::Field("checkpoint_code", &R::checkpoint_code),
                        json::Field("node_id", &R::node_id))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowCheckpointBinding);

// Each node listed must carry the stage in its own method_stage_code config. The node's type and
// capability role play no part: polish shares a role with gen but cannot stand for a stage that
// only gen declares.
struct VideoWorkflowMethodStageBinding {
  std::string method_stage_code{};
  VideoStrings node_ids{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowMethodStageBinding;
    return json::Fields(json::Field("method_stage_code", &R::method_stage_code),
                        json::Field("node_ids", &R::node_ids))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowMethodStageBinding);

// The duplicate check works on role and feature together, and its error names both. The node must
// serve the stated role: aspect.9x16 on gen stops matching once the role is changed to
// video.quality.x.
struct VideoWorkflowFeatureBinding {
  std::string feature_code{}, capability_role{}, node_id{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowFeatureBinding;
    return json::Fields(json::Field("feature_code", &R::feature_code),
                        json::Field("capability_role", &R::capability_role),
                        json::Field("node_id", &R::node_id))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowFeatureBinding);

// A repair policy anchored at a retry-boundary node.
struct VideoWorkflowRepairPolicyBinding {
  // The boundary must be a node the definition treats as a retry boundary; any other existing node
  // gives repair_boundary_mismatch.
  std::string policy_code{}, boundary_node_id{};
  // Each repair role needs a capability binding in the same profile, actions may not repeat, and
  // an empty recheck list is refused as a missing baseline.
  VideoStrings repair_capability_roles{}, supported_change_actions{}, recheck_gate_codes{};
  // May be empty, but a code given here must be one of the profile's bound gates.
  std::vector<std::string> regression_gate_codes{};
  // Empty is valid for the profile on its own. Matching is stricter: a plan that states
  // confirmation conditions for the policy fails against a binding without a checkpoint.
  std::string confirmation_checkpoint_code{};
  // Ten is the highest accepted value; 11 makes the binding invalid. Matching also compares it
  // with the plan's limit, so a plan with 3 against a binding with 5 is refused.
  int64_t max_attempts = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowRepairPolicyBinding;
    // Given only to the two fields that a valid binding may leave empty.
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("policy_code", &R::policy_code),
                        json::Field("boundary_node_id", &R::boundary_node_id),
                        json::Field("repair_capability_roles", &R::repair_capability_roles),
                        json::Field("supported_change_actions", &R::supported_change_actions),
                        json::Field("recheck_gate_codes", &R::recheck_gate_codes),
                        json::Field("regression_gate_codes", &R::regression_gate_codes, omit),
                        json::Field("confirmation_checkpoint_code", &R::confirmation_checkpoint_code, omit),
                        json::Field("max_attempts", &R::max_attempts))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowRepairPolicyBinding);

// Holds for one published workflow version only. Finish every edit before sealing, because
// validation seals the profile again and compares the result with content_hash.
struct VideoWorkflowCompatibilityProfile {
  std::string schema{}, profile_id{};
  // Zero is refused as an identity error, so a default-constructed profile cannot pass.
  int64_t version = 0;
  // Validation ignores blanks around status, but matching wants exactly "validated": " validated "
  // passes the first and fails the second. A blank application_id is an identity error.
  std::string status{}, application_id{}, workflow_id{};
  int64_t workflow_version = 0;
  // Must equal the digest of the definition, so any edit to a node's config calls for a new value
  // here and then a new seal.
  std::string workflow_content_hash{};
  // Families are compared as written, so " text_to_video" is invalid. Modes are checked without
  // their outer blanks, yet matching compares them exactly, so a padded mode validates but
  // supports no plan.
  VideoStrings supported_operation_families{}, supported_transformation_modes{};
  VideoList<VideoWorkflowCapabilityBinding> capability_bindings{};
  // At least one gate is needed; an empty list fails with profile_baseline_required.
  VideoList<VideoWorkflowQualityGateBinding> quality_gate_bindings{};
  std::vector<VideoWorkflowQualityIssueBinding> quality_issue_bindings{};
  std::vector<VideoWorkflowCheckpointBinding> human_checkpoint_bindings{};
  std::vector<VideoWorkflowMethodStageBinding> method_stage_bindings{};
  std::vector<VideoWorkflowFeatureBinding> feature_bindings{};
  std::vector<VideoWorkflowRepairPolicyBinding> repair_policy_bindings{};
  // Sealing does not depend on the value already here, so sealing twice gives the same hash. The
  // comparison is literal: one leading blank is a mismatch.
  std::string content_hash{};
  // A zero time is reported as profile_seal_required, so it has to be set before validation.
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowCompatibilityProfile;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("profile_id", &R::profile_id),
               json::Field("version", &R::version), json::Field("status", &R::status),
               json::Field("application_id", &R::application_id), json::Field("workflow_id", &R::workflow_id),
               json::Field("workflow_version", &R::workflow_version),
               json::Field("workflow_content_hash", &R::workflow_content_hash),
               json::Field("supported_operation_families", &R::supported_operation_families),
               json::Field("supported_transformation_modes", &R::supported_transformation_modes),
               json::Field("capability_bindings", &R::capability_bindings),
               json::Field("quality_gate_bindings", &R::quality_gate_bindings),
               json::Field("quality_issue_bindings", &R::quality_issue_bindings, omit),
               json::Field("human_checkpoint_bindings", &R::human_checkpoint_bindings, omit),
               json::Field("method_stage_bindings", &R::method_stage_bindings, omit),
               json::Field("feature_bindings", &R::feature_bindings, omit),
               json::Field("repair_policy_bindings", &R::repair_policy_bindings, omit),
               json::Field("content_hash", &R::content_hash), json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowCompatibilityProfile);

// What a match of a requirement plan against a profile covered; no time stamp, so the same
// plan, definition and profile always give the same bytes.
struct VideoWorkflowCompatibilityReceipt {
  // The two hashes are the content hashes of the plan and the profile that were matched, which
  // lets a holder tell exactly which pair the receipt speaks for.
  std::string schema{}, requirement_plan_hash{}, compatibility_profile_id{}, compatibility_profile_hash{},
      application_id{}, workflow_id{};
  int64_t workflow_version = 0;
  // Only a positive decision is valid. A failed match comes back as an error, never as a receipt
  // saying "incompatible".
  std::string workflow_content_hash{}, decision{};
  // Capabilities list the roles the plan marks "required"; a bound role that is merely "allowed"
  // is left out. An empty capability list is refused.
  std::vector<std::string> covered_capabilities{}, covered_quality_gates{}, covered_checkpoints{},
      covered_method_stages{}, covered_features{}, covered_repair_policies{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoWorkflowCompatibilityReceipt;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("schema", &R::schema),
                        json::Field("requirement_plan_hash", &R::requirement_plan_hash),
                        json::Field("compatibility_profile_id", &R::compatibility_profile_id),
                        json::Field("compatibility_profile_hash", &R::compatibility_profile_hash),
                        json::Field("application_id", &R::application_id),
                        json::Field("workflow_id", &R::workflow_id),
                        json::Field("workflow_version", &R::workflow_version),
                        json::Field("workflow_content_hash", &R::workflow_content_hash),
                        json::Field("decision", &R::decision),
                        json::Field("covered_capabilities", &R::covered_capabilities),
                        json::Field("covered_quality_gates", &R::covered_quality_gates),
                        json::Field("covered_checkpoints", &R::covered_checkpoints, omit),
                        json::Field("covered_method_stages", &R::covered_method_stages, omit),
                        json::Field("covered_features", &R::covered_features, omit),
                        json::Field("covered_repair_policies", &R::covered_repair_policies, omit),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoWorkflowCompatibilityReceipt);

// The canonical copy (every list by its key, ties on each entry's own bytes; the lists
// inside bindings ascending) with content_hash set; the caller's profile is not changed.
[[nodiscard]] base::Result<VideoWorkflowCompatibilityProfile> SealVideoWorkflowCompatibilityProfile(
    const VideoWorkflowCompatibilityProfile& profile);
// The profile describes this published definition, and every binding points at nodes of it.
[[nodiscard]] base::Status ValidateVideoWorkflowCompatibilityProfile(
    const Definition& definition, const VideoWorkflowCompatibilityProfile& profile);

// The sealed receipt when the validated profile covers every requirement of the plan.
[[nodiscard]] base::Result<VideoWorkflowCompatibilityReceipt> MatchVideoWorkflowCompatibility(
    const VideoCapabilityRequirementPlan& plan, const Definition& definition,
    const VideoWorkflowCompatibilityProfile& profile);
// The six covered lists ascending; the caller's receipt is not changed.
[[nodiscard]] base::Result<VideoWorkflowCompatibilityReceipt> SealVideoWorkflowCompatibilityReceipt(
    const VideoWorkflowCompatibilityReceipt& receipt);
// Looks at the receipt alone: its fields, its coverage and its own hash. To tie it to a plan or
// profile, compare the two stored hashes with theirs.
[[nodiscard]] base::Status ValidateVideoWorkflowCompatibilityReceipt(
    const VideoWorkflowCompatibilityReceipt& receipt);

}  // namespace workflow
