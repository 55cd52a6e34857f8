// The compatibility profile of one published workflow definition: which operation
// families and transformation modes it serves, and which of its nodes realise each
// capability role, quality gate, human checkpoint, method stage, capability feature and
// repair policy, and which nodes a repair of a finding may change. The adapter never
// authors a profile; it reseals and validates the ones it receives.
//   auto st = workflow::ValidateVideoWorkflowCompatibilityProfile(definition, profile);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/video_contract.h"

namespace workflow {

inline constexpr std::string_view kVideoWorkflowCompatibilityProfileSchema =
    "tessiva.video_workflow_compatibility_profile.v1";

struct VideoWorkflowCapabilityBinding {
  std::string capability_role{};
  VideoStrings node_ids{};
  static constexpr auto JsonFields() {
    using R = VideoWorkflowCapabilityBinding;
    return json::Fields(json::Field("capability_role", &R::capability_role),
                        json::Field("node_ids", &R::node_ids))
        .CaseInsensitive();
  }
};

struct VideoWorkflowQualityGateBinding {
  std::string gate_code{}, node_id{};
  static constexpr auto JsonFields() {
    using R = VideoWorkflowQualityGateBinding;
    return json::Fields(json::Field("gate_code", &R::gate_code), json::Field("node_id", &R::node_id))
        .CaseInsensitive();
  }
};

struct VideoWorkflowQualityIssueBinding {
  std::string gate_code{}, finding_code{}, issue_code{}, policy_code{};
  VideoStrings candidate_node_ids{};
  static constexpr auto JsonFields() {
    using R = VideoWorkflowQualityIssueBinding;
    return json::Fields(
               json::Field("gate_code", &R::gate_code), json::Field("finding_code", &R::finding_code),
               json::Field("issue_code", &R::issue_code), json::Field("policy_code", &R::policy_code),
               json::Field("candidate_node_ids", &R::candidate_node_ids))
        .CaseInsensitive();
  }
};

struct VideoWorkflowCheckpointBinding {
  std::string checkpoint_code{}, node_id{};
  static constexpr auto JsonFields() {
    using R = VideoWorkflowCheckpointBinding;
    return json::Fields(json::Field("checkpoint_code", &R::checkpoint_code),
                        json::Field("node_id", &R::node_id))
        .CaseInsensitive();
  }
};

struct VideoWorkflowMethodStageBinding {
  std::string method_stage_code{};
  VideoStrings node_ids{};
  static constexpr auto JsonFields() {
    using R = VideoWorkflowMethodStageBinding;
    return json::Fields(json::Field("method_stage_code", &R::method_stage_code),
                        json::Field("node_ids", &R::node_ids))
        .CaseInsensitive();
  }
};

struct VideoWorkflowFeatureBinding {
  std::string feature_code{}, capability_role{}, node_id{};
  static constexpr auto JsonFields() {
    using R = VideoWorkflowFeatureBinding;
    return json::Fields(json::Field("feature_code", &R::feature_code),
                        json::Field("capability_role", &R::capability_role),
                        json::Field("node_id", &R::node_id))
        .CaseInsensitive();
  }
};

struct VideoWorkflowRepairPolicyBinding {
  std::string policy_code{}, boundary_node_id{};
  VideoStrings repair_capability_roles{}, supported_change_actions{}, recheck_gate_codes{};
  std::vector<std::string> regression_gate_codes{};
  std::string confirmation_checkpoint_code{};
  int64_t max_attempts = 0;
  static constexpr auto JsonFields() {
    using R = VideoWorkflowRepairPolicyBinding;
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

struct VideoWorkflowCompatibilityProfile {
  std::string schema{}, profile_id{};
  int64_t version = 0;
  std::string status{}, application_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{};
  VideoStrings supported_operation_families{}, supported_transformation_modes{};
  VideoList<VideoWorkflowCapabilityBinding> capability_bindings{};
  VideoList<VideoWorkflowQualityGateBinding> quality_gate_bindings{};
  std::vector<VideoWorkflowQualityIssueBinding> quality_issue_bindings{};
  std::vector<VideoWorkflowCheckpointBinding> human_checkpoint_bindings{};
  std::vector<VideoWorkflowMethodStageBinding> method_stage_bindings{};
  std::vector<VideoWorkflowFeatureBinding> feature_bindings{};
  std::vector<VideoWorkflowRepairPolicyBinding> repair_policy_bindings{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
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

// "video_workflow_compatibility_<code>", with the named values after colons.
std::unexpected<base::Error> FailVideoCompatibility(std::string_view code, std::string_view a = {},
                                                    std::string_view b = {});

// The trimmed value is one of the six transformation modes.
bool IsVideoTransformationMode(std::string_view value);

// The member when it is a text, else "".
std::string StringConfig(const base::json::Object& config, std::string_view key);
// The member is a list with a text element equal to value (exact; other elements skipped).
bool ConfigStringListContains(const base::json::Object& config, std::string_view key, std::string_view value);

// Every list in canonical order (bindings by their keys, ties on each binding's own
// bytes; text lists ascending), in place.
void CanonicalizeVideoWorkflowCompatibilityProfile(VideoWorkflowCompatibilityProfile& profile);
// The canonical copy, sealed; the caller's profile is not changed.
[[nodiscard]] base::Result<VideoWorkflowCompatibilityProfile> SealVideoWorkflowCompatibilityProfile(
    const VideoWorkflowCompatibilityProfile& profile);
// The first failing rule of the profile against the definition it describes.
[[nodiscard]] base::Status ValidateVideoWorkflowCompatibilityProfile(
    const Definition& definition, const VideoWorkflowCompatibilityProfile& profile);

}  // namespace workflow
