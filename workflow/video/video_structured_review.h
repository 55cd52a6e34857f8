// The structured review of a video artifact: one result per question of the master
// review contract, failures sorted by blocking policy, and one decision (block, wait for
// a human, revise, pass). Gate output readers validate every report they are given.
//   auto report = workflow::AggregateVideoStructuredReview("review.1", master, measured, &harness,
//                                                          humans, now);
//   auto st = workflow::ValidateVideoStructuredReviewReport(*report);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"
#include "workflow/video/video_harness_governance.h"

namespace workflow {

// Written into new reports and compared exactly on validation, so changing this text makes stored
// reports invalid.
inline constexpr std::string_view kVideoStructuredReviewReportSchema =
    "tessiva.video_structured_review_report.v1";

// One question's line in the report. Gate level, executor and capability are copied from the
// contract, so an entry can be read without it.
struct VideoReviewResultEntry {
  // Besides the outcomes of the results, outcome can hold "waiting_human" or
  // "skipped_upstream_block", which aggregation sets itself.
  std::string question_code{}, gate_level{}, executor_class{}, capability_code{}, outcome{};
  // Both stay empty for a waiting or skipped question; a human answer fills only the evidence.
  std::vector<std::string> artifact_refs{}, evidence_refs{};
  // The provider's receipt for a measurement, the confirmation for a human answer, empty for a
  // semantic one. Validation requires it for measurements.
  std::string execution_receipt_ref{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoReviewResultEntry;
    // Fields marked with this are left out of the JSON when empty, so a waiting entry shows just
    // its five leading strings.
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("question_code", &R::question_code), json::Field("gate_level", &R::gate_level),
               json::Field("executor_class", &R::executor_class),
               json::Field("capability_code", &R::capability_code), json::Field("outcome", &R::outcome),
               json::Field("artifact_refs", &R::artifact_refs, omit),
               json::Field("evidence_refs", &R::evidence_refs, omit),
               json::Field("execution_receipt_ref", &R::execution_receipt_ref, omit))
        .CaseInsensitive();
  }
};
// Pairs with the DEFINE line in video_structured_review_json.cpp; a new record needs both.
BASE_JSON_RECORD_CODEC(VideoReviewResultEntry);

// Sealed as a whole: changing a field that enters the hash requires sealing again, or validation
// reports a mismatch.
struct VideoStructuredReviewReport {
  // semantic_contract_hash is empty when the contract has no semantic question. decision is one of
  // "pass", "block", "revise" and "waiting_human".
  std::string schema{}, report_id{}, master_contract_hash{}, semantic_contract_hash{}, decision{};
  // Can be absent as well as empty, so read it through Items unless its presence is already
  // established.
  VideoList<VideoReviewResultEntry> results{};
  // Each code here must also name an entry in results. All three lists are kept whatever the
  // decision, so a blocked report still shows what waits or needs revision.
  std::vector<std::string> blocking_question_codes{}, revision_question_codes{},
      waiting_human_question_codes{};
  // Taken after entries and code lists are sorted, so their order does not influence it.
  std::string content_hash{};
  // Aggregation stores it in UTC; a zero time is refused.
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoStructuredReviewReport;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("schema", &R::schema), json::Field("report_id", &R::report_id),
                        json::Field("master_contract_hash", &R::master_contract_hash),
                        json::Field("semantic_contract_hash", &R::semantic_contract_hash, omit),
                        json::Field("decision", &R::decision), json::Field("results", &R::results),
                        json::Field("blocking_question_codes", &R::blocking_question_codes, omit),
                        json::Field("revision_question_codes", &R::revision_question_codes, omit),
                        json::Field("waiting_human_question_codes", &R::waiting_human_question_codes, omit),
                        json::Field("content_hash", &R::content_hash),
                        json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoStructuredReviewReport);

// One measurement of a deterministic media or vision capability.
struct VideoDeterministicReviewResult {
  // The first four must equal the question's own values. outcome is "pass", "fail", "unknown",
  // "not_applicable" or "error".
  std::string question_code{}, capability_code{}, metric_code{}, threshold_profile_ref{}, outcome{};
  // Free-form, but refused if a key looks like a secret; the same holds for analyzer and validity.
  base::json::Object measured_values{};
  std::vector<base::json::Object> findings{};
  // Optional; when given it must be a well-formed SHA-256 reference.
  std::string artifact_content_hash{};
  // validity must hold a string "status" of "limited" or "invalid" when the outcome is "unknown".
  base::json::Object analyzer{}, validity{};
  // Both need at least one item, even for a passing measurement. They are written to JSON even
  // when empty, unlike the entry's lists.
  VideoStrings artifact_refs{}, evidence_refs{};
  // Must not be blank; it becomes the entry's execution_receipt_ref.
  std::string provider_execution_receipt_ref{};
  base::Timestamp evaluated_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoDeterministicReviewResult;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(
               json::Field("question_code", &R::question_code),
               json::Field("capability_code", &R::capability_code),
               json::Field("metric_code", &R::metric_code),
               json::Field("threshold_profile_ref", &R::threshold_profile_ref),
               json::Field("outcome", &R::outcome), json::Field("measured_values", &R::measured_values, omit),
               json::Field("findings", &R::findings, omit),
               json::Field("artifact_content_hash", &R::artifact_content_hash, omit),
               json::Field("analyzer", &R::analyzer, omit), json::Field("validity", &R::validity, omit),
               json::Field("artifact_refs", &R::artifact_refs),
               json::Field("evidence_refs", &R::evidence_refs),
               json::Field("provider_execution_receipt_ref", &R::provider_execution_receipt_ref),
               json::Field("evaluated_at", &R::evaluated_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoDeterministicReviewResult);

// One human answer, with the confirmation it rests on.
struct VideoHumanReviewResult {
  // outcome is "pass", "fail" or "not_applicable", the last only where the question's policy is
  // "allow". Actor and confirmation must not be blank.
  std::string question_code{}, outcome{}, actor_id{}, confirmation_ref{};
  std::vector<std::string> evidence_refs{};
  // A zero time makes the answer invalid.
  base::Timestamp decided_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHumanReviewResult;
    return json::Fields(json::Field("question_code", &R::question_code), json::Field("outcome", &R::outcome),
                        json::Field("actor_id", &R::actor_id),
                        json::Field("confirmation_ref", &R::confirmation_ref),
                        json::Field("evidence_refs", &R::evidence_refs, json::kOmitEmpty),
                        json::Field("decided_at", &R::decided_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHumanReviewResult);

// "fail", "unknown" or "error" after trimming.
bool IsFailingVideoReviewOutcome(std::string_view outcome);

// harness may be null (no binding review given). The report is sealed; its entries are
// listed by question code.
[[nodiscard]] base::Result<VideoStructuredReviewReport> AggregateVideoStructuredReview(
    std::string_view report_id, const VideoHarnessReviewContract& master,
    const std::vector<VideoDeterministicReviewResult>& deterministic,
    const VideoHarnessBindingReview* harness, const std::vector<VideoHumanReviewResult>& human,
    const base::Timestamp& created_at);
// Entries by question code (ties on their bytes), the three code lists ascending; the
// caller's report is not changed.
[[nodiscard]] base::Result<VideoStructuredReviewReport> SealVideoStructuredReviewReport(
    const VideoStructuredReviewReport& report);
// Success means that the fields, the code lists and the hash hold together. The decision is
// checked against its four words, not derived again from the lists.
[[nodiscard]] base::Status ValidateVideoStructuredReviewReport(const VideoStructuredReviewReport& report);
// The question is taken as given: the result is measured against it, and the error codes carry the
// question's code, not the result's.
[[nodiscard]] base::Status ValidateVideoDeterministicReviewResult(
    const VideoDeterministicReviewResult& result, const VideoHarnessReviewQuestion& question);
// Called during aggregation only for answers the contract asks for.
[[nodiscard]] base::Status ValidateVideoHumanReviewResult(const VideoHumanReviewResult& result,
                                                          const VideoHarnessReviewQuestion& question);

}  // namespace workflow
