// Reading a quality gate node's output. The coordinator picks the reader by the output:
// `passed` true goes to the pass reader, `passed` false with disposition
// "human_review_required" to the human-review reader, any other to the failure reader. A
// reader returns the structured review report the output carries (and, for failures, the
// quality issues it raises), or the first failing rule.
//   auto failed = workflow::DecodeAndValidateVideoQualityGateFailure(output, node, context);
#pragma once

#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "workflow/definition.h"
#include "workflow/production_run_context.h"
#include "workflow/video_quality_issue.h"
#include "workflow/video_structured_review.h"

namespace workflow {

struct VideoQualityGateFailure {
  VideoStructuredReviewReport report{};
  std::vector<VideoQualityIssue> issues{};
};

// The report and the issues as read, in their given order.
[[nodiscard]] base::Result<VideoQualityGateFailure> DecodeAndValidateVideoQualityGateFailure(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context);
[[nodiscard]] base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGatePass(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context);
[[nodiscard]] base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGateHumanReview(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context);

}  // namespace workflow
