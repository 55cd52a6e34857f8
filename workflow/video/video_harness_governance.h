// The questions a stage's output must answer before it may pass review (the master
// contract, sealed), its semantic projection (only the questions a harness answers by
// judgement), and the check of a harness's binding review against a contract.
//   auto semantic = workflow::ProjectVideoHarnessReviewContract(master);
//   auto st = workflow::ValidateVideoHarnessBindingReview(review, *semantic);
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"
#include "workflow/video/video_contract.h"

namespace workflow {

// Projection and validation compare this exactly, so changing it turns away contracts sealed under
// the old string.
inline constexpr std::string_view kVideoHarnessReviewContractSchema =
    "tessiva.video_harness_review_contract.v1";
inline constexpr std::string_view kVideoHarnessBindingReviewSchema =
    "tessiva.video_harness_binding_review.v1";

// Validation reads the code, the executor class, the allowed outcomes and the two required flags.
// The other fields are carried unchanged into the projection.
struct VideoHarnessReviewQuestion {
  std::string question_code{}, gate_level{}, executor_class{}, capability_code{}, metric_code{},
      threshold_profile_ref{}, evidence_schema_ref{}, blocking_policy{}, not_applicable_policy{};
  // May be unset, so test it before dereferencing. Sealing sorts it, and its order carries no
  // meaning.
  VideoStrings allowed_outcomes{};
  // Both are waived for an answer of "not_applicable".
  bool evidence_required = false, artifact_required = false;
  // Also sorted by the seal, so a list whose order matters does not belong here.
  std::vector<std::string> required_constraints{};
  base::json::Object execution_parameters{};
  // Fields marked omit are left out of the JSON when empty; the others are written even when
  // empty. Keys are matched without regard to case.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessReviewQuestion;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("question_code", &R::question_code),
                        json::Field("gate_level", &R::gate_level),
                        json::Field("executor_class", &R::executor_class),
                        json::Field("capability_code", &R::capability_code),
                        json::Field("metric_code", &R::metric_code, omit),
                        json::Field("threshold_profile_ref", &R::threshold_profile_ref, omit),
                        json::Field("evidence_schema_ref", &R::evidence_schema_ref),
                        json::Field("blocking_policy", &R::blocking_policy),
                        json::Field("not_applicable_policy", &R::not_applicable_policy),
                        json::Field("allowed_outcomes", &R::allowed_outcomes),
                        json::Field("evidence_required", &R::evidence_required),
                        json::Field("artifact_required", &R::artifact_required),
                        json::Field("required_constraints", &R::required_constraints, omit),
                        json::Field("execution_parameters", &R::execution_parameters, omit))
        .CaseInsensitive();
  }
};
// Declares the codec only. Its definition is in video_harness_governance_json.cpp, so a new record
// needs a line in both places.
BASE_JSON_RECORD_CODEC(VideoHarnessReviewQuestion);

// Any change to a sealed contract leaves content_hash stale, and both projection and validation
// refuse it until it is sealed again.
struct VideoHarnessReviewContract {
  // The four hashes at the end of this list are copied from a master to its projection, so both
  // refer to the same request, treatment, manifest and method.
  std::string schema{}, contract_id{}, stage{}, request_content_hash{}, treatment_content_hash{},
      manifest_content_hash{}, method_content_hash{};
  // May be unset. Validation refuses a contract without questions, and projection refuses a master
  // without semantic ones.
  VideoList<VideoHarnessReviewQuestion> questions{};
  std::string content_hash{};
  base::Timestamp created_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessReviewContract;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("contract_id", &R::contract_id),
               json::Field("stage", &R::stage), json::Field("request_content_hash", &R::request_content_hash),
               json::Field("treatment_content_hash", &R::treatment_content_hash),
               json::Field("manifest_content_hash", &R::manifest_content_hash),
               json::Field("method_content_hash", &R::method_content_hash),
               json::Field("questions", &R::questions), json::Field("content_hash", &R::content_hash),
               json::Field("created_at", &R::created_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessReviewContract);

struct VideoHarnessReviewAnswer {
  // The code must be that of a question in the contract, and the outcome must be, byte for byte,
  // one of those the question allows.
  std::string question_code{}, outcome{};
  // Neither list may hold a blank or repeated entry; " ev.1" repeats "ev.1".
  std::vector<std::string> artifact_refs{}, evidence_refs{};
  // The deviation code is needed for "fail" and "unknown" and must be empty otherwise. The
  // explanation is not checked.
  std::string deviation_code{}, explanation{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessReviewAnswer;
    constexpr auto omit = json::kOmitEmpty;
    return json::Fields(json::Field("question_code", &R::question_code), json::Field("outcome", &R::outcome),
                        json::Field("artifact_refs", &R::artifact_refs, omit),
                        json::Field("evidence_refs", &R::evidence_refs, omit),
                        json::Field("deviation_code", &R::deviation_code, omit),
                        json::Field("explanation", &R::explanation, omit))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessReviewAnswer);

// Handed over in memory by the caller; no JSON form of its own.
struct VideoHarnessBindingReview {
  // The contract hash and the stage tie the review to one contract. "pass" allows no failed
  // answer, while "revise" and "block" need at least one.
  std::string schema{}, review_id{}, contract_hash{}, stage{}, recommendation{};
  // One answer for each question of the contract, in any order.
  std::vector<VideoHarnessReviewAnswer> answers{};
  // From 0 to 1, both included.
  double confidence = 0;
  // Has to be set: the zero time is refused.
  base::Timestamp reviewed_at{};
};

// Questions by code (ties on each question's own bytes), their outcomes and constraints
// ascending; the caller's contract is not changed.
[[nodiscard]] base::Result<VideoHarnessReviewContract> SealVideoHarnessReviewContract(
    const VideoHarnessReviewContract& contract);
// The sealed contract of the master's "semantic_harness" questions, id "<master>.semantic".
[[nodiscard]] base::Result<VideoHarnessReviewContract> ProjectVideoHarnessReviewContract(
    const VideoHarnessReviewContract& master);
// Returns the first broken rule as an error code, in many cases followed by a colon and the
// question's code. Pass the projection, with the review carrying the projection's hash: a master
// that holds questions of other executor classes cannot be satisfied.
[[nodiscard]] base::Status ValidateVideoHarnessBindingReview(const VideoHarnessBindingReview& review,
                                                             const VideoHarnessReviewContract& contract);

}  // namespace workflow
