/*
 * Takes one harness stage exchange from request to recorded outcome over a sealed parent state. A
 * request is built from the state, a result is classified against that request, and a proposal
 * with a passed validation becomes a commit. The recording calls then turn the request, a
 * non-commit result or the commit into the next parent state, which the longest test chains as s0
 * to s3. Requests carry a key and states and validations a hash over their own fields, so a test
 * that edits one must rekey or reseal it to reach the checks that come after.
 */
#include "workflow/video/video_harness_stage_exchange.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "workflow/video/video_parent_test_fixture.h"
#include "workflow/video/video_parent_testing.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::ErrorOf;
using testfix::Hash;

// Written with an offset on purpose: 13:00 at +03:00 is 10:00 UTC, which lets IdentityTexts see
// that the builder stores the deadline in UTC.
base::Timestamp Deadline() { return *base::ParseRFC3339("2026-08-01T13:00:00+03:00"); }

// A parent state in the generating phase, before any submission.
VideoProductionParentState Generating() {
  // The phase is set directly instead of advancing through the earlier phases, so the stages
  // before generating have no committed output here.
  VideoProductionParentState s = testfix::NewState(testfix::Plan());
  s.phase = "generating";
  // The seal has to follow the edit, because the state's hash covers its fields and a state with
  // an old hash is refused with video_parent_state_hash_mismatch.
  return *SealVideoProductionParentState(s);
}

// The lookup goes by stage code, so it finds gen.a although the plan lists gen.b first. Both
// belong to the generating phase.
VideoParentStageDefinition GenA() { return *VideoParentStageDefinitionByCode(testfix::Plan(), "gen.a"); }

// The hash character is the one part that varies, which gives a second response schema under the
// same reference.
VideoHarnessResponseSchemaPin ResponseSchema(char hash = 'e') {
  return {.schema_ref = "tessiva.video_clip_answer.v1", .content_hash = Hash(hash)};
}

// The defaults give the first attempt at revision 1 of gen.a. The input and schema characters
// choose content hashes, so a test can change one part of the identity and keep the rest.
VideoHarnessStageRequest Request(const VideoProductionParentState& s, int64_t revision = 1,
                                 int64_t attempt = 1, char input = '7', char schema = 'e') {
  // The pin must name video.generate, the capability of gen.a in the plan, or the builder refuses
  // the request.
  auto r = BuildVideoHarnessStageRequest(s, GenA(), revision, testfix::Output(input),
                                         testfix::CapabilityPin("video.generate", "binding:generate"),
                                         ResponseSchema(schema), attempt, Deadline(),
                                         {.max_requests = 1, .max_tokens = 4000});
  EXPECT_TRUE(r.has_value()) << r.error().text();
  return *r;
}

// The coordination id names the work on a stage revision and its input, while the idempotency key
// also covers the response schema. A retry must keep both, so attempt, deadline and budget stay
// out of them.
TEST(VideoHarnessStageRequest, IdentityTexts) {
  const auto s = Generating();
  const auto a = Request(s, 1, 1);
  // Differs from a in attempt (3 against 1), deadline and token budget, and must still get the
  // same two identifiers.
  auto b = BuildVideoHarnessStageRequest(
      s, GenA(), 1, testfix::Output('7'), testfix::CapabilityPin("video.generate", "binding:generate"),
      ResponseSchema(), 3, *base::ParseRFC3339("2027-01-01T00:00:00Z"), {.max_requests = 1});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a.coordination_id, b->coordination_id);
  EXPECT_EQ(a.idempotency_key, b->idempotency_key);
  // Another response schema asks for a different answer to the same work: the key changes and the
  // coordination id stays.
  const auto c = Request(s, 1, 1, '7', 'f');
  EXPECT_EQ(a.coordination_id, c.coordination_id);
  EXPECT_NE(a.idempotency_key, c.idempotency_key);
  // A new stage revision is new work, so it gets a coordination id of its own.
  EXPECT_NE(Request(s, 2).coordination_id, a.coordination_id);
  // The parts, joined with NUL, as stored.
  const std::string coord_text = std::string("run.1") + '\0' + "gen.a" + '\0' + "1" + '\0' + Hash('7') +
                                 '\0' + Hash('d') + '\0' + Hash('b');
  // The id keeps the first 32 of the 64 hex digits, which makes it 38 characters long with its
  // prefix. The text is spelled out here so that a change in the order or choice of parts fails
  // the test, since stored ids would no longer match.
  EXPECT_EQ(a.coordination_id, "coord." + base::Sha256Hex(coord_text).substr(0, 32));
  // Compared with the coordination text, this adds the parent instance after the run and two
  // hashes at the end, the last being the response schema's. Starting from std::string matters:
  // the NUL is then appended as a character and does not end the text.
  const std::string key_text = std::string("run.1") + '\0' + "inst.parent" + '\0' + "gen.a" + '\0' + "1" +
                               '\0' + Hash('7') + '\0' + Hash('d') + '\0' + Hash('b') + '\0' + Hash('c') +
                               '\0' + Hash('e');
  // The key keeps the whole digest, 64 hex digits, unlike the shortened coordination id.
  EXPECT_EQ(a.idempotency_key, "hstage." + base::Sha256Hex(key_text));
  EXPECT_EQ(a.deadline_at, Deadline().UTC());
  // A commit id depends on the coordination and the output hash alone, so committing the same
  // output again gives the same id.
  EXPECT_EQ(VideoHarnessStageCommitID(a.coordination_id, Hash('8')),
            "commit." + base::Sha256Hex(a.coordination_id + '\0' + Hash('8')));
}

TEST(VideoHarnessStageRequest, BuildAndValidate) {
  const auto s = Generating();
  const auto pin = testfix::CapabilityPin("video.generate", "binding:generate");
  const VideoHarnessStageBudget budget{.max_requests = 1};
  // A deterministic stage has no harness and no capability, so no request can be built for it.
  auto deterministic = *VideoParentStageDefinitionByCode(testfix::Plan(), "review");
  EXPECT_EQ(ErrorOf(BuildVideoHarnessStageRequest(s, deterministic, 1, testfix::Output('7'), pin,
                                                  ResponseSchema(), 1, Deadline(), budget)),
            "video_harness_stage_definition_mismatch");
  // This is a harness stage with its matching pin, but it belongs to directing while the state is
  // in generating, so the phase is what fails.
  auto direct = *VideoParentStageDefinitionByCode(testfix::Plan(), "direct");
  EXPECT_EQ(ErrorOf(BuildVideoHarnessStageRequest(s, direct, 1, testfix::Output('7'),
                                                  testfix::CapabilityPin("video.direct", "binding:direct"),
                                                  ResponseSchema(), 1, Deadline(), budget)),
            "video_harness_stage_definition_mismatch");
  // Here stage and phase fit and the capability pin is that of another stage.
  EXPECT_EQ(ErrorOf(BuildVideoHarnessStageRequest(s, GenA(), 1, testfix::Output('7'),
                                                  testfix::CapabilityPin("video.direct", "binding:direct"),
                                                  ResponseSchema(), 1, Deadline(), budget)),
            "video_harness_stage_definition_mismatch");

  using Q = VideoHarnessStageRequest;
  // One change to a valid request and the code expected from validation, where an empty code means
  // that the request passes.
  struct Case {
    const char* name;
    std::function<void(Q&)> mutate;
    std::string code;
    // With true the key is computed again after the change, so the field's own check is what
    // reports the error. With false the key stays that of the unchanged request: revision goes
    // from 1 to 2 and the key no longer fits.
    bool rekey = true;
  };
  const std::vector<Case> cases = {
      {"valid", [](Q&) {}, ""},
      {"two requests", [](Q& q) { q.budget.max_requests = 2; }, "video_harness_stage_request_budget_invalid"},
      {"negative tokens", [](Q& q) { q.budget.max_tokens = -1; },
       "video_harness_stage_request_budget_invalid"},
      {"attempt 0", [](Q& q) { q.attempt = 0; }, "video_harness_stage_request_identity_invalid"},
      {"no deadline", [](Q& q) { q.deadline_at = {}; }, "video_harness_stage_request_identity_invalid"},
      {"package", [](Q& q) { q.governance_package.package_id = ""; }, "video_governance_package_pin_invalid"},
      {"capability", [](Q& q) { q.capability.binding_version = 0; },
       "video_governance_capability_pin_invalid"},
      {"input schema", [](Q& q) { q.input_snapshot.schema.clear(); },
       "video_harness_stage_request_snapshot_invalid"},
      {"response hash", [](Q& q) { q.response_schema.content_hash = "sha256:1"; },
       "video_harness_stage_request_snapshot_invalid"},
      {"key from before the revision changed", [](Q& q) { q.stage_revision = 2; },
       "video_harness_stage_request_idempotency_mismatch", false},
      {"coordination not recomputed", [](Q& q) { q.coordination_id = "coord.other"; }, ""},
  };
  for (const auto& c : cases) {
    Q q = Request(s);
    c.mutate(q);
    // Has to run after the change and before validation, since the key is derived from the fields
    // as they are now.
    if (c.rekey) q.idempotency_key = BuildVideoHarnessStageIdempotencyKey(q);
    EXPECT_EQ(CodeOf(ValidateVideoHarnessStageRequest(q)), c.code) << c.name;
  }
}

// Classification tells three kinds of bad answer apart. A malformed or foreign result is
// contract_rejected, one that answers an older snapshot is stale_result, and a well-formed
// non-proposal keeps the meaning of its outcome.
TEST(VideoHarnessStageResult, ValidationAndClassification) {
  const auto s = Generating();
  const auto q = Request(s);
  using D = VideoHarnessResultDecision;
  using Res = VideoHarnessStageResult;
  // One change to a proposal that answers q in full, and the disposition and reason code expected
  // for it.
  struct Case {
    const char* name;
    std::function<void(Res&)> mutate;
    D decision;
  };
  // The form of a result is checked before its outcome is mapped: "failed" that still carries an
  // output is contract_rejected, not failed. A different run or coordination makes a result
  // foreign, while a different input, package hash or revision makes it stale.
  const std::vector<Case> cases = {
      {"proposal", [](Res&) {}, {"commit_candidate", ""}},
      {"needs interaction",
       [](Res& r) { r.outcome = "needs_interaction", r.output.reset(); },
       {"needs_interaction", ""}},
      {"rejected",
       [](Res& r) { r.outcome = "rejected", r.output.reset(); },
       {"contract_rejected", "video_harness_stage_result_rejected"}},
      {"failed",
       [](Res& r) { r.outcome = "failed", r.output.reset(); },
       {"failed", "video_harness_stage_result_failed"}},
      {"padded proposal falls through",
       [](Res& r) { r.outcome = " proposed", r.output.reset(); },
       {"failed", "video_harness_stage_result_failed"}},
      {"failed with output",
       [](Res& r) { r.outcome = "failed"; },
       {"contract_rejected", "video_harness_stage_result_nonproposal_output_forbidden"}},
      {"proposal without output",
       [](Res& r) { r.output.reset(); },
       {"contract_rejected", "video_harness_stage_result_output_required"}},
      {"unknown outcome",
       [](Res& r) { r.outcome = "maybe"; },
       {"contract_rejected", "video_harness_stage_result_outcome_invalid"}},
      {"confidence above 1",
       [](Res& r) { r.confidence = 1.01; },
       {"contract_rejected", "video_harness_stage_result_invalid"}},
      {"confidence NaN",
       [](Res& r) { r.confidence = std::nan(""); },
       {"contract_rejected", "video_harness_stage_result_invalid"}},
      {"blank evidence",
       [](Res& r) { r.evidence_refs.push_back(" "); },
       {"contract_rejected", "video_harness_stage_result_evidence_empty"}},
      {"repeated uncertainty",
       [](Res& r) {
         // A list error names the repeated entry after a colon, here "u".
         r.uncertainties = {"u", "u"};
       },
       {"contract_rejected", "video_harness_stage_result_uncertainties_duplicate:u"}},
      {"another input",
       [](Res& r) { r.input_content_hash = Hash('9'); },
       {"stale_result", "video_harness_stage_result_snapshot_stale"}},
      {"another package hash",
       [](Res& r) { r.governance_package.content_hash = Hash('9'); },
       {"stale_result", "video_harness_stage_result_snapshot_stale"}},
      {"another revision",
       [](Res& r) { r.stage_revision = 2; },
       {"stale_result", "video_harness_stage_result_snapshot_stale"}},
      {"another coordination",
       [](Res& r) { r.coordination_id = "coord.other"; },
       {"contract_rejected", "video_harness_stage_result_foreign"}},
      {"another run",
       [](Res& r) { r.production_run_id = "run.2"; },
       {"contract_rejected", "video_harness_stage_result_foreign"}},
  };
  for (const auto& c : cases) {
    Res r = testing::HarnessResultFor(q);
    c.mutate(r);
    EXPECT_EQ(ClassifyVideoHarnessStageResult(q, r, std::nullopt), c.decision) << c.name;
  }
  // The request is validated as well, and its error code becomes the reason. Budget is not part of
  // the key, so the key still fits and the budget check is the one that reports.
  VideoHarnessStageRequest bad = q;
  bad.budget.max_requests = 0;
  EXPECT_EQ(ClassifyVideoHarnessStageResult(bad, testing::HarnessResultFor(q), std::nullopt),
            (D{"contract_rejected", "video_harness_stage_request_budget_invalid"}));

  // With the stored commit: the same proposal is a duplicate, another one stale.
  const auto result = testing::HarnessResultFor(q);
  // The commit is made from the same request and result that are classified again below, so its
  // output hash is Hash('8').
  auto commit =
      CommitVideoHarnessStageResult(q, result, testing::HarnessValidationFor(result), testfix::Time());
  ASSERT_TRUE(commit.has_value()) << commit.error().text();
  EXPECT_EQ(ClassifyVideoHarnessStageResult(q, result, *commit), (D{"duplicate_result", ""}));
  // Output '9' against the committed '8' under the same coordination: the first commit stands and
  // the later proposal is stale.
  EXPECT_EQ(ClassifyVideoHarnessStageResult(q, testing::HarnessResultFor(q, "proposed", '9'), *commit),
            (D{"stale_result", "video_harness_stage_already_committed"}));
  // A failure that arrives after the commit is stale too, so it cannot turn a committed stage into
  // a failed one.
  EXPECT_EQ(ClassifyVideoHarnessStageResult(q, testing::HarnessResultFor(q, "failed"), *commit),
            (D{"stale_result", "video_harness_stage_already_committed"}));
}

// A commit needs a result that classifies as commit_candidate, a sealed and passed validation of
// that very output, and a time.
TEST(VideoHarnessStageCommit, CommitNeedsAPassedValidation) {
  const auto s = Generating();
  const auto q = Request(s);
  const auto r = testing::HarnessResultFor(q);
  // 11:00 at +01:00 is 10:00 UTC, the form in which the commit must store it.
  auto commit = CommitVideoHarnessStageResult(q, r, testing::HarnessValidationFor(r),
                                              *base::ParseRFC3339("2026-08-01T11:00:00+01:00"));
  ASSERT_TRUE(commit.has_value()) << commit.error().text();
  EXPECT_EQ(commit->commit_id, VideoHarnessStageCommitID(q.coordination_id, Hash('8')));
  EXPECT_EQ(commit->committed_at, base::ParseRFC3339("2026-08-01T10:00:00Z")->UTC());
  // The content hash is taken over the record with its own hash field empty, so the test has to
  // clear the field before hashing.
  VideoHarnessStageCommit emptied = *commit;
  emptied.content_hash.clear();
  EXPECT_EQ(commit->content_hash, *HashRecordJSON(emptied));

  // The validation is properly sealed but did not pass. It gets the same code as a validation of
  // another output.
  EXPECT_EQ(
      ErrorOf(CommitVideoHarnessStageResult(q, r, testing::HarnessValidationFor(r, false), testfix::Time())),
      "video_harness_output_validation_mismatch");
  // Resealed after the edit so that the hash check passes and the comparison of the output hashes,
  // '9' against '8', is reached.
  auto other = testing::HarnessValidationFor(r);
  other.output_content_hash = Hash('9');
  other = *SealVideoHarnessOutputValidation(other);
  EXPECT_EQ(ErrorOf(CommitVideoHarnessStageResult(q, r, other, testfix::Time())),
            "video_harness_output_validation_mismatch");
  // Left unsealed on purpose: the version is now 2 under a hash made for version 1.
  auto tampered = testing::HarnessValidationFor(r);
  tampered.validator_version = 2;
  EXPECT_EQ(ErrorOf(CommitVideoHarnessStageResult(q, r, tampered, testfix::Time())),
            "video_harness_output_validation_hash_mismatch");
  auto findings = testing::HarnessValidationFor(r);
  // The two codes differ by a leading space and count as duplicates, so surrounding space is
  // ignored in the comparison and in the reported "f".
  findings.finding_codes = {"f", " f"};
  findings = *SealVideoHarnessOutputValidation(findings);
  EXPECT_EQ(ErrorOf(CommitVideoHarnessStageResult(q, r, findings, testfix::Time())),
            "video_harness_output_validation_findings_duplicate:f");
  // A default timestamp counts as no time at all.
  EXPECT_EQ(ErrorOf(CommitVideoHarnessStageResult(q, r, testing::HarnessValidationFor(r), base::Timestamp())),
            "video_harness_stage_commit_time_required");
  // The error joins the disposition and the reason with colons. needs_interaction has no reason,
  // hence the colon at the end.
  EXPECT_EQ(ErrorOf(CommitVideoHarnessStageResult(q, testing::HarnessResultFor(q, "needs_interaction"),
                                                  testing::HarnessValidationFor(r), testfix::Time())),
            "video_harness_stage_result_not_committable:needs_interaction:");
  EXPECT_EQ(
      ErrorOf(CommitVideoHarnessStageResult(q, testing::HarnessResultFor(q, "rejected"),
                                            testing::HarnessValidationFor(r), testfix::Time())),
      "video_harness_stage_result_not_committable:contract_rejected:video_harness_stage_result_rejected");
}

// Follows gen.a through submission, a question, a second submission, the commit and a repair. Each
// state feeds the next call, so the order of the steps matters.
TEST(VideoHarnessStageRecording, SubmitCommitAndOtherResults) {
  const auto plan = testfix::Plan();
  const auto s0 = Generating();
  const auto q = Request(s0);
  const base::Timestamp t = *base::ParseRFC3339("2026-08-01T10:05:00Z");

  auto s1 = MarkVideoHarnessStageSubmitted(s0, q, t);
  ASSERT_TRUE(s1.has_value()) << s1.error().text();
  // A recorded change moves the state by one revision, which sets it apart from the repeated call
  // below that leaves revision and hash alone.
  EXPECT_EQ(s1->revision, s0.revision + 1);
  // The same request again changes nothing, whatever its attempt.
  auto again = MarkVideoHarnessStageSubmitted(*s1, Request(s0, 1, 2), t);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->revision, s1->revision);
  EXPECT_EQ(again->content_hash, s1->content_hash);

  // A needs_interaction answer, and the stage can be submitted again.
  auto rec = ApplyVideoHarnessNonCommitResult(*s1, q, testing::HarnessResultFor(q, "needs_interaction"), t);
  ASSERT_TRUE(rec.status.has_value()) << rec.status.error().text();
  EXPECT_EQ(rec.decision, (VideoHarnessResultDecision{"needs_interaction", ""}));
  // Stages are found by code, as their position in the state is no part of what is tested.
  const auto& stage =
      *std::ranges::find_if(*rec.state.stages, [](const auto& x) { return x.stage_code == "gen.a"; });
  EXPECT_EQ(stage.status, "needs_interaction");
  EXPECT_EQ(stage.last_disposition, "needs_interaction");
  EXPECT_TRUE(stage.last_error_code.empty());
  EXPECT_EQ(stage.execution_receipt_ref, "rcpt.exec");
  // The key is the same as for the first submission, yet this one is recorded, because the stage
  // is now in needs_interaction and no longer waiting for an answer. The attempt becomes 2.
  auto s2 = MarkVideoHarnessStageSubmitted(rec.state, Request(s0, 1, 2), t);
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(s2->revision, rec.state.revision + 1);

  // A proposal must go through the commit.
  auto proposal = ApplyVideoHarnessNonCommitResult(*s2, q, testing::HarnessResultFor(q), t);
  // The status is an error, but the decision is still filled in so that the caller can see why.
  // The returned state is empty and must not be stored.
  EXPECT_EQ(CodeOf(proposal.status), "video_harness_stage_commit_required");
  EXPECT_EQ(proposal.decision.disposition, "commit_candidate");
  EXPECT_TRUE(proposal.state.schema.empty());

  const auto result = testing::HarnessResultFor(q);
  // Built from q, which is attempt 1, while the stage is at attempt 2. The commit still applies,
  // since attempt is not part of the coordination id.
  const auto commit = *CommitVideoHarnessStageResult(q, result, testing::HarnessValidationFor(result), t);
  auto s3 = ApplyVideoHarnessStageCommit(*s2, commit);
  ASSERT_TRUE(s3.has_value()) << s3.error().text();
  const auto& committed =
      *std::ranges::find_if(*s3->stages, [](const auto& x) { return x.stage_code == "gen.a"; });
  EXPECT_EQ(committed.status, "committed");
  EXPECT_EQ(committed.committed_output->content_hash, Hash('8'));
  // The proposed output had a schema, but the committed pin in the state has none, so readers of
  // the state have to rely on its content hash.
  EXPECT_TRUE(committed.committed_output->schema.empty());
  EXPECT_EQ(committed.last_disposition, "commit_candidate");
  // The attempt stays that of the last submission; the commit does not reset it.
  EXPECT_EQ(committed.attempt, 2);
  EXPECT_EQ(committed.updated_at, commit.committed_at);
  // The same commit again: unchanged; another output: conflict.
  auto s3b = ApplyVideoHarnessStageCommit(*s3, commit);
  ASSERT_TRUE(s3b.has_value());
  EXPECT_EQ(s3b->content_hash, s3->content_hash);
  const auto other_result = testing::HarnessResultFor(q, "proposed", '9');
  const auto other =
      *CommitVideoHarnessStageResult(q, other_result, testing::HarnessValidationFor(other_result), t);
  EXPECT_EQ(ErrorOf(ApplyVideoHarnessStageCommit(*s3, other)), "video_parent_stage_commit_conflict");
  // Submitting again is harmless while the stage waits for an answer, but an error once it is
  // committed.
  EXPECT_EQ(ErrorOf(MarkVideoHarnessStageSubmitted(*s3, q, t)), "video_parent_stage_already_committed");
  // A late failure is no error for the caller: the status is good, the decision says stale and the
  // committed state comes back unchanged.
  auto late = ApplyVideoHarnessNonCommitResult(*s3, q, testing::HarnessResultFor(q, "failed"), t);
  ASSERT_TRUE(late.status.has_value());
  EXPECT_EQ(late.decision,
            (VideoHarnessResultDecision{"stale_result", "video_harness_stage_already_committed"}));
  EXPECT_EQ(late.state.content_hash, s3->content_hash);

  // The repair loop reopens the stage at revision 2: the old request is stale.
  VideoProductionParentState reviewing = *AdvanceVideoProductionParentPhase(*s3, plan, "reviewing", t);
  // The required stage of a phase gets its result before the next advance: review here, then
  // repair.plan below. gen.b was never submitted, and generating could still be left because the
  // plan does not require it.
  reviewing = *ApplyDeterministicVideoParentStageResult(reviewing, "review", testfix::Output('a'), t);
  VideoProductionParentState repairing = *AdvanceVideoProductionParentPhase(reviewing, plan, "repairing", t);
  repairing = *ApplyDeterministicVideoParentStageResult(repairing, "repair.plan", testfix::Output('b'), t);
  VideoProductionParentState regen = *AdvanceVideoProductionParentPhase(repairing, plan, "generating", t);
  // q and the commit carry revision 1 and the reopened stage is at 2. The commit is therefore
  // stale here, although applying it again to s3 was accepted as a repeat.
  EXPECT_EQ(ErrorOf(MarkVideoHarnessStageSubmitted(regen, q, t)), "video_parent_stage_submission_stale");
  EXPECT_EQ(ErrorOf(ApplyVideoHarnessStageCommit(regen, commit)), "video_parent_stage_commit_stale");
  // A request at revision 2 has a new coordination id and key, and the reopened stage accepts it.
  auto q2 = Request(regen, 2);
  EXPECT_TRUE(MarkVideoHarnessStageSubmitted(regen, q2, t).has_value());
}

TEST(VideoHarnessStageRecording, ContextAndStaleness) {
  const auto s0 = Generating();
  const auto q = Request(s0);
  const base::Timestamp t = testfix::Time();
  VideoHarnessStageRequest foreign_run = q;
  foreign_run.production_run_id = "run.2";
  // Each changed request in this test gets a new key, or the request's own validation would stop
  // it before it is compared with the state.
  foreign_run.idempotency_key = BuildVideoHarnessStageIdempotencyKey(foreign_run);
  EXPECT_EQ(ErrorOf(MarkVideoHarnessStageSubmitted(s0, foreign_run, t)),
            "video_parent_stage_submission_context_mismatch");
  VideoHarnessStageRequest other_package = q;
  other_package.governance_package.content_hash = Hash('9');
  other_package.idempotency_key = BuildVideoHarnessStageIdempotencyKey(other_package);
  EXPECT_EQ(ErrorOf(MarkVideoHarnessStageSubmitted(s0, other_package, t)),
            "video_parent_stage_submission_context_mismatch");
  VideoHarnessStageRequest unknown = q;
  unknown.stage_code = "gen.z";
  unknown.idempotency_key = BuildVideoHarnessStageIdempotencyKey(unknown);
  EXPECT_EQ(ErrorOf(MarkVideoHarnessStageSubmitted(s0, unknown, t)), "video_parent_stage_unknown");

  // A stage of another phase.
  VideoProductionParentState reviewing = s0;
  // gen.a belongs to generating, so moving the state to another phase makes an otherwise valid
  // request stale.
  reviewing.phase = "reviewing";
  reviewing = *SealVideoProductionParentState(reviewing);
  EXPECT_EQ(ErrorOf(MarkVideoHarnessStageSubmitted(reviewing, q, t)), "video_parent_stage_submission_stale");

  // A result for a stage that was never submitted under this coordination.
  auto rec = ApplyVideoHarnessNonCommitResult(s0, q, testing::HarnessResultFor(q, "failed"), t);
  // Staleness is a decision and not a failure, so the status holds a value and the state comes
  // back with the same hash.
  ASSERT_TRUE(rec.status.has_value());
  EXPECT_EQ(rec.decision,
            (VideoHarnessResultDecision{"stale_result", "video_parent_stage_result_runtime_stale"}));
  EXPECT_EQ(rec.state.content_hash, s0.content_hash);

  // A rejected result of a submitted stage records the rejection.
  auto s1 = *MarkVideoHarnessStageSubmitted(s0, q, t);
  // Unlike a stale result, a rejection of the running submission is written to the stage, with its
  // reason as the last error code.
  auto rejected = ApplyVideoHarnessNonCommitResult(s1, q, testing::HarnessResultFor(q, "rejected"), t);
  ASSERT_TRUE(rejected.status.has_value());
  const auto& stage =
      *std::ranges::find_if(*rejected.state.stages, [](const auto& x) { return x.stage_code == "gen.a"; });
  EXPECT_EQ(stage.status, "contract_rejected");
  EXPECT_EQ(stage.last_error_code, "video_harness_stage_result_rejected");
  // A stale result leaves the state as it is.
  auto stale_result = testing::HarnessResultFor(q, "failed");
  // The stage is waiting for this coordination, so the other input hash alone makes the result
  // stale. Its "failed" outcome is not recorded.
  stale_result.input_content_hash = Hash('9');
  auto stale = ApplyVideoHarnessNonCommitResult(s1, q, stale_result, t);
  EXPECT_EQ(stale.decision.disposition, "stale_result");
  EXPECT_EQ(stale.state.content_hash, s1.content_hash);

  // A commit of another run or package is refused.
  const auto result = testing::HarnessResultFor(q);
  auto commit = *CommitVideoHarnessStageResult(q, result, testing::HarnessValidationFor(result), t);
  // The commit is not resealed after this edit, and the package mismatch is still the error
  // returned.
  commit.governance_package_hash = Hash('9');
  EXPECT_EQ(ErrorOf(ApplyVideoHarnessStageCommit(s1, commit)), "video_parent_stage_commit_context_mismatch");

  VideoProductionParentState broken = s1;
  // Changed without a new seal, so the state is refused before the result has any effect.
  broken.revision = 99;
  EXPECT_EQ(
      CodeOf(ApplyVideoHarnessNonCommitResult(broken, q, testing::HarnessResultFor(q, "failed"), t).status),
      "video_parent_state_hash_mismatch");
}

}  // namespace
}  // namespace workflow
