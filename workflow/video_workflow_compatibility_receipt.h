// Matching a validated compatibility profile against a capability requirement plan, and
// the receipt a match issues: a sealed record naming the plan, profile and workflow by
// their hashes and what the match covered. It holds no time, so one plan, definition and
// profile always give byte-identical receipts.
//   auto receipt = workflow::MatchVideoWorkflowCompatibility(plan, definition, profile);
//   auto st = workflow::ValidateVideoWorkflowCompatibilityReceipt(carried);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "workflow/definition.h"
#include "workflow/video_capability_requirement_plan.h"
#include "workflow/video_workflow_compatibility_profile.h"

namespace workflow {

inline constexpr std::string_view kVideoWorkflowCompatibilityReceiptSchema =
    "tessiva.video_workflow_compatibility_receipt.v1";

struct VideoWorkflowCompatibilityReceipt {
  std::string schema{}, requirement_plan_hash{}, compatibility_profile_id{}, compatibility_profile_hash{},
      application_id{}, workflow_id{};
  int64_t workflow_version = 0;
  std::string workflow_content_hash{}, decision{};
  VideoStrings covered_capabilities{}, covered_quality_gates{};
  std::vector<std::string> covered_checkpoints{}, covered_method_stages{}, covered_features{},
      covered_repair_policies{};
  std::string content_hash{};
  static constexpr auto JsonFields() {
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

// The sealed receipt of a match, which is checked before it is returned: a match whose
// receipt would not validate (nothing required to cover) is no match.
[[nodiscard]] base::Result<VideoWorkflowCompatibilityReceipt> MatchVideoWorkflowCompatibility(
    const VideoCapabilityRequirementPlan& plan, const Definition& definition,
    const VideoWorkflowCompatibilityProfile& profile);
// The six covered lists ascending; the caller's receipt is not changed.
[[nodiscard]] base::Result<VideoWorkflowCompatibilityReceipt> SealVideoWorkflowCompatibilityReceipt(
    const VideoWorkflowCompatibilityReceipt& receipt);
[[nodiscard]] base::Status ValidateVideoWorkflowCompatibilityReceipt(
    const VideoWorkflowCompatibilityReceipt& receipt);

}  // namespace workflow
