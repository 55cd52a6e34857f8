/*
 * Tests aggregation and the three validators through tables of cases, each starting from a valid
 * object and changing one thing. Small builders produce questions, contracts, measurements, human
 * answers and harness reviews that agree with one another, so an expected error can come only from
 * the change under test. The decision table also passes each successful report to the report
 * validator, which ties the two halves of the module together. Expected error codes are compared
 * as whole strings, including the question code after the colon.
 */
#include "workflow/video/video_structured_review.h"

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

// Builds a question that blocks on failure unless told otherwise and allows "not_applicable";
// tests that need a stricter policy change their copy.
VideoHarnessReviewQuestion Question(std::string code, std::string executor, std::string policy = "block") {
  VideoHarnessReviewQuestion q;
  q.question_code = std::move(code);
  q.gate_level = "hard";
  q.executor_class = std::move(executor);
  q.capability_code = "video.quality.review";
  // Covers both deterministic executors. Other questions leave metric and threshold profile empty,
  // as they are not measured.
  if (q.executor_class.starts_with("deterministic")) {
    q.metric_code = "duration_delta";
    q.threshold_profile_ref = "thresholds.default";
  }
  q.evidence_schema_ref = "tessiva.video_quality_evidence.v1";
  q.blocking_policy = std::move(policy);
  q.not_applicable_policy = "allow";
  // The measurement validator works from its own five outcomes and does not read this list, which
  // is why table rows can use "error".
  q.allowed_outcomes = Strings{"pass", "fail", "unknown", "not_applicable"};
  return q;
}

// Questions keep the order given, so a test can pass them unsorted and see the report sort them.
VideoHarnessReviewContract Master(std::vector<VideoHarnessReviewQuestion> questions) {
  return testfix::ReviewContract("review.shot", "shot", std::move(questions));
}

// Copies the identifiers from the question, because validation compares all four; a test then
// breaks just the one it is about.
VideoDeterministicReviewResult Measured(const VideoHarnessReviewQuestion& q, std::string outcome = "pass") {
  VideoDeterministicReviewResult r;
  r.question_code = q.question_code;
  r.capability_code = q.capability_code;
  r.metric_code = q.metric_code;
  r.threshold_profile_ref = q.threshold_profile_ref;
  r.outcome = std::move(outcome);
  r.artifact_refs = Strings{"art.1"};
  r.evidence_refs = Strings{"ev.1"};
  // Derived from the question code, so a test can tell that each entry received its own receipt
  // and not a neighbour's.
  r.provider_execution_receipt_ref = "receipt." + q.question_code;
  r.evaluated_at = Time();
  return r;
}

// A complete, valid answer. Only code and outcome vary; the other fields are fixed, since
// aggregation does not compare them between answers.
VideoHumanReviewResult Human(std::string code, std::string outcome = "pass") {
  return {.question_code = std::move(code),
          .outcome = std::move(outcome),
          .actor_id = "u1",
          .confirmation_ref = "confirm.1",
          .evidence_refs = {"ev.h"},
          .decided_at = Time()};
}

// Builds a review bound to the projection of this very contract. The recommendation has to suit
// the answers: "block" with no failing answer is refused by the validator.
VideoHarnessBindingReview Harness(const VideoHarnessReviewContract& master,
                                  std::vector<VideoHarnessReviewAnswer> answers, std::string recommendation) {
  VideoHarnessBindingReview r;
  r.schema = std::string(kVideoHarnessBindingReviewSchema);
  r.review_id = "binding.1";
  auto projection = ProjectVideoHarnessReviewContract(master);
  // The table calls this builder for every row, also for contracts with no semantic question, so a
  // failed projection leaves the hash empty instead of being dereferenced.
  if (projection) r.contract_hash = projection->content_hash;
  r.stage = master.stage;
  r.recommendation = std::move(recommendation);
  r.answers = std::move(answers);
  r.confidence = 0.8;
  r.reviewed_at = Time();
  return r;
}

VideoHarnessReviewAnswer Answer(std::string code, std::string outcome = "pass") {
  VideoHarnessReviewAnswer a{.question_code = std::move(code), .outcome = std::move(outcome)};
  // A failing answer names its deviation; a passing one leaves the field empty.
  if (a.outcome == "fail") a.deviation_code = "drift";
  a.artifact_refs = {"art.s"};
  return a;
}

// The decision table: which executors fail under which policy, what the report says.
TEST(VideoStructuredReview, AggregationDecisions) {
  // Members left out at the end of a row are empty. A row that stops at decision "pass" therefore
  // expects three empty code lists and no skipped question.
  struct Case {
    const char* name;
    std::vector<VideoHarnessReviewQuestion> questions;
    std::vector<std::string> measured;  // outcome per deterministic question, in order
    std::vector<std::string> semantic;  // answers per semantic question; empty: no harness review
    std::vector<std::string> humans;    // outcome per human question; "" leaves it unanswered
    std::string code;                   // error, or "" and then the report below
    std::string decision;
    Strings blocking, revision, waiting;
    std::string skipped;  // a question whose entry is "skipped_upstream_block"
  };
  // Yields only "deterministic_media", the one measured class the loop below looks for; rows using
  // "deterministic_cv" would get no measurement from it.
  const auto det = [](std::string c, std::string p = "block") {
    return Question(std::move(c), "deterministic_media", std::move(p));
  };
  const auto sem = [](std::string c, std::string p = "block") {
    return Question(std::move(c), "semantic_harness", std::move(p));
  };
  const auto hum = [](std::string c, std::string p = "block") {
    return Question(std::move(c), "human_required", std::move(p));
  };
  // Taking "waiting wins over revise": q.dur has "error" under "revise" and goes to the revision
  // list, q.brand has "" and goes to the waiting list. The block list is empty and waiting is
  // tested next, so the decision is "waiting_human" while q.dur stays listed for revision.
  const std::vector<Case> cases = {
      {"all pass", {det("q.dur"), sem("q.story"), hum("q.brand")}, {"pass"}, {"pass"}, {"pass"}, "", "pass"},
      {"blocking measurement excuses the harness",
       {det("q.dur"), sem("q.story")},
       {"fail"},
       {},
       {},
       "",
       "block",
       {"q.dur"},
       {},
       {},
       "q.story"},
      {"no harness without an upstream block",
       {det("q.dur"), sem("q.story")},
       {"pass"},
       {},
       {},
       "video_structured_review_harness_result_required"},
      {"a revise failure does not excuse the harness",
       {det("q.dur", "revise"), sem("q.story")},
       {"fail"},
       {},
       {},
       "video_structured_review_harness_result_required"},
      {"block wins over waiting",
       {det("q.dur"), hum("q.brand")},
       {"error"},
       {},
       {""},
       "",
       "block",
       {"q.dur"},
       {},
       {"q.brand"}},
      {"waiting wins over revise",
       {det("q.dur", "revise"), hum("q.brand")},
       {"error"},
       {},
       {""},
       "",
       "waiting_human",
       {},
       {"q.dur"},
       {"q.brand"}},
      {"advisory failure changes nothing",
       {det("q.dur", "advisory"), sem("q.story")},
       {"fail"},
       {"pass"},
       {},
       "",
       "pass"},
      {"semantic revise",
       {sem("q.story", "revise"), sem("q.focus")},
       {},
       {"fail", "pass"},
       {},
       "",
       "revise",
       {},
       {"q.story"}},
      {"human fail blocks", {hum("q.brand")}, {}, {}, {"fail"}, "", "block", {"q.brand"}},
      {"human not applicable passes", {hum("q.brand")}, {}, {}, {"not_applicable"}, "", "pass"},
      {"missing measurement",
       {det("q.dur")},
       {""},
       {},
       {},
       "video_structured_review_deterministic_result_required:q.dur"},
      {"unknown executor",
       {Question("q.x", "oracle")},
       {},
       {},
       {},
       "video_structured_review_executor_unknown:q.x"},
      {"padded executor is unknown",
       {Question("q.x", " human_required")},
       {},
       {},
       {},
       "video_structured_review_executor_unknown:q.x"},
  };
  for (const Case& c : cases) {
    // Names the row in failures raised anywhere below, including those inside the builders.
    SCOPED_TRACE(c.name);
    const VideoHarnessReviewContract master = Master(c.questions);
    std::vector<VideoDeterministicReviewResult> measured;
    std::vector<VideoHarnessReviewAnswer> answers;
    std::vector<VideoHumanReviewResult> humans;
    // One cursor per kind of question: each outcome list is used up in question order,
    // independently of the others.
    size_t d = 0, s = 0, h = 0;
    bool failing_answer = false;
    for (const auto& q : c.questions) {
      // The cursor moves only when the executor matches, and d - 1 then reads the element just
      // tested. at() throws if a row has too few outcomes, so a malformed row cannot pass
      // unnoticed. An empty outcome gives no measurement.
      if (q.executor_class == "deterministic_media" && !c.measured.at(d++).empty())
        measured.push_back(Measured(q, c.measured[d - 1]));
      // Unlike the other two lists, this one may run short: a row with no semantic answers stands
      // for a missing review.
      if (q.executor_class == "semantic_harness" && s < c.semantic.size()) {
        answers.push_back(Answer(q.question_code, c.semantic[s++]));
        // One failing answer is enough, wherever it stands, so the flag is never cleared within a
        // row.
        failing_answer = failing_answer || answers.back().outcome == "fail";
      }
      if (q.executor_class == "human_required" && !c.humans.at(h++).empty())
        humans.push_back(Human(q.question_code, c.humans[h - 1]));
    }
    measured.push_back(Measured(Question("q.elsewhere", "deterministic_cv")));  // not asked: ignored
    // Built for every row but passed on only when the row lists semantic answers. "revise" goes
    // with a failing answer and "pass" with none, which keeps the review itself valid.
    VideoHarnessBindingReview harness = Harness(master, answers, failing_answer ? "revise" : "pass");
    auto r = AggregateVideoStructuredReview("review.1", master, measured,
                                            c.semantic.empty() ? nullptr : &harness, humans, Time());
    if (!c.code.empty()) {
      // Has to stop the test here, since reading error() from a result that holds a value is
      // undefined.
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().text(), c.code) << c.name;
      // A refused row has no report, so the checks below do not apply to it.
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(r->decision, c.decision) << c.name;
    EXPECT_EQ(r->blocking_question_codes, c.blocking) << c.name;
    EXPECT_EQ(r->revision_question_codes, c.revision) << c.name;
    EXPECT_EQ(r->waiting_human_question_codes, c.waiting) << c.name;
    EXPECT_EQ(r->master_contract_hash, master.content_hash) << c.name;
    // s counts the answers used. In the skipped row s is 0, but c.skipped names q.story, so the
    // hash is still expected; it must be empty only when the row has no semantic question at all.
    EXPECT_EQ(r->semantic_contract_hash.empty(), s == 0 && c.skipped.empty()) << c.name;
    // The extra measurement for q.elsewhere must not add an entry.
    EXPECT_EQ(Items(r->results).size(), c.questions.size()) << c.name;
    // The first row asks q.dur, q.story, q.brand and must come back as q.brand, q.dur, q.story.
    EXPECT_TRUE(std::ranges::is_sorted(*r->results, {}, &VideoReviewResultEntry::question_code)) << c.name;
    for (const auto& e : *r->results) {
      // Rows that skip nothing leave c.skipped empty, which matches no entry.
      if (e.question_code == c.skipped) {
        EXPECT_EQ(e.outcome, "skipped_upstream_block") << c.name;
      }
      // Shows that the provider's receipt travels from the measurement into the entry of the same
      // question.
      if (e.executor_class == "deterministic_media") {
        EXPECT_EQ(e.execution_receipt_ref, "receipt." + e.question_code) << c.name;
      }
    }
    // What aggregation produces must satisfy the validator that readers of the report use.
    EXPECT_EQ(CodeOf(ValidateVideoStructuredReviewReport(*r)), "") << c.name;
  }
}

// Covers the errors that end aggregation early, each from a set of arguments that is otherwise
// accepted.
TEST(VideoStructuredReview, AggregationRefusals) {
  const VideoHarnessReviewQuestion d = Question("q.dur", "deterministic_media");
  const VideoHarnessReviewQuestion h = Question("q.brand", "human_required");
  const VideoHarnessReviewContract master = Master({d, h});
  const std::vector<VideoDeterministicReviewResult> measured = {Measured(d)};
  const std::vector<VideoHumanReviewResult> humans = {Human("q.brand")};
  // Returns the error text, or an empty string on success, so one comparison covers both results.
  auto run = [&](std::string_view id, const VideoHarnessReviewContract& m,
                 const std::vector<VideoDeterministicReviewResult>& ms,
                 const std::vector<VideoHumanReviewResult>& hs, const VideoHarnessBindingReview* harness,
                 base::Timestamp at) {
    auto r = AggregateVideoStructuredReview(id, m, ms, harness, hs, at);
    return r ? std::string() : r.error().text();
  };
  // The baseline: if these arguments were refused, the expectations below would prove nothing.
  EXPECT_EQ(run("review.1", master, measured, humans, nullptr, Time()), "");
  // An id of one space is not empty, but it is still no valid id.
  EXPECT_EQ(run(" ", master, measured, humans, nullptr, Time()), "video_structured_review_identity_invalid");
  EXPECT_EQ(run("review.1", master, measured, humans, nullptr, base::Timestamp()),
            "video_structured_review_identity_invalid");
  VideoHarnessReviewContract stale = master;
  // Changed without sealing again, so content_hash still describes the earlier stage.
  stale.stage = "final";
  EXPECT_EQ(run("review.1", stale, measured, humans, nullptr, Time()),
            "video_structured_review_master_invalid");
  // The two measurements disagree, and neither is preferred: the duplicate is refused before
  // outcomes are looked at.
  EXPECT_EQ(run("review.1", master, {Measured(d), Measured(d, "fail")}, humans, nullptr, Time()),
            "video_structured_review_result_duplicate:q.dur");
  EXPECT_EQ(run("review.1", master, measured, {Human("q.brand"), Human("q.brand")}, nullptr, Time()),
            "video_structured_review_result_duplicate:q.brand");
  // A repeated result for a question nobody asked is still a duplicate.
  EXPECT_EQ(run("review.1", master, measured, {Human("q.x"), Human("q.x")}, nullptr, Time()),
            "video_structured_review_result_duplicate:q.x");
  // "unknown" is accepted from a measurement but not from a person.
  EXPECT_EQ(run("review.1", master, measured, {Human("q.brand", "unknown")}, nullptr, Time()),
            "video_human_review_result_invalid:q.brand");
  VideoDeterministicReviewResult wrong_metric = Measured(d);
  // The question code still matches, so the lookup succeeds and it is validation that refuses the
  // result.
  wrong_metric.metric_code = "other";
  EXPECT_EQ(run("review.1", master, {wrong_metric}, humans, nullptr, Time()),
            "video_deterministic_review_result_invalid:q.dur");
  // A harness review for a contract without semantic questions.
  const VideoHarnessReviewContract with_semantic = Master({d, h, Question("q.story", "semantic_harness")});
  // Bound to the contract with q.story, so the same review is unexpected for the smaller contract
  // and accepted for this one.
  VideoHarnessBindingReview harness = Harness(with_semantic, {Answer("q.story")}, "pass");
  EXPECT_EQ(run("review.1", master, measured, humans, &harness, Time()),
            "video_structured_review_unexpected_harness_result");
  EXPECT_EQ(run("review.1", with_semantic, measured, humans, &harness, Time()), "");
  // The only answer passes, so recommending "block" contradicts it; the error comes from the
  // harness validator and is handed on unchanged.
  harness.recommendation = "block";
  EXPECT_EQ(run("review.1", with_semantic, measured, humans, &harness, Time()),
            "video_harness_binding_review_revision_without_failure");
  // Given alongside an upstream block, a harness review is still checked and used.
  harness.recommendation = "pass";
  // q.dur fails under "block", which would excuse a missing review, but one is given. The time has
  // an offset so that the conversion to UTC shows.
  auto r = AggregateVideoStructuredReview("review.1", with_semantic, {Measured(d, "fail")}, &harness, humans,
                                          base::ParseRFC3339("2026-08-01T12:00:00+02:00").value());
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->decision, "block");
  // Two hours of offset are taken off: 12:00+02:00 becomes 10:00Z.
  EXPECT_EQ(base::json::Encode(r->created_at).value(), "\"2026-08-01T10:00:00Z\"");
  for (const auto& e : *r->results)
    if (e.question_code == "q.story") {
      // The given answer is kept; without the review this would be "skipped_upstream_block".
      EXPECT_EQ(e.outcome, "pass");
    }
}

// Runs each rule of the measurement validator alone. In the secret cases the outcome stays "pass",
// so the rule about unknown outcomes cannot fire before the search for secrets.
TEST(VideoStructuredReview, DeterministicResultFirstFailingRule) {
  // Uses the other deterministic class, since the decision table measures only
  // "deterministic_media".
  const VideoHarnessReviewQuestion q = Question("q.dur", "deterministic_cv");
  struct Case {
    const char* name;
    // Receives the question too, because some rules depend on its policy and not on the result
    // alone.
    std::function<void(VideoDeterministicReviewResult&, VideoHarnessReviewQuestion&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"other capability", [](auto& r, auto&) { r.capability_code = "video.other"; },
       "video_deterministic_review_result_invalid:q.dur"},
      {"other threshold profile", [](auto& r, auto&) { r.threshold_profile_ref = "thresholds.strict"; },
       "video_deterministic_review_result_invalid:q.dur"},
      {"outcome outside the five", [](auto& r, auto&) { r.outcome = "waiting_human"; },
       "video_deterministic_review_result_invalid:q.dur"},
      {"no artifacts", [](auto& r, auto&) { r.artifact_refs = Strings{}; },
       "video_deterministic_review_result_invalid:q.dur"},
      {"absent evidence", [](auto& r, auto&) { r.evidence_refs.reset(); },
       "video_deterministic_review_result_invalid:q.dur"},
      {"blank receipt", [](auto& r, auto&) { r.provider_execution_receipt_ref = " "; },
       "video_deterministic_review_result_invalid:q.dur"},
      {"no evaluation time", [](auto& r, auto&) { r.evaluated_at = {}; },
       "video_deterministic_review_result_invalid:q.dur"},
      {"not applicable allowed", [](auto& r, auto&) { r.outcome = "not_applicable"; }, ""},
      {"not applicable needs a human",
       [](auto& r, auto& q) {
         r.outcome = "not_applicable";
         // Any policy other than "allow" forbids the outcome, so this value needs no rule of its
         // own.
         q.not_applicable_policy = "require_human";
       },
       "video_deterministic_review_not_applicable_forbidden:q.dur"},
      {"unknown without validity", [](auto& r, auto&) { r.outcome = "unknown"; },
       "video_deterministic_review_unknown_validity_required:q.dur"},
      {"unknown with a valid status",
       [](auto& r, auto&) {
         r.outcome = "unknown";
         // A status is present but speaks for the measurement, which does not account for
         // "unknown".
         r.validity.Set("status", "valid");
       },
       "video_deterministic_review_unknown_validity_required:q.dur"},
      {"unknown with a numeric status",
       [](auto& r, auto&) {
         r.outcome = "unknown";
         // A number is not found by a string lookup, so it is treated like a missing status.
         r.validity.Set("status", 1);
       },
       "video_deterministic_review_unknown_validity_required:q.dur"},
      {"unknown with limited validity",
       [](auto& r, auto&) {
         r.outcome = "unknown";
         // Together with "invalid", one of the two statuses that justify an unknown outcome.
         r.validity.Set("status", "limited");
       },
       ""},
      {"bad artifact hash", [](auto& r, auto&) { r.artifact_content_hash = "sha256:ABC"; },
       "video_deterministic_review_artifact_hash_invalid:q.dur"},
      {"secret in measured values",
       [](auto& r, auto&) {
         base::json::Object inner;
         // Nested one level down, padded and in capitals: the search must descend, trim and ignore
         // case, and the error shows the key as api_key.
         inner.Set(" API_KEY ", "k");
         r.measured_values.Set("probe", base::json::Value(inner));
       },
       "video_deterministic_review_secret_forbidden:api_key"},
      {"secret in analyzer", [](auto& r, auto&) { r.analyzer.Set("password", "p"); },
       "video_deterministic_review_secret_forbidden:password"},
      {"secret in validity", [](auto& r, auto&) { r.validity.Set("token", "t"); },
       "video_deterministic_review_secret_forbidden:token"},
  };
  for (const Case& c : cases) {
    // Fresh copies for each row, so one row's change cannot leak into the next.
    VideoHarnessReviewQuestion question = q;
    VideoDeterministicReviewResult r = Measured(q);
    c.mutate(r, question);
    EXPECT_EQ(CodeOf(ValidateVideoDeterministicReviewResult(r, question)), c.code) << c.name;
  }
}

// Runs the rules for human answers one at a time. Outcomes are matched after trimming, hence the
// padded " fail " that passes, while the question code must match exactly.
TEST(VideoStructuredReview, HumanResultFirstFailingRule) {
  struct Case {
    const char* name;
    // The question is passed as well, so that a row can withdraw the permission for
    // "not_applicable".
    std::function<void(VideoHumanReviewResult&, VideoHarnessReviewQuestion&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&, auto&) {}, ""},
      {"other question", [](auto& r, auto&) { r.question_code = "q.other"; },
       "video_human_review_result_invalid:q.brand"},
      {"unknown outcome", [](auto& r, auto&) { r.outcome = "unknown"; },
       "video_human_review_result_invalid:q.brand"},
      {"padded outcome accepted", [](auto& r, auto&) { r.outcome = " fail "; }, ""},
      {"blank actor", [](auto& r, auto&) { r.actor_id = "\t"; }, "video_human_review_result_invalid:q.brand"},
      {"no confirmation", [](auto& r, auto&) { r.confirmation_ref.clear(); },
       "video_human_review_result_invalid:q.brand"},
      {"no decision time", [](auto& r, auto&) { r.decided_at = {}; },
       "video_human_review_result_invalid:q.brand"},
      {"not applicable forbidden",
       [](auto& r, auto& q) {
         r.outcome = "not_applicable";
         // The builder sets "allow", under which this outcome would be accepted.
         q.not_applicable_policy = "forbid";
       },
       "video_human_review_not_applicable_forbidden:q.brand"},
      {"blank evidence",
       [](auto& r, auto&) {
         // One good reference does not make up for a blank one.
         r.evidence_refs = {"ev.1", " "};
       },
       "video_human_review_evidence_empty"},
      {"repeated evidence",
       [](auto& r, auto&) {
         // Different bytes but equal once trimmed; the error names the trimmed form, ev.1.
         r.evidence_refs = {"ev.1", "ev.1 "};
       },
       "video_human_review_evidence_duplicate:ev.1"},
  };
  for (const Case& c : cases) {
    // Rebuilt for each row because mutate may change the policy.
    VideoHarnessReviewQuestion question = Question("q.brand", "human_required");
    VideoHumanReviewResult r = Human("q.brand");
    c.mutate(r, question);
    EXPECT_EQ(CodeOf(ValidateVideoHumanReviewResult(r, question)), c.code) << c.name;
  }
}

// Breaks a valid report in one place per row and expects the first rule that notices. The rows
// follow the validator's order: header fields, entries, receipts, code lists, hash.
TEST(VideoStructuredReview, ReportFirstFailingRule) {
  const VideoHarnessReviewQuestion d = Question("q.dur", "deterministic_media");
  const VideoHarnessReviewQuestion h = Question("q.brand", "human_required");
  // q.dur fails under "block" and q.brand gets no answer, so the report has both a blocking and a
  // waiting code. Sorting puts q.brand at index 0 and q.dur at index 1, which the rows below rely
  // on.
  const VideoStructuredReviewReport good =
      *AggregateVideoStructuredReview("review.1", Master({d, h}), {Measured(d, "fail")}, nullptr, {}, Time());
  // Guards the starting point: the row that changes the decision to "pass" means something only if
  // it was "block" before.
  ASSERT_EQ(good.decision, "block");
  struct Case {
    const char* name;
    std::function<void(VideoStructuredReviewReport&)> mutate;
    std::string code;
    // Normally the hash is taken again after the change, so that the rule under test answers and
    // not the hash comparison. Rows about the hash itself, or about order not affecting it, turn
    // this off.
    bool reseal = true;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"lists out of order still seal alike", [](auto& r) { std::ranges::reverse(*r.results); }, "", false},
      {"other schema", [](auto& r) { r.schema = "tessiva.video_structured_review_report.v2"; },
       "video_structured_review_report_invalid"},
      {"bad master hash", [](auto& r) { r.master_contract_hash = "sha256:1"; },
       "video_structured_review_report_invalid"},
      {"unknown decision", [](auto& r) { r.decision = "retry"; }, "video_structured_review_report_invalid"},
      {"padded decision", [](auto& r) { r.decision = " revise "; }, ""},
      {"no results", [](auto& r) { r.results = std::vector<VideoReviewResultEntry>{}; },
       "video_structured_review_report_invalid"},
      {"no creation time", [](auto& r) { r.created_at = {}; }, "video_structured_review_report_invalid"},
      {"repeated question", [](auto& r) { (*r.results)[1].question_code = (*r.results)[0].question_code; },
       "video_structured_review_result_invalid"},
      {"bad gate level", [](auto& r) { (*r.results)[0].gate_level = "medium"; },
       "video_structured_review_result_invalid"},
      {"blank outcome", [](auto& r) { (*r.results)[0].outcome = " "; },
       "video_structured_review_result_invalid"},
      {"measurement without receipt",
       [](auto& r) {
         // q.brand is still waiting and has no receipt to lose, so it is the measurement q.dur
         // that triggers the error.
         for (auto& e : *r.results) e.execution_receipt_ref.clear();
       },
       "video_structured_review_deterministic_receipt_required"},
      {"summary names no entry", [](auto& r) { r.revision_question_codes = {"q.none"}; },
       "video_structured_review_summary_result_missing"},
      {"decision disagreeing with the lists still validates", [](auto& r) { r.decision = "pass"; }, ""},
      {"stale hash", [](auto& r) { r.report_id = "review.2"; },
       "video_structured_review_report_content_hash_mismatch", false},
      {"padded hash", [](auto& r) { r.content_hash = " " + r.content_hash; },
       "video_structured_review_report_content_hash_mismatch", false},
  };
  for (const Case& c : cases) {
    // Each row works on its own copy, leaving good untouched for the next.
    VideoStructuredReviewReport r = good;
    c.mutate(r);
    // Must follow the change, since the hash has to cover the altered content. Only the hash is
    // taken over, so entries a row has put out of order stay that way.
    if (c.reseal) r.content_hash = SealVideoStructuredReviewReport(r)->content_hash;
    EXPECT_EQ(CodeOf(ValidateVideoStructuredReviewReport(r)), c.code) << c.name;
  }
}

}  // namespace
}  // namespace workflow
