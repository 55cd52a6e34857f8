/*
 * Builds a stage request from the parent state, judges the result that comes back and records the
 * outcome in a new copy of that state. Ids are hashes over the request's own parts, so equal parts
 * give equal ids. A result is first checked alone and then compared with its request; the
 * disposition picks the path. A commit candidate needs a passed output validation and becomes a
 * sealed commit, while rejections, failures and requests for interaction are recorded without one.
 * Submission comes before that second path, which compares the coordination id stored in the
 * stage.
 */
#include "workflow/video/video_harness_stage_exchange.h"

#include <cmath>
#include <initializer_list>

#include "base/crypto.h"
#include "base/text.h"

namespace workflow {
namespace {

// These strings are also written to last_disposition and into commit error texts, so respelling
// one changes stored data as well as the comparisons below.
constexpr std::string_view kCommitCandidate = "commit_candidate", kDuplicate = "duplicate_result",
                           kStale = "stale_result", kRejected = "contract_rejected",
                           kNeedsInteraction = "needs_interaction", kFailedDisposition = "failed";

// The separator keeps the part boundaries in the hashed text: ("ab", "c") and ("a", "bc") would
// both be "abc" without it and share a digest. The order of the parts counts too, so reordering
// them at a call site changes the ids derived there.
std::string JoinedDigestHex(std::initializer_list<std::string_view> parts) {
  std::string text;
  // A flag rather than a test for empty text, so that an empty leading part still gets its
  // separator: ("", "a") hashes NUL and "a", not just "a".
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) text.push_back('\0');
    first = false;
    text.append(p);
  }
  return base::Sha256Hex(text);
}

// Points sealing and verification at the same hash field. Both must use this one rule, or a sealed
// validation would fail its own check.
const ContentHashRule<VideoHarnessOutputValidation> kValidationHash{
    .hash = [](VideoHarnessOutputValidation& v) -> std::string& { return v.content_hash; }};
const ContentHashRule<VideoHarnessStageCommit> kCommitHash{
    .hash = [](VideoHarnessStageCommit& c) -> std::string& { return c.content_hash; }};

// A decision without a code is one that reports no error: commit candidate, duplicate and
// needs_interaction.
VideoHarnessResultDecision Decide(std::string_view disposition, std::string_view code = {}) {
  return {.disposition = std::string(disposition), .error_code = std::string(code)};
}

}  // namespace

// The substr cuts the digest alone, not the prefix, so the id is 6 + 32 = 38 characters long.
// Contract and response schema hashes are left out: two requests that differ only in those share a
// coordination id but get different idempotency keys.
std::string VideoHarnessStageCoordinationID(std::string_view production_run_id, std::string_view stage_code,
                                            int64_t stage_revision, std::string_view input_content_hash,
                                            std::string_view package_content_hash,
                                            std::string_view binding_content_hash) {
  const std::string revision = std::to_string(stage_revision);
  return "coord." + JoinedDigestHex({production_run_id, stage_code, revision, input_content_hash,
                                     package_content_hash, binding_content_hash})
                        .substr(0, 32);
}

// Reads the finished request, so the hashed fields have to be set before the call. Attempts 1 and
// 2 of an otherwise equal request give the same key, which lets a repeated submission be
// recognised.
std::string BuildVideoHarnessStageIdempotencyKey(const VideoHarnessStageRequest& r) {
  const std::string revision = std::to_string(r.stage_revision);
  return "hstage." + JoinedDigestHex({r.production_run_id, r.parent_workflow_instance_id, r.stage_code,
                                      revision, r.input_snapshot.content_hash,
                                      r.governance_package.content_hash, r.capability.binding_content_hash,
                                      r.capability.contract_content_hash, r.response_schema.content_hash});
}

// The commit time is not a part, so committing the same output again for the same coordination
// gives the same id.
std::string VideoHarnessStageCommitID(std::string_view coordination_id,
                                      std::string_view output_content_hash) {
  return "commit." + JoinedDigestHex({coordination_id, output_content_hash});
}

// Takes the run, the workflow instance and the governance package from the parent state rather
// than from the caller, so a built request agrees with the state it is later submitted to.
base::Result<VideoHarnessStageRequest> BuildVideoHarnessStageRequest(
    const VideoProductionParentState& state, const VideoParentStageDefinition& stage, int64_t stage_revision,
    const VideoHarnessArtifactPin& input, const VideoGovernanceCapabilityPin& capability,
    const VideoHarnessResponseSchemaPin& response_schema, int64_t attempt, base::Timestamp deadline,
    const VideoHarnessStageBudget& budget) {
  if (auto st = ValidateVideoProductionParentState(state); !st) return std::unexpected(st.error());
  // The stage has to use a harness, name the given capability and belong to the phase the parent
  // is in now; a definition from an earlier or later phase fails here.
  if (!stage.requires_harness || stage.capability_code != capability.capability_code ||
      stage.parent_phase != state.phase)
    return base::Fail("video_harness_stage_definition_mismatch");
  VideoHarnessStageRequest r;
  r.schema = std::string(kVideoHarnessStageRequestSchema);
  r.coordination_id = VideoHarnessStageCoordinationID(
      state.production_run_id, stage.stage_code, stage_revision, input.content_hash,
      state.governance_package.content_hash, capability.binding_content_hash);
  r.production_run_id = state.production_run_id;
  r.parent_workflow_instance_id = state.parent_workflow_instance_id;
  r.stage_code = stage.stage_code;
  r.stage_revision = stage_revision;
  r.input_snapshot = input;
  r.governance_package = state.governance_package;
  r.capability = capability;
  r.response_schema = response_schema;
  r.attempt = attempt;
  r.deadline_at = deadline.UTC();
  r.budget = budget;
  // Comes after the assignments above because the key is computed from the fields of r; a hashed
  // field changed later would make validation report an idempotency mismatch.
  r.idempotency_key = BuildVideoHarnessStageIdempotencyKey(r);
  // Arguments are not checked one by one before this point. A revision or attempt of 0, a zero
  // deadline or a malformed pin is caught here, and no request is returned.
  if (auto st = ValidateVideoHarnessStageRequest(r); !st) return std::unexpected(st.error());
  return r;
}

// Checks run from identity to pins, snapshot, budget and key, and the first failure is the one
// reported.
base::Status ValidateVideoHarnessStageRequest(const VideoHarnessStageRequest& r) {
  if (r.schema != kVideoHarnessStageRequestSchema || !ValidVideoProductionID(r.coordination_id) ||
      !ValidVideoProductionID(r.production_run_id) ||
      !ValidVideoProductionID(r.parent_workflow_instance_id) || !ValidVideoProductionID(r.stage_code) ||
      r.stage_revision < 1 || r.attempt < 1 || r.deadline_at.IsZero())
    return base::Fail("video_harness_stage_request_identity_invalid");
  if (auto st = ValidateVideoGovernancePackagePin(r.governance_package); !st) return st;
  if (auto st = ValidateVideoGovernanceCapabilityPin(r.capability); !st) return st;
  if (r.input_snapshot.schema.empty() || r.input_snapshot.artifact_ref.empty() ||
      !ValidSHA256Ref(r.input_snapshot.content_hash) || r.response_schema.schema_ref.empty() ||
      !ValidSHA256Ref(r.response_schema.content_hash))
    return base::Fail("video_harness_stage_request_snapshot_invalid");
  // Exactly one request is allowed, so a default budget with max_requests 0 fails just as 2 does.
  // A max_tokens of 0 passes.
  if (r.budget.max_requests != 1 || r.budget.max_tokens < 0)
    return base::Fail("video_harness_stage_request_budget_invalid");
  // Recomputed from the current fields, which exposes a request whose revision or pinned hashes no
  // longer fit its key. A changed attempt or deadline does not show up here.
  if (r.idempotency_key != BuildVideoHarnessStageIdempotencyKey(r))
    return base::Fail("video_harness_stage_request_idempotency_mismatch");
  return base::Ok();
}

// Looks at the result alone; whether it answers a given request is settled in
// ClassifyVideoHarnessStageResult.
base::Status ValidateVideoHarnessStageResult(const VideoHarnessStageResult& r) {
  // The confidence test is written as a negated range so that NaN fails it: comparisons with NaN
  // are false, and a test for below 0 or above 1 would let it through.
  if (r.schema != kVideoHarnessStageResultSchema || !ValidVideoProductionID(r.coordination_id) ||
      !ValidVideoProductionID(r.production_run_id) ||
      !ValidVideoProductionID(r.parent_workflow_instance_id) || !ValidVideoProductionID(r.stage_code) ||
      r.stage_revision < 1 || !ValidSHA256Ref(r.input_content_hash) ||
      !ValidSHA256Ref(r.capability_binding_hash) || !ValidSHA256Ref(r.contract_content_hash) ||
      !ValidSHA256Ref(r.response_schema_hash) || !(r.confidence >= 0 && r.confidence <= 1) ||
      r.execution_receipt_ref.empty() || r.usage_receipt_ref.empty() || r.received_at.IsZero())
    return base::Fail("video_harness_stage_result_invalid");
  if (auto st = ValidateVideoGovernancePackagePin(r.governance_package); !st) return st;
  if (!InVocabularyTrimmed(r.outcome, {"proposed", "needs_interaction", "rejected", "failed"}))
    return base::Fail("video_harness_stage_result_outcome_invalid");
  // An output is present exactly when the outcome is "proposed". CommitVideoHarnessStageResult
  // relies on this when it dereferences the optional without testing it.
  if (r.outcome == "proposed") {
    if (!r.output || r.output->schema.empty() || r.output->artifact_ref.empty() ||
        !ValidSHA256Ref(r.output->content_hash))
      return base::Fail("video_harness_stage_result_output_required");
  } else if (r.output) {
    return base::Fail("video_harness_stage_result_nonproposal_output_forbidden");
  }
  if (auto st = UniqueNonEmpty("video_harness_stage_result_evidence", r.evidence_refs); !st) return st;
  return UniqueNonEmpty("video_harness_stage_result_uncertainties", r.uncertainties);
}

base::Result<VideoHarnessOutputValidation> SealVideoHarnessOutputValidation(
    const VideoHarnessOutputValidation& v) {
  return SealContentHash(v, kValidationHash);
}

// The hash is compared last, after the fields have been found well formed. A validation with
// passed set to false is still a valid record; only the commit refuses it.
base::Status ValidateVideoHarnessOutputValidation(const VideoHarnessOutputValidation& v) {
  if (v.schema != kVideoHarnessOutputValidationSchema || !ValidVideoProductionID(v.coordination_id) ||
      !ValidSHA256Ref(v.output_content_hash) || !ValidSHA256Ref(v.response_schema_hash) ||
      !ValidVideoProductionID(v.validator_code) || v.validator_version < 1 || base::IsBlank(v.receipt_ref) ||
      v.validated_at.IsZero() || !ValidSHA256Ref(v.content_hash))
    return base::Fail("video_harness_output_validation_invalid");
  if (auto st = UniqueNonEmpty("video_harness_output_validation_findings", v.finding_codes); !st) return st;
  return VerifyContentHash(v, kValidationHash, {.mismatch = "video_harness_output_validation_hash_mismatch"});
}

// The order of the tests decides the answer when several apply: malformed records first, then
// foreign ids, differing snapshots, an existing commit, and only then the outcome the harness
// reported.
VideoHarnessResultDecision ClassifyVideoHarnessStageResult(
    const VideoHarnessStageRequest& request, const VideoHarnessStageResult& result,
    const std::optional<VideoHarnessStageCommit>& stored) {
  if (auto st = ValidateVideoHarnessStageRequest(request); !st) return Decide(kRejected, st.error().text());
  if (auto st = ValidateVideoHarnessStageResult(result); !st) return Decide(kRejected, st.error().text());
  if (result.production_run_id != request.production_run_id ||
      result.parent_workflow_instance_id != request.parent_workflow_instance_id ||
      result.stage_code != request.stage_code || result.coordination_id != request.coordination_id)
    return Decide(kRejected, "video_harness_stage_result_foreign");
  // Reached only when all four ids match. The contract and response schema hashes are not part of
  // the coordination id, so a result can carry the right ids and still have been made against
  // other versions of them.
  if (result.stage_revision != request.stage_revision ||
      result.input_content_hash != request.input_snapshot.content_hash ||
      !(result.governance_package == request.governance_package) ||
      result.capability_binding_hash != request.capability.binding_content_hash ||
      result.contract_content_hash != request.capability.contract_content_hash ||
      result.response_schema_hash != request.response_schema.content_hash)
    return Decide(kStale, "video_harness_stage_result_snapshot_stale");
  // With a commit stored, no result becomes a candidate again. The same output hash is a harmless
  // repeat and carries no error code; another output, or a result without one such as "failed", is
  // stale.
  if (stored) {
    if (stored->coordination_id == result.coordination_id &&
        stored->stage_revision == result.stage_revision && result.output &&
        result.output->content_hash == stored->output_content_hash)
      return Decide(kDuplicate);
    return Decide(kStale, "video_harness_stage_already_committed");
  }
  if (result.outcome == "proposed") return Decide(kCommitCandidate);
  if (result.outcome == "rejected") return Decide(kRejected, "video_harness_stage_result_rejected");
  if (result.outcome == "needs_interaction") return Decide(kNeedsInteraction);
  return Decide(kFailedDisposition, "video_harness_stage_result_failed");
}

// Classifies with no stored commit, so an earlier commit is not noticed here;
// ApplyVideoHarnessStageCommit detects it from the stage status.
base::Result<VideoHarnessStageCommit> CommitVideoHarnessStageResult(
    const VideoHarnessStageRequest& request, const VideoHarnessStageResult& result,
    const VideoHarnessOutputValidation& validation, base::Timestamp committed_at) {
  const VideoHarnessResultDecision decision = ClassifyVideoHarnessStageResult(request, result, std::nullopt);
  // The text joins disposition and code with colons, for example
  // "video_harness_stage_result_not_committable:stale_result:video_harness_stage_result_snapshot_stale".
  // For needs_interaction the code is empty and the text ends in a colon.
  if (decision.disposition != kCommitCandidate)
    return base::Fail("video_harness_stage_result_not_committable:" + decision.disposition + ":" +
                      decision.error_code);
  if (auto st = ValidateVideoHarnessOutputValidation(validation); !st) return std::unexpected(st.error());
  // The validation must speak of this very output, under the same coordination and response
  // schema; a pass given to another output does not count.
  if (!validation.passed || validation.coordination_id != result.coordination_id ||
      validation.output_content_hash != result.output->content_hash ||
      validation.response_schema_hash != result.response_schema_hash)
    return base::Fail("video_harness_output_validation_mismatch");
  if (committed_at.IsZero()) return base::Fail("video_harness_stage_commit_time_required");
  VideoHarnessStageCommit c;
  c.schema = std::string(kVideoHarnessStageCommitSchema);
  c.commit_id = VideoHarnessStageCommitID(result.coordination_id, result.output->content_hash);
  // Ids and pinned hashes may be taken from the request because classification has just found them
  // equal in the result. Output and receipts exist only in the result.
  c.coordination_id = request.coordination_id;
  c.production_run_id = request.production_run_id;
  c.parent_workflow_instance_id = request.parent_workflow_instance_id;
  c.stage_code = request.stage_code;
  c.stage_revision = request.stage_revision;
  c.input_content_hash = request.input_snapshot.content_hash;
  c.output_artifact_ref = result.output->artifact_ref;
  c.output_content_hash = result.output->content_hash;
  c.governance_package_hash = request.governance_package.content_hash;
  c.capability_binding_hash = request.capability.binding_content_hash;
  c.contract_content_hash = request.capability.contract_content_hash;
  c.response_schema_hash = request.response_schema.content_hash;
  c.output_validation_receipt_ref = validation.receipt_ref;
  c.output_validation_hash = validation.content_hash;
  c.execution_receipt_ref = result.execution_receipt_ref;
  c.usage_receipt_ref = result.usage_receipt_ref;
  c.committed_at = committed_at.UTC();
  // Sealing comes last, since the hash has to be made from the completed commit.
  return SealContentHash(std::move(c), kCommitHash);
}

// Works on a copy, so the caller's state stays as it was on failure. Resubmission is open to a
// stage that failed, was rejected or needs interaction, but not to a committed one.
base::Result<VideoProductionParentState> MarkVideoHarnessStageSubmitted(
    const VideoProductionParentState& state, const VideoHarnessStageRequest& request, base::Timestamp at) {
  if (auto st = ValidateVideoProductionParentState(state); !st) return std::unexpected(st.error());
  if (auto st = ValidateVideoHarnessStageRequest(request); !st) return std::unexpected(st.error());
  if (request.production_run_id != state.production_run_id ||
      request.parent_workflow_instance_id != state.parent_workflow_instance_id ||
      !(request.governance_package == state.governance_package))
    return base::Fail("video_parent_stage_submission_context_mismatch");
  VideoProductionParentState next = state;
  VideoHarnessStageRuntimeState* stage = FindVideoParentStage(next, request.stage_code);
  if (!stage) return base::Fail("video_parent_stage_unknown");
  if (stage->parent_phase != next.phase || stage->stage_revision != request.stage_revision)
    return base::Fail("video_parent_stage_submission_stale");
  if (stage->status == "committed") return base::Fail("video_parent_stage_already_committed");
  // A repeat of the recorded submission returns the state untouched: if the first call took the
  // parent from revision 7 to 8, the second leaves it at 8 and keeps the earlier updated_at.
  if (stage->status == "submitted" && stage->idempotency_key == request.idempotency_key) return state;
  const base::Timestamp utc = at.UTC();
  stage->status = "submitted";
  stage->attempt = request.attempt;
  // ApplyVideoHarnessNonCommitResult later compares this id with its request and treats a
  // difference as stale.
  stage->coordination_id = request.coordination_id;
  stage->idempotency_key = request.idempotency_key;
  stage->input_content_hash = request.input_snapshot.content_hash;
  // The disposition and error of an earlier attempt would otherwise stand beside the status
  // "submitted".
  stage->last_disposition.clear();
  stage->last_error_code.clear();
  stage->updated_at = utc;
  // The pointer refers into next, so the stage changes above are already in it. Revision and time
  // have to be set before the seal.
  next.revision += 1;
  next.updated_at = utc;
  return SealVideoProductionParentState(next);
}

// Takes no time argument: the commit carries its own, so the new state does not depend on when the
// commit is applied.
base::Result<VideoProductionParentState> ApplyVideoHarnessStageCommit(const VideoProductionParentState& state,
                                                                      const VideoHarnessStageCommit& commit) {
  if (auto st = ValidateVideoProductionParentState(state); !st) return std::unexpected(st.error());
  if (commit.schema != kVideoHarnessStageCommitSchema ||
      commit.production_run_id != state.production_run_id ||
      commit.parent_workflow_instance_id != state.parent_workflow_instance_id ||
      !ValidSHA256Ref(commit.content_hash) ||
      commit.governance_package_hash != state.governance_package.content_hash)
    return base::Fail("video_parent_stage_commit_context_mismatch");
  VideoProductionParentState next = state;
  VideoHarnessStageRuntimeState* stage = FindVideoParentStage(next, commit.stage_code);
  if (!stage) return base::Fail("video_parent_stage_unknown");
  if (stage->parent_phase != next.phase || stage->stage_revision != commit.stage_revision)
    return base::Fail("video_parent_stage_commit_stale");
  // A second commit with the same output hash returns the state unchanged, which makes a retry
  // harmless. A different output is a conflict and never replaces the first.
  if (stage->status == "committed") {
    if (stage->committed_output && stage->committed_output->content_hash == commit.output_content_hash)
      return state;
    return base::Fail("video_parent_stage_commit_conflict");
  }
  stage->status = "committed";
  stage->coordination_id = commit.coordination_id;
  stage->input_content_hash = commit.input_content_hash;
  stage->committed_output = VideoHarnessArtifactPin{.artifact_ref = commit.output_artifact_ref,
                                                    .content_hash = commit.output_content_hash};
  stage->last_disposition = std::string(kCommitCandidate);
  stage->execution_receipt_ref = commit.execution_receipt_ref;
  stage->usage_receipt_ref = commit.usage_receipt_ref;
  // Stage and parent get the same time, the one sealed into the commit.
  stage->updated_at = next.updated_at = commit.committed_at;
  next.revision += 1;
  return SealVideoProductionParentState(next);
}

// Reports through status instead of a Result so that the decision reaches the caller even when
// nothing could be recorded.
VideoHarnessNonCommitRecording ApplyVideoHarnessNonCommitResult(const VideoProductionParentState& state,
                                                                const VideoHarnessStageRequest& request,
                                                                const VideoHarnessStageResult& result,
                                                                base::Timestamp at) {
  if (auto st = ValidateVideoProductionParentState(state); !st) return {.status = st};
  VideoHarnessResultDecision decision = ClassifyVideoHarnessStageResult(request, result, std::nullopt);
  // A candidate cannot be recorded here, because committing it takes an output validation that
  // this function does not receive.
  if (decision.disposition == kCommitCandidate)
    return {.decision = std::move(decision), .status = base::Fail("video_harness_stage_commit_required")};
  // Nothing is written for these: the state goes back with its old revision and an ok status, and
  // the decision tells the caller why.
  if (decision.disposition == kStale || decision.disposition == kDuplicate)
    return {.state = state, .decision = std::move(decision)};
  VideoProductionParentState next = state;
  VideoHarnessStageRuntimeState* stage = FindVideoParentStage(next, request.stage_code);
  if (!stage) return {.decision = std::move(decision), .status = base::Fail("video_parent_stage_unknown")};
  // Compares the request with the stage as it stands now. A stage that has moved to another
  // revision or been submitted under another coordination id must not be overwritten by a late
  // answer.
  if (stage->parent_phase != next.phase || stage->stage_revision != request.stage_revision ||
      stage->coordination_id != request.coordination_id)
    return {.state = state, .decision = Decide(kStale, "video_parent_stage_result_runtime_stale")};
  // A committed stage leaves that status only through the re-entry reset.
  if (stage->status == "committed")
    return {.state = state, .decision = Decide(kStale, "video_harness_stage_already_committed")};
  const base::Timestamp utc = at.UTC();
  // Candidates, stale results and duplicates have returned above, so the last branch can only be
  // the failed disposition.
  stage->status = decision.disposition == kRejected           ? "contract_rejected"
                  : decision.disposition == kNeedsInteraction ? "needs_interaction"
                                                              : "failed";
  stage->last_disposition = decision.disposition;
  stage->last_error_code = decision.error_code;
  stage->execution_receipt_ref = result.execution_receipt_ref;
  stage->usage_receipt_ref = result.usage_receipt_ref;
  stage->updated_at = utc;
  next.revision += 1;
  next.updated_at = utc;
  // If sealing fails, the decision is still returned, but the state stays empty and the status
  // holds the error.
  auto sealed = SealVideoProductionParentState(next);
  if (!sealed) return {.decision = std::move(decision), .status = std::unexpected(sealed.error())};
  return {.state = std::move(*sealed), .decision = std::move(decision)};
}

}  // namespace workflow
