// A deterministic quality gate's raw output made into a governed verdict: the sealed
// structured review report, a disposition (accepted, repairable, human_review_required)
// and, for a failed gate, repair-ready quality issues authorised by the workflow's
// compatibility profile and the requirement plan's repair policies. A person may later
// confirm findings of a gate that asked for review (they become issues) or accept a soft
// gate's observation under an evidence-only profile (a sealed acceptance).
//   auto out = workflow::CompileVideoDeterministicQualityGateOutput(request);
//   auto confirmed = workflow::ConfirmVideoQualityGateFindings(confirmation);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/video/production_run_context.h"
#include "workflow/video/video_harness_governance.h"
#include "workflow/video/video_production_manifest.h"
#include "workflow/video/video_production_method_snapshot.h"
#include "workflow/video/video_quality_issue.h"
#include "workflow/video/video_structured_review.h"

namespace workflow {

// In memory only.
struct VideoDeterministicQualityGateCompileRequest {
  Definition definition{};
  Node node{};
  ProductionRunContext context{};
  base::json::Object raw_output{};
  std::string dispatch_id{};
  base::Timestamp evaluated_at{};
};

struct VideoHumanConfirmedQualityGateCompileRequest {
  Definition definition{};
  Node node{};
  ProductionRunContext context{};
  base::json::Object compiled_output{};
  std::vector<std::string> confirmed_finding_codes{};
  ProductionApprovalEvidence approval{};
  std::string dispatch_id{};
  base::Timestamp confirmed_at{};
};

struct VideoHumanAcceptedQualityGateCompileRequest {
  Node node{};
  ProductionRunContext context{};
  base::json::Object compiled_output{};
  ProductionApprovalEvidence approval{};
  base::Timestamp accepted_at{};
};

// A copy of the raw output with structured_review_report, passed, quality_disposition and,
// for outcome fail, quality_issues. The raw output is only read.
[[nodiscard]] base::Result<base::json::Object> CompileVideoDeterministicQualityGateOutput(
    const VideoDeterministicQualityGateCompileRequest& request);

// The findings named by the human, each the first finding carrying its code, as sealed
// issues with the confirmation in their observed evidence; passed false, "repairable".
[[nodiscard]] base::Result<base::json::Object> ConfirmVideoQualityGateFindings(
    const VideoHumanConfirmedQualityGateCompileRequest& request);
// passed true, "accepted_by_human", a sealed human_acceptance, no quality_issues.
[[nodiscard]] base::Result<base::json::Object> AcceptVideoQualityGateObservation(
    const VideoHumanAcceptedQualityGateCompileRequest& request);

// --- the steps, for the human decisions and for tests ---

// The review question a gate definition asks.
VideoHarnessReviewQuestion VideoQualityGateQuestion(const VideoReviewGateDefinition& gate);

// The measurement in a raw output, checked against the gate's question and its provenance.
[[nodiscard]] base::Result<VideoDeterministicReviewResult> DecodeDeterministicQualityObservation(
    const base::json::Object& raw_output, const VideoReviewGateDefinition& gate, std::string_view dispatch_id,
    const base::Timestamp& evaluated_at);

// The sealed master review contract of the one gate.
[[nodiscard]] base::Result<VideoHarnessReviewContract> CompileNodeReviewContract(
    const VideoDeterministicQualityGateCompileRequest& request, const VideoReviewGateDefinition& gate);

// One sealed, validated issue per finding, in finding order.
[[nodiscard]] base::Result<std::vector<VideoQualityIssue>> CompileAuthorizedQualityIssues(
    const VideoDeterministicQualityGateCompileRequest& request, const VideoReviewGateDefinition& gate,
    const VideoDeterministicReviewResult& result, const VideoStructuredReviewReport& report);

// Where a finding is: its valid time ranges (else the whole clip when duration_ms is
// known) and its regions with four-number boxes.
std::pair<std::vector<VideoTimeRange>, std::vector<VideoRegionRef>> QualityFindingLocalization(
    const base::json::Object& finding, const base::json::Object& measured_values);

// "<prefix>.<24 lower-case hex digits of the SHA-256 of source>".
std::string StableVideoQualityID(std::string_view prefix, std::string_view source);

// A JSON round trip; nothing that can be written gives an empty object.
base::json::Object CloneVideoQualityMap(const base::json::Object* object);
// A list's text items, trimmed, blanks dropped (a list read from JSON is a list of values).
std::vector<std::string> QualityStringSlice(const base::json::Value* value);
// A number as a double; anything else (absent included) -1.
double QualityNumber(const base::json::Value* value);
// Every item a number of 0 or more; false otherwise.
bool QualityNumberSlice(const base::json::Value* value, std::vector<double>& out);
// Trimmed, blanks and repeats dropped, ascending byte order.
std::vector<std::string> SortedUniqueVideoQualityValues(const std::vector<std::string>& values);

}  // namespace workflow
