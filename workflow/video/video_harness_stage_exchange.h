// The exchange through which a harness works one harness stage of a parent production:
// the stage request (input snapshot, governance and capability pins, response schema,
// deadline, budget), the harness's stage result, the independent output validation and
// the stage commit, and their recording in the parent state. Every record carries the
// stage revision and hashes it was made for: a result for another revision or snapshot
// is stale, one for another run, stage or coordination foreign, and repeats change
// nothing.
//   auto req = workflow::BuildVideoHarnessStageRequest(state, def, rev, input, pin, schema, 1, deadline,
//   budget); auto decision = workflow::ClassifyVideoHarnessStageResult(*req, result, stored_commit);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "workflow/video/video_governance_runtime_binding.h"
#include "workflow/video/video_production_parent_state.h"

namespace workflow {

// Validation and commit recording compare these strings exactly. Changing one, even just its
// version suffix, makes records written with the old value fail.
inline constexpr std::string_view kVideoHarnessStageRequestSchema = "tessiva.harness_stage_request.v1";
inline constexpr std::string_view kVideoHarnessStageResultSchema = "tessiva.harness_stage_result.v1";
inline constexpr std::string_view kVideoHarnessOutputValidationSchema =
    "tessiva.harness_output_validation.v1";
inline constexpr std::string_view kVideoHarnessStageCommitSchema = "tessiva.harness_stage_commit.v1";

// Names the response schema and fixes its content. The hash goes into the idempotency key and is
// what a result and a validation are compared with; the ref only has to be non-empty.
struct VideoHarnessResponseSchemaPin {
  std::string schema_ref{}, content_hash{};
  // Lists the members the JSON codec knows, under their wire names. A member added to the struct
  // needs an entry here as well, which holds for the other records below too.
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessResponseSchemaPin;
    return json::Fields(json::Field("schema_ref", &R::schema_ref),
                        json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessResponseSchemaPin);

// Limits sent along with a request. They are not part of the idempotency key, so a changed token
// limit alone does not make a new submission.
struct VideoHarnessStageBudget {
  // The defaults do not form a valid budget: max_requests has to be set to 1, while max_tokens may
  // stay at 0 but must not be negative.
  int64_t max_requests = 0, max_tokens = 0;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessStageBudget;
    return json::Fields(json::Field("max_requests", &R::max_requests),
                        json::Field("max_tokens", &R::max_tokens))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessStageBudget);

// Best made with BuildVideoHarnessStageRequest, which derives both ids and validates the whole. A
// default-constructed request is invalid, since its revision, attempt and deadline are all unset.
struct VideoHarnessStageRequest {
  std::string schema{}, coordination_id{}, production_run_id{}, parent_workflow_instance_id{}, stage_code{};
  // Counts from 1. It is hashed into both the coordination id and the idempotency key, so revision
  // 2 of a stage gets new ids even with the same input.
  int64_t stage_revision = 0;
  // Needs a schema, an artifact ref and a hash. Only the hash goes into the ids and comes back in
  // the result.
  VideoHarnessArtifactPin input_snapshot{};
  // Copied from the parent state. Submission compares the whole pin with the state again, so a
  // request built before the package changed is refused.
  VideoGovernancePackagePin governance_package{};
  VideoGovernanceCapabilityPin capability{};
  VideoHarnessResponseSchemaPin response_schema{};
  // Has to equal the key recomputed from the other fields. Set it again after changing a hashed
  // one.
  std::string idempotency_key{};
  // Starts at 1 and is not hashed: attempt 2 of the same work keeps the coordination id and the
  // key of attempt 1.
  int64_t attempt = 0;
  // Converted to UTC when the request is built. A zero time counts as unset and is refused.
  base::Timestamp deadline_at{};
  VideoHarnessStageBudget budget{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessStageRequest;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("coordination_id", &R::coordination_id),
               json::Field("production_run_id", &R::production_run_id),
               json::Field("parent_workflow_instance_id", &R::parent_workflow_instance_id),
               json::Field("stage_code", &R::stage_code), json::Field("stage_revision", &R::stage_revision),
               json::Field("input_snapshot", &R::input_snapshot),
               json::Field("governance_package", &R::governance_package),
               json::Field("capability", &R::capability), json::Field("response_schema", &R::response_schema),
               json::Field("idempotency_key", &R::idempotency_key), json::Field("attempt", &R::attempt),
               json::Field("deadline_at", &R::deadline_at), json::Field("budget", &R::budget))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessStageRequest);

// Repeats the ids, the revision and the hashes of the request it answers, so that it can be
// matched without trusting the order in which results arrive.
struct VideoHarnessStageResult {
  std::string schema{}, coordination_id{}, production_run_id{}, parent_workflow_instance_id{}, stage_code{};
  int64_t stage_revision = 0;
  // Holds just the hash of the input, to be compared with input_snapshot.content_hash of the
  // request; a difference makes the result stale.
  std::string input_content_hash{};
  VideoGovernancePackagePin governance_package{};
  // The three hashes answer to capability.binding_content_hash, capability.contract_content_hash
  // and response_schema.content_hash in the request. The outcome is one of "proposed",
  // "needs_interaction", "rejected" and "failed".
  std::string capability_binding_hash{}, contract_content_hash{}, response_schema_hash{}, outcome{};
  // Set for a proposed outcome and for no other: a proposal without it and a failure with it are
  // both invalid results.
  std::optional<VideoHarnessArtifactPin> output{};
  std::vector<std::string> evidence_refs{}, uncertainties{};
  // From 0 to 1 with both ends allowed; NaN is refused. Beyond this range check no decision
  // depends on it, so a proposal at 0.1 is as much a commit candidate as one at 0.9.
  double confidence = 0;
  // Both are required whatever the outcome, a failure included, because the commit and the
  // non-commit recording each copy them into the stage.
  std::string execution_receipt_ref{}, usage_receipt_ref{};
  base::Timestamp received_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessStageResult;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("coordination_id", &R::coordination_id),
               json::Field("production_run_id", &R::production_run_id),
               json::Field("parent_workflow_instance_id", &R::parent_workflow_instance_id),
               json::Field("stage_code", &R::stage_code), json::Field("stage_revision", &R::stage_revision),
               json::Field("input_content_hash", &R::input_content_hash),
               json::Field("governance_package", &R::governance_package),
               json::Field("capability_binding_hash", &R::capability_binding_hash),
               json::Field("contract_content_hash", &R::contract_content_hash),
               json::Field("response_schema_hash", &R::response_schema_hash),
               json::Field("outcome", &R::outcome), json::Field("output", &R::output, json::kOmitEmpty),
               json::Field("evidence_refs", &R::evidence_refs, json::kOmitEmpty),
               json::Field("uncertainties", &R::uncertainties, json::kOmitEmpty),
               json::Field("confidence", &R::confidence),
               json::Field("execution_receipt_ref", &R::execution_receipt_ref),
               json::Field("usage_receipt_ref", &R::usage_receipt_ref),
               json::Field("received_at", &R::received_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessStageResult);

// A validator's verdict on one output, tied to it by coordination id, output hash and response
// schema hash. All three must match the result before it can be committed.
struct VideoHarnessOutputValidation {
  std::string schema{}, coordination_id{}, output_content_hash{}, response_schema_hash{}, validator_code{};
  // Counts from 1, so the default of 0 marks a record that was not filled in and fails validation.
  int64_t validator_version = 0;
  // Decides alone whether a commit is possible. Finding codes do not block one, so a validation
  // may pass and still list findings.
  bool passed = false;
  std::vector<std::string> finding_codes{};
  // Must not be blank; the commit keeps it as output_validation_receipt_ref.
  std::string receipt_ref{};
  base::Timestamp validated_at{};
  // Filled by SealVideoHarnessOutputValidation once the other fields are final. An unsealed record
  // fails validation, so sealing has to come first.
  std::string content_hash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessOutputValidation;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("coordination_id", &R::coordination_id),
               json::Field("output_content_hash", &R::output_content_hash),
               json::Field("response_schema_hash", &R::response_schema_hash),
               json::Field("validator_code", &R::validator_code),
               json::Field("validator_version", &R::validator_version), json::Field("passed", &R::passed),
               json::Field("finding_codes", &R::finding_codes, json::kOmitEmpty),
               json::Field("receipt_ref", &R::receipt_ref), json::Field("validated_at", &R::validated_at),
               json::Field("content_hash", &R::content_hash))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessOutputValidation);

// The lasting record of an accepted output. It keeps the hashes of what the output was made from
// and checked against, so it can be applied to the parent state without the request, result or
// validation at hand.
struct VideoHarnessStageCommit {
  std::string schema{}, commit_id{}, coordination_id{}, production_run_id{}, parent_workflow_instance_id{},
      stage_code{};
  int64_t stage_revision = 0;
  // Of the governance package only the hash is kept, and it must equal that of the parent state
  // when the commit is applied. The validation appears twice, by receipt and by content hash,
  // which ties the commit to one exact validation record.
  std::string input_content_hash{}, output_artifact_ref{}, output_content_hash{}, governance_package_hash{},
      capability_binding_hash{}, contract_content_hash{}, response_schema_hash{},
      output_validation_receipt_ref{}, output_validation_hash{}, execution_receipt_ref{}, usage_receipt_ref{},
      content_hash{};
  // In UTC and never zero when made by CommitVideoHarnessStageResult. It becomes the updated_at of
  // both the stage and the parent.
  base::Timestamp committed_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessStageCommit;
    return json::Fields(
               json::Field("schema", &R::schema), json::Field("commit_id", &R::commit_id),
               json::Field("coordination_id", &R::coordination_id),
               json::Field("production_run_id", &R::production_run_id),
               json::Field("parent_workflow_instance_id", &R::parent_workflow_instance_id),
               json::Field("stage_code", &R::stage_code), json::Field("stage_revision", &R::stage_revision),
               json::Field("input_content_hash", &R::input_content_hash),
               json::Field("output_artifact_ref", &R::output_artifact_ref),
               json::Field("output_content_hash", &R::output_content_hash),
               json::Field("governance_package_hash", &R::governance_package_hash),
               json::Field("capability_binding_hash", &R::capability_binding_hash),
               json::Field("contract_content_hash", &R::contract_content_hash),
               json::Field("response_schema_hash", &R::response_schema_hash),
               json::Field("output_validation_receipt_ref", &R::output_validation_receipt_ref),
               json::Field("output_validation_hash", &R::output_validation_hash),
               json::Field("execution_receipt_ref", &R::execution_receipt_ref),
               json::Field("usage_receipt_ref", &R::usage_receipt_ref),
               json::Field("content_hash", &R::content_hash), json::Field("committed_at", &R::committed_at))
        .CaseInsensitive();
  }
};
BASE_JSON_RECORD_CODEC(VideoHarnessStageCommit);

// Dispositions: commit_candidate, duplicate_result, stale_result, contract_rejected,
// needs_interaction, failed.
struct VideoHarnessResultDecision {
  // For a malformed request or result the code is the text of the validation error. It is empty
  // for a commit candidate, a duplicate and needs_interaction, and is then left out of the JSON.
  std::string disposition{}, error_code{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = VideoHarnessResultDecision;
    return json::Fields(json::Field("disposition", &R::disposition),
                        json::Field("error_code", &R::error_code, json::kOmitEmpty));
  }
  // Compares the code as well: two stale_result decisions differ if one has
  // "video_harness_stage_result_snapshot_stale" and the other
  // "video_harness_stage_already_committed".
  bool operator==(const VideoHarnessResultDecision&) const = default;
};
BASE_JSON_RECORD_CODEC(VideoHarnessResultDecision);

// What recording a result that is not a commit gives back: the state (empty on an
// error), the decision reached and the error.
struct VideoHarnessNonCommitRecording {
  // Holds the unchanged input state when the decision is stale, so an ok status does not mean that
  // something was written; compare the revision to find out.
  VideoProductionParentState state{};
  // Empty only when the parent state itself was invalid, because classification had not yet run.
  VideoHarnessResultDecision decision{};
  // Check it before using the state. A commit candidate also ends here as an error, since it
  // belongs to the commit path.
  base::Status status{};
};

// --- derived identifiers: SHA-256 over the parts joined with NUL, as stored ---

// "coord." and the first 32 hex digits over run, stage, revision, input hash, package
// hash and capability binding hash.
std::string VideoHarnessStageCoordinationID(std::string_view production_run_id, std::string_view stage_code,
                                            int64_t stage_revision, std::string_view input_content_hash,
                                            std::string_view package_content_hash,
                                            std::string_view binding_content_hash);
// "hstage." and 64 hex digits; attempt, deadline and budget are not part of it.
std::string BuildVideoHarnessStageIdempotencyKey(const VideoHarnessStageRequest& request);
// "commit." and 64 hex digits over the coordination id and the output hash.
std::string VideoHarnessStageCommitID(std::string_view coordination_id, std::string_view output_content_hash);

// --- records ---

[[nodiscard]] base::Result<VideoHarnessStageRequest> BuildVideoHarnessStageRequest(
    const VideoProductionParentState& state, const VideoParentStageDefinition& stage, int64_t stage_revision,
    const VideoHarnessArtifactPin& input, const VideoGovernanceCapabilityPin& capability,
    const VideoHarnessResponseSchemaPin& response_schema, int64_t attempt, base::Timestamp deadline,
    const VideoHarnessStageBudget& budget);
// Reports the first problem found and changes nothing; BuildVideoHarnessStageRequest,
// classification and submission all run it.
[[nodiscard]] base::Status ValidateVideoHarnessStageRequest(const VideoHarnessStageRequest& request);
// A result that passes is well formed but may still be foreign or stale, which takes the request
// to tell.
[[nodiscard]] base::Status ValidateVideoHarnessStageResult(const VideoHarnessStageResult& result);
[[nodiscard]] base::Status ValidateVideoHarnessOutputValidation(
    const VideoHarnessOutputValidation& validation);
// The standard seal of an output validation (made by validators outside this system).
[[nodiscard]] base::Result<VideoHarnessOutputValidation> SealVideoHarnessOutputValidation(
    const VideoHarnessOutputValidation& validation);
// Never fails: every problem is a decision, a malformed record's error in error_code.
VideoHarnessResultDecision ClassifyVideoHarnessStageResult(
    const VideoHarnessStageRequest& request, const VideoHarnessStageResult& result,
    const std::optional<VideoHarnessStageCommit>& stored);
// The sealed commit of a commit candidate whose output passed the validation.
[[nodiscard]] base::Result<VideoHarnessStageCommit> CommitVideoHarnessStageResult(
    const VideoHarnessStageRequest& request, const VideoHarnessStageResult& result,
    const VideoHarnessOutputValidation& validation, base::Timestamp committed_at);

// --- recording in the parent state ---

[[nodiscard]] base::Result<VideoProductionParentState> MarkVideoHarnessStageSubmitted(
    const VideoProductionParentState& state, const VideoHarnessStageRequest& request, base::Timestamp at);
// Applying the same commit again returns the state as it was, with no new revision; another output
// for a committed stage is an error.
[[nodiscard]] base::Result<VideoProductionParentState> ApplyVideoHarnessStageCommit(
    const VideoProductionParentState& state, const VideoHarnessStageCommit& commit);
// Call it after the submission has been recorded and only for results that are not commit
// candidates. The time given is used for both the stage and the parent.
VideoHarnessNonCommitRecording ApplyVideoHarnessNonCommitResult(const VideoProductionParentState& state,
                                                                const VideoHarnessStageRequest& request,
                                                                const VideoHarnessStageResult& result,
                                                                base::Timestamp at);

}  // namespace workflow
