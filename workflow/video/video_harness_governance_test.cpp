/*
 * Tests sealing, projection and review validation on a master of four questions, two of them
 * semantic. Most cases are rows of a table: each changes one thing in a fresh copy of a valid
 * record and names the exact error text expected, so the rows also fix the order in which the
 * rules are checked. The steps after each table need a contract other than the shared one.
 */
#include "workflow/video/video_harness_governance.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "workflow/video/video_test_fixture.h"

namespace workflow {
namespace {

using testfix::CodeOf;
using testfix::Hash;
using testfix::Time;
using Strings = std::vector<std::string>;

// Evidence and artifacts are both required, so each of these rules can be broken by clearing one
// list of an answer.
VideoHarnessReviewQuestion Question(std::string code, std::string executor) {
  VideoHarnessReviewQuestion q;
  q.question_code = std::move(code);
  q.gate_level = "hard";
  q.executor_class = std::move(executor);
  q.capability_code = "video.quality.semantic.review";
  q.evidence_schema_ref = "tessiva.video_quality_evidence.v1";
  q.blocking_policy = "block";
  q.not_applicable_policy = "allow";
  // Deliberately not in ascending order, which gives the seal something to sort.
  q.allowed_outcomes = Strings{"unknown", "pass", "not_applicable", "fail"};
  q.evidence_required = q.artifact_required = true;
  return q;
}

// A master of four questions, two answered by a harness.
VideoHarnessReviewContract Master() {
  // The codes are listed out of order; sealed, they run q.brand, q.duration, q.focus, q.story.
  // Several expectations below rest on that order.
  return testfix::ReviewContract(
      "review.storyboard", "storyboard",
      {Question("q.story", "semantic_harness"), Question("q.duration", "deterministic_media"),
       Question("q.brand", "human_required"), Question("q.focus", "semantic_harness")});
}

// Meets everything that Question() asks for, and leaves the deviation code empty as a passing
// answer must.
VideoHarnessReviewAnswer Pass(std::string code) {
  return {.question_code = std::move(code),
          .outcome = "pass",
          .artifact_refs = {"art.1"},
          .evidence_refs = {"ev.1"}};
}

TEST(VideoHarnessReviewContract, SealAndProjection) {
  const VideoHarnessReviewContract master = Master();
  VideoHarnessReviewContract shuffled = master;
  // Questions and one list of outcomes are turned round after sealing; the same hash after a
  // reseal shows that order does not count.
  std::ranges::reverse(*shuffled.questions);
  std::ranges::reverse(*(*shuffled.questions)[0].allowed_outcomes);
  EXPECT_EQ(SealVideoHarnessReviewContract(shuffled)->content_hash, master.content_hash);

  auto p = ProjectVideoHarnessReviewContract(master);
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->contract_id, "review.storyboard.semantic");
  ASSERT_EQ(Items(p->questions).size(), 2u);
  // q.focus comes first although Master() lists q.story before it, because the projection is
  // sealed and so sorted by code.
  EXPECT_EQ((*p->questions)[0].question_code, "q.focus");
  EXPECT_EQ(p->manifest_content_hash, master.manifest_content_hash);

  struct Case {
    const char* name;
    std::function<void(VideoHarnessReviewContract&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"stale hash", [](auto& c) { c.stage = "direction"; }, "video_harness_review_master_hash_mismatch"},
      {"no hash", [](auto& c) { c.content_hash.clear(); }, "video_harness_review_master_invalid"},
      {"padded semantic class only",
       [](auto& c) {
         // Padding both semantic classes leaves no exact match for the filter.
         for (auto& q : *c.questions)
           if (q.executor_class == "semantic_harness") q.executor_class = " semantic_harness";
         // Without this reseal the case would stop at the hash mismatch and never reach the
         // filter.
         c = *SealVideoHarnessReviewContract(c);
       },
       "video_harness_review_semantic_questions_empty"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, so one mutation cannot leak into the next.
    VideoHarnessReviewContract m = master;
    c.mutate(m);
    auto r = ProjectVideoHarnessReviewContract(m);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.code) << c.name;
  }
  // A master made only of semantic questions projects to another hash.
  VideoHarnessReviewContract all = master;
  // The questions are now the same on both sides and only the id differs: "review.storyboard"
  // here, with ".semantic" added by the projection.
  all.questions = p->questions;
  // The questions were replaced, so the old hash no longer fits and projection would refuse the
  // contract.
  all = *SealVideoHarnessReviewContract(all);
  EXPECT_NE(ProjectVideoHarnessReviewContract(all)->content_hash, all.content_hash);
}

TEST(VideoHarnessBindingReview, FirstFailingRule) {
  const VideoHarnessReviewContract master = Master();
  const VideoHarnessReviewContract semantic = *ProjectVideoHarnessReviewContract(master);
  // Gives a new valid review on each call, so every row starts from one that passes.
  auto base_review = [&] {
    VideoHarnessBindingReview r;
    r.schema = std::string(kVideoHarnessBindingReviewSchema);
    r.review_id = "binding.1";
    r.contract_hash = semantic.content_hash;
    r.stage = "storyboard";
    r.recommendation = "pass";
    // The rows rely on these positions: index 0 is q.story and index 1 is q.focus.
    r.answers = {Pass("q.story"), Pass("q.focus")};
    r.confidence = 0.9;
    r.reviewed_at = Time();
    return r;
  };
  struct Case {
    const char* name;
    std::function<void(VideoHarnessBindingReview&)> mutate;
    std::string code;
  };
  // An empty code means that the review is accepted.
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"other contract hash", [](auto& r) { r.contract_hash = Hash('9'); },
       "video_harness_binding_review_context_invalid"},
      {"confidence above one", [](auto& r) { r.confidence = 1.5; },
       "video_harness_binding_review_context_invalid"},
      {"unknown question", [](auto& r) { r.answers[0].question_code = "q.none"; },
       "video_harness_binding_review_question_unknown:q.none"},
      {"answered twice", [](auto& r) { r.answers[1] = r.answers[0]; },
       "video_harness_binding_review_question_duplicate:q.story"},
      {"padded outcome", [](auto& r) { r.answers[0].outcome = "pass "; },
       "video_harness_binding_review_outcome_invalid:q.story"},
      {"evidence twice",
       [](auto& r) {
         // The two differ only by a leading space, which shows that references are compared
         // trimmed.
         r.answers[0].evidence_refs = {"ev.1", " ev.1"};
       },
       "video_harness_binding_review_evidence_duplicate:ev.1"},
      {"no evidence", [](auto& r) { r.answers[0].evidence_refs.clear(); },
       "video_harness_binding_review_evidence_required:q.story"},
      {"no artifacts", [](auto& r) { r.answers[0].artifact_refs.clear(); },
       "video_harness_binding_review_artifact_required:q.story"},
      {"not applicable without evidence or artifacts",
       [](auto& r) { r.answers[0] = {.question_code = "q.story", .outcome = "not_applicable"}; }, ""},
      {"fail without deviation", [](auto& r) { r.answers[0].outcome = "fail"; },
       "video_harness_binding_review_deviation_required:q.story"},
      {"pass with a blank deviation", [](auto& r) { r.answers[0].deviation_code = " "; },
       "video_harness_binding_review_unexpected_deviation:q.story"},
      {"unanswered question", [](auto& r) { r.answers.pop_back(); },
       "video_harness_binding_review_answer_missing:q.focus"},
      {"pass with an unknown answer",
       [](auto& r) {
         // The deviation code makes the answer itself valid, so the review gets as far as the
         // check of "pass" against failures.
         r.answers[0].outcome = "unknown";
         r.answers[0].deviation_code = "unclear_story";
       },
       "video_harness_binding_review_pass_has_failure"},
      {"revise without a failure", [](auto& r) { r.recommendation = "revise"; },
       "video_harness_binding_review_revision_without_failure"},
      {"padded pass needs a failure", [](auto& r) { r.recommendation = " pass"; },
       "video_harness_binding_review_revision_without_failure"},
      {"block on a failure",
       [](auto& r) {
         // The accepted counterpart of the row above: a failed answer with its deviation code, and
         // a recommendation other than "pass".
         r.recommendation = "block";
         r.answers[1].outcome = "fail";
         r.answers[1].deviation_code = "focus_lost";
       },
       ""},
  };
  for (const auto& c : cases) {
    VideoHarnessBindingReview r = base_review();
    c.mutate(r);
    EXPECT_EQ(CodeOf(ValidateVideoHarnessBindingReview(r, semantic)), c.code) << c.name;
  }
  // Against the master: a deterministic question cannot be answered by a harness, and the
  // questions it leaves are missing.
  VideoHarnessBindingReview r = base_review();
  // The review must name the master's hash, or it would be refused for its context before any
  // answer is looked at. Its two answers are valid there, so the first gap in code order, q.brand,
  // is reported.
  r.contract_hash = master.content_hash;
  EXPECT_EQ(CodeOf(ValidateVideoHarnessBindingReview(r, master)),
            "video_harness_binding_review_answer_missing:q.brand");
  // q.brand is still unanswered, but answers are checked before gaps are looked for, so the
  // forbidden executor is what comes back.
  r.answers.push_back(Pass("q.duration"));
  EXPECT_EQ(CodeOf(ValidateVideoHarnessBindingReview(r, master)),
            "video_harness_binding_review_executor_forbidden:q.duration:deterministic_media");
  VideoHarnessReviewContract stale = semantic;
  // The review's stage no longer matches either, yet the mismatch is reported because the contract
  // is checked before the context.
  stale.stage = "direction";
  EXPECT_EQ(CodeOf(ValidateVideoHarnessBindingReview(base_review(), stale)),
            "video_harness_binding_review_contract_hash_mismatch");
  VideoHarnessReviewContract empty = semantic;
  // The hash is stale as well, but a contract without questions is refused before the reseal.
  empty.questions = std::vector<VideoHarnessReviewQuestion>{};
  EXPECT_EQ(CodeOf(ValidateVideoHarnessBindingReview(base_review(), empty)),
            "video_harness_binding_review_contract_invalid");
}

}  // namespace
}  // namespace workflow
