// Quality gate outcomes: the sealed, localised quality issue a failed gate raises, the
// human acceptance record of a soft gate, and the three readers the run coordinator
// picks by the gate output (pass, failure, human review).
//   auto sealed = workflow::SealVideoQualityIssue(issue);
//   auto failure = workflow::DecodeAndValidateVideoQualityGateFailure(output, node, context);
//   if (failure) use(failure->report.content_hash, failure->issues);
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/video/production_run_context.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_production_manifest.h"
#include "workflow/video/video_structured_review.h"

namespace workflow {

inline constexpr std::string_view kVideoQualityIssueSchema = "tessiva.video_quality_issue.v1";
inline constexpr std::string_view kVideoQualityHumanAcceptanceSchema =
    "tessiva.video_quality_human_acceptance.v1";

struct VideoTimeRange {
  double start_seconds = 0, end_seconds = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoTimeRange;
    return json::Fields(json::Field("start_seconds", &R::start_seconds),
                        json::Field("end_seconds", &R::end_seconds))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoTimeRange);

// box: minimum x, minimum y, maximum x, maximum y.
struct VideoRegionRef {
  double frame_timestamp_seconds = 0;
  std::string coordinate_space{};
  std::array<double, 4> box{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoRegionRef;
    return json::Fields(json::Field("frame_timestamp_seconds", &R::frame_timestamp_seconds),
                        json::Field("coordinate_space", &R::coordinate_space), json::Field("box", &R::box))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoRegionRef);

struct VideoRepairBudget {
  int64_t max_attempts = 0, max_affected_nodes = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoRepairBudget;
    return json::Fields(json::Field("max_attempts", &R::max_attempts),
                        json::Field("max_affected_nodes", &R::max_affected_nodes))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoRepairBudget);

struct VideoQualityIssue {
  std::string schema{}, issue_id{}, issue_code{}, failed_gate{}, review_report_hash{}, artifact_ref{};
  std::vector<VideoTimeRange> time_ranges{};
  std::vector<VideoRegionRef> region_refs{};
  base::json::Nullable<base::json::Object> observed_evidence{};
  VideoStrings evidence_refs{}, expected_constraints{};
  std::string policy_code{};
  VideoStrings allowed_change_actions{}, preserve_constraints{}, candidate_affected_node_ids{};
  std::vector<std::string> confirmation_reason_codes{};
  bool requires_treatment_expansion = false;
  VideoRepairBudget repair_budget{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoQualityIssue;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("issue_id", &R::issue_id),
               json::Field("issue_code", &R::issue_code), json::Field("failed_gate", &R::failed_gate),
               json::Field("review_report_hash", &R::review_report_hash),
               json::Field("artifact_ref", &R::artifact_ref),
               json::Field("time_ranges", &R::time_ranges, omit),
               json::Field("region_refs", &R::region_refs, omit),
               json::Field("observed_evidence", &R::observed_evidence),
               json::Field("evidence_refs", &R::evidence_refs),
               json::Field("expected_constraints", &R::expected_constraints),
               json::Field("policy_code", &R::policy_code),
               json::Field("allowed_change_actions", &R::allowed_change_actions),
               json::Field("preserve_constraints", &R::preserve_constraints),
               json::Field("candidate_affected_node_ids", &R::candidate_affected_node_ids),
               json::Field("confirmation_reason_codes", &R::confirmation_reason_codes, omit),
               json::Field("requires_treatment_expansion", &R::requires_treatment_expansion, omit),
               json::Field("repair_budget", &R::repair_budget), json::Field("content_hash", &R::content_hash),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoQualityIssue);

// A human's acceptance of a soft gate's observation under an evidence-only profile.
struct VideoQualityHumanAcceptance {
  std::string schema{}, gate_code{}, review_report_hash{}, artifact_content_hash{};
  VideoStrings artifact_refs{};
  ProductionApprovalEvidence approval{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoQualityHumanAcceptance;
    return json::Fields(json::Field("schema", &R::schema), json::Field("gate_code", &R::gate_code),
                        json::Field("review_report_hash", &R::review_report_hash),
                        json::Field("artifact_content_hash", &R::artifact_content_hash),
                        json::Field("artifact_refs", &R::artifact_refs),
                        json::Field("approval", &R::approval), json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoQualityHumanAcceptance);

// Time ranges by start then end, regions by frame time (ties on each element's own
// bytes), the six text lists ascending; the caller's issue is not changed.
[[nodiscard]] base::Result<VideoQualityIssue> SealVideoQualityIssue(const VideoQualityIssue& issue);
[[nodiscard]] base::Status ValidateVideoQualityIssue(const VideoQualityIssue& issue);

// artifact_refs ascending; the sealed copy keeps that order.
[[nodiscard]] base::Result<VideoQualityHumanAcceptance> SealVideoQualityHumanAcceptance(
    const VideoQualityHumanAcceptance& acceptance);
[[nodiscard]] base::Status ValidateVideoQualityHumanAcceptance(const VideoQualityHumanAcceptance& acceptance);

// The text items of the list under key that are not blank, untrimmed, in order; anything
// else (or nothing) gives an empty list. A list read from JSON is a list of values, so a
// blank text is dropped even when every item is a text.
std::vector<std::string> ConfigStringList(const base::json::Object& config, std::string_view key);

// Breadth first from the anchors along edges source to target, each node once, the
// successors of a node queued in ascending order; the visited nodes in definition order.
// An anchor that names no node: "video_repair_plan_node_missing:<id>".
[[nodiscard]] base::Result<std::vector<std::string>> DeterministicDownstreamClosure(
    const std::vector<std::string>& anchors, const Definition& definition);

// schema v3 with a requirement plan and a compatibility profile.
bool IsVideoQualityV3Context(const ProductionRunContext& context);

struct VideoQualityGateFailure {
  VideoStructuredReviewReport report{};
  std::vector<VideoQualityIssue> issues{};  // in output order
};

// The readers of a quality gate node's output; none changes its arguments.
[[nodiscard]] base::Result<VideoQualityGateFailure> DecodeAndValidateVideoQualityGateFailure(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context);
[[nodiscard]] base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGatePass(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context);
[[nodiscard]] base::Result<VideoStructuredReviewReport> DecodeAndValidateVideoQualityGateHumanReview(
    const base::json::Object& output, const Node& node, const ProductionRunContext& context);

}  // namespace workflow
