/*
 * Feeds raw analyzer output for a single quality gate through the compiler and checks the exact
 * error code, the disposition, the structured report and the quality issues that come out.
 * Requests start from qfix::CompileRequest, which yields one that compiles for gate.a with outcome
 * fail; table rows then alter a request before the call, so the code returned points at the rule
 * they hit. The Edit helpers change nested context records through their typed form and, for the
 * method and the profile, seal them again so that hash checks do not hide the rule under test. The
 * human decision tests chain two steps: a compiled output that needs human review becomes the
 * input of a confirmation or an acceptance. Outputs are then read back through the decoders that a
 * consumer uses, which ties both sides to the same contract.
 */
#include "workflow/video/video_quality_gate_compiler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "workflow/video/video_quality_test_fixture.h"

namespace workflow {
namespace {

namespace j = base::json;
using qfix::Obj;
using testfix::Hash;
using testfix::Time;
using Request = VideoDeterministicQualityGateCompileRequest;
using Strings = std::vector<std::string>;

// Success becomes the empty string, so a table row can use "" for "must compile" and be compared
// with the same EXPECT_EQ as the failing rows.
std::string CodeOf(const base::Result<j::Object>& r) { return r ? "" : r.error().text(); }

// Edits one nested record of the context through its typed form.
template <class T>
void Edit(std::optional<j::Object>& slot, const std::function<void(T&)>& edit) {
  // The slot must hold a value, since it is dereferenced without a test. A failed ASSERT returns
  // from this helper alone: the slot keeps its old content and the calling test runs on with a
  // recorded failure.
  T record;
  ASSERT_TRUE(j::FromValue(j::Value(*slot), record));
  edit(record);
  slot = qfix::AsObject(record);
}

// Takes the edit first and the seal second, because the seal must cover the edited fields. Without
// it the edited rows would stop at the content hash mismatch that the "method tampered" row
// provokes by setting a field directly on the JSON object.
void EditMethod(Request& r, const std::function<void(VideoProductionMethodSnapshot&)>& edit) {
  Edit<VideoProductionMethodSnapshot>(r.context.method_snapshot, [&](auto& m) {
    edit(m);
    m = *SealVideoProductionMethodSnapshot(m);
  });
}
// Writes the plan back with no seal step, unlike the method and profile helpers. The rows that use
// it expect codes from the policy and budget rules.
void EditPlan(Request& r, const std::function<void(VideoCapabilityRequirementPlan&)>& edit) {
  Edit<VideoCapabilityRequirementPlan>(r.context.requirement_plan, edit);
}
// Seals again after the edit, which lets the "profile invalid" row reach the status rule with a
// "draft" profile instead of failing on a stale hash.
void EditProfile(Request& r, const std::function<void(VideoWorkflowCompatibilityProfile&)>& edit) {
  Edit<VideoWorkflowCompatibilityProfile>(r.context.compatibility_profile, [&](auto& p) {
    edit(p);
    p = *SealVideoWorkflowCompatibilityProfile(p);
  });
}
// Pins sit in a plain vector, so they are addressed by position and cannot use Edit, which works
// on an optional slot. Position 0 belongs to gate.a and position 1 to gate.s; the position must
// exist, as nothing checks it here.
void EditPin(Request& r, size_t at, const std::function<void(VideoQualityThresholdProfilePin&)>& edit) {
  VideoQualityThresholdProfilePin pin;
  ASSERT_TRUE(j::FromValue(j::Value(r.context.threshold_profile_pins[at]), pin));
  edit(pin);
  r.context.threshold_profile_pins[at] = qfix::AsObject(pin);
}

// Pins down which error a caller sees for a broken request. Several rows share one code on
// purpose: a wrong schema, an absent method and an unreadable plan all count as "not a v3
// context". When a rule is added or moved in the compiler, a row whose request breaks more than
// one rule may start to report another code.
TEST(VideoQualityGateCompiler, FirstFailingRule) {
  // The gate and outcome choose the base request, mutate then changes it in place, and an empty
  // code means that compiling must succeed.
  struct Case {
    const char* name;
    std::string gate, outcome;
    std::function<void(Request&)> mutate;
    std::string code;
  };
  // The rows for gate.a run under a pin that may decide pass or fail; gate.s has an evidence-only
  // pin, so both decisions are refused there. The last three rows mark the edges of the attempt
  // budget: 0 and 11 are rejected and 10 still compiles, which matches the range 1 to 10 in
  // ValidateVideoQualityIssue.
  const std::vector<Case> cases = {
      {"valid", "gate.a", "fail", [](auto&) {}, ""},
      {"v2 context", "gate.a", "fail", [](auto& r) { r.context.schema = kProductionRunContextSchemaV2; },
       "video_quality_gate_compiler_v3_context_required"},
      {"no method", "gate.a", "fail", [](auto& r) { r.context.method_snapshot.reset(); },
       "video_quality_gate_compiler_v3_context_required"},
      {"plan not a plan", "gate.a", "fail",
       [](auto& r) { r.context.requirement_plan->Set("request_hash", 5); },
       "video_quality_gate_compiler_v3_context_required"},
      {"harness task node", "gate.a", "fail", [](auto& r) { r.node.type = "harness_task"; },
       "video_quality_gate_compiler_execution_identity_invalid"},
      {"blank dispatch", "gate.a", "fail", [](auto& r) { r.dispatch_id = " "; },
       "video_quality_gate_compiler_execution_identity_invalid"},
      {"no evaluation time", "gate.a", "fail", [](auto& r) { r.evaluated_at = {}; },
       "video_quality_gate_compiler_execution_identity_invalid"},
      {"binding of another workflow", "gate.a", "fail",
       [](auto& r) { r.context.binding.workflow_content_hash = Hash('0'); },
       "video_quality_gate_compiler_workflow_authority_mismatch"},
      {"profile of another workflow", "gate.a", "fail",
       [](auto& r) { EditProfile(r, [](auto& p) { p.workflow_content_hash = Hash('0'); }); },
       "video_quality_gate_compiler_workflow_authority_mismatch"},
      {"method tampered", "gate.a", "fail",
       [](auto& r) { r.context.method_snapshot->Set("resolved_method_version", 9); },
       "video_production_method_snapshot_content_hash_mismatch"},
      {"profile invalid", "gate.a", "fail",
       [](auto& r) { EditProfile(r, [](auto& p) { p.status = "draft"; }); },
       "video_workflow_compatibility_profile_status_invalid"},
      {"same code twice", "gate.a", "fail",
       [](auto& r) {
         // Two equal codes still count as two gates. Removing duplicates before counting would let
         // this row compile.
         r.node.config.Set("quality_gate_codes", j::Array{"gate.a", "gate.a"});
       },
       "video_quality_gate_compiler_single_gate_required"},
      {"gate not in the method", "gate.a", "fail",
       [](auto& r) { EditMethod(r, [](auto& m) { m.review_gates.erase(m.review_gates.begin()); }); },
       "video_quality_gate_compiler_method_gate_missing"},
      {"semantic gate", "gate.a", "fail",
       [](auto& r) {
         // The gate stays in the method but is no longer a deterministic one, and its metric and
         // threshold references go with the class change. The compiler is expected to answer as if
         // the gate were absent.
         EditMethod(r, [](auto& m) {
           m.review_gates[0].executor_class = "semantic_harness";
           m.review_gates[0].metric_code.clear();
           m.review_gates[0].threshold_profile_ref.clear();
         });
       },
       "video_quality_gate_compiler_method_gate_missing"},
      {"pin missing", "gate.a", "fail",
       [](auto& r) { r.context.threshold_profile_pins.erase(r.context.threshold_profile_pins.begin()); },
       "video_quality_gate_compiler_threshold_profile_not_pinned"},
      {"pin of another capability", "gate.a", "fail",
       [](auto& r) { EditPin(r, 0, [](auto& p) { p.capability_code = "video.quality.y"; }); },
       "video_quality_gate_compiler_threshold_profile_not_pinned"},
      {"hard gate under an evidence-only pin", "gate.a", "fail",
       [](auto& r) { EditPin(r, 0, [](auto& p) { p.enforcement = "evidence_only"; }); },
       "video_quality_gate_compiler_hard_threshold_uncalibrated"},
      {"hard gate under a retired pin", "gate.a", "fail",
       [](auto& r) { EditPin(r, 0, [](auto& p) { p.status = "retired"; }); },
       "video_quality_gate_compiler_hard_threshold_uncalibrated"},
      {"other question", "gate.a", "fail", [](auto& r) { r.raw_output.Set("question_code", "gate.s"); },
       "video_deterministic_review_result_invalid:gate.a"},
      {"no evidence refs", "gate.a", "fail",
       [](auto& r) { r.raw_output.Set("evidence_refs", j::Array{" "}); },
       "video_deterministic_review_result_invalid:gate.a"},
      {"outcome outside the vocabulary", "gate.a", "skipped", [](auto&) {},
       "video_deterministic_review_result_invalid:gate.a"},
      {"no artifact hash", "gate.a", "fail", [](auto& r) { r.raw_output.Erase("artifact_content_hash"); },
       "video_quality_gate_compiler_evidence_provenance_required"},
      {"no analyzer version", "gate.a", "fail",
       [](auto& r) { r.raw_output["analyzer"].AsObject().Set("version", 3); },
       "video_quality_gate_compiler_evidence_provenance_required"},
      {"analyzer measured other thresholds", "gate.a", "fail",
       [](auto& r) { r.raw_output["analyzer"].AsObject().Set("threshold_profile_hash", Hash('4')); },
       "video_quality_gate_compiler_threshold_evidence_mismatch"},
      {"other analyzer version", "gate.a", "fail",
       [](auto& r) { r.raw_output["analyzer"].AsObject().Set("version", "logo-1.3"); },
       "video_quality_gate_compiler_threshold_evidence_mismatch"},
      {"evidence-only pin decides fail", "gate.s", "fail", [](auto&) {},
       "video_quality_gate_compiler_experimental_decision_forbidden"},
      {"evidence-only pin decides pass", "gate.s", "pass", [](auto&) {},
       "video_quality_gate_compiler_experimental_decision_forbidden"},
      {"not applicable forbidden", "gate.a", "not_applicable",
       [](auto& r) { EditMethod(r, [](auto& m) { m.review_gates[0].not_applicable_policy = "forbid"; }); },
       "video_deterministic_review_not_applicable_forbidden:gate.a"},
      {"fail without findings", "gate.a", "fail", [](auto& r) { r.raw_output.Set("findings", j::Array{}); },
       "video_quality_gate_compiler_findings_required"},
      {"finding nobody binds", "gate.a", "fail",
       [](auto& r) { r.raw_output["findings"].AsArray()[0].AsObject().Set("code", "flicker"); },
       "video_quality_gate_compiler_finding_unbound:gate.a:flicker"},
      {"policy missing", "gate.a", "fail",
       [](auto& r) { EditPlan(r, [](auto& p) { p.repair_policy_requirements.clear(); }); },
       "video_quality_gate_compiler_issue_not_authorized"},
      {"issue code not repairable", "gate.a", "fail",
       [](auto& r) {
         // The policy itself remains, yet it lists just logo_blurred, while the finding in this
         // request is logo_missing. The result is the same code as for a plan with no policy at
         // all.
         EditPlan(r, [](auto& p) {
           p.repair_policy_requirements[0].repairable_issue_codes = Strings{"logo_blurred"};
         });
       },
       "video_quality_gate_compiler_issue_not_authorized"},
      {"not localised", "gate.a", "fail",
       [](auto& r) {
         // A finding can be placed by a time range, a region or the clip's duration, so this row
         // has to take away all three before the localisation rule can fail.
         j::Object& f = r.raw_output["findings"].AsArray()[0].AsObject();
         // The range ends before it starts, so it is discarded and does not count as a place.
         f.Set("time_ranges", j::Array{j::Value(Obj(R"({"start_seconds":2,"end_seconds":1})"))});
         f.Erase("region_refs");
         // Replacing the measured values leaves out duration_ms, and with it the fallback that
         // would cover the whole clip.
         r.raw_output.Set("measured_values", Obj(R"({"presence":0.2})"));
       },
       "video_quality_gate_compiler_finding_not_localized:logo_missing"},
      {"policy without attempts", "gate.a", "fail",
       [](auto& r) { EditPlan(r, [](auto& p) { p.repair_policy_requirements[0].max_attempts = 0; }); },
       "video_quality_issue_repair_budget_invalid"},
      {"policy of eleven attempts", "gate.a", "fail",
       [](auto& r) { EditPlan(r, [](auto& p) { p.repair_policy_requirements[0].max_attempts = 11; }); },
       "video_quality_issue_repair_budget_invalid"},
      {"policy of ten attempts", "gate.a", "fail",
       [](auto& r) { EditPlan(r, [](auto& p) { p.repair_policy_requirements[0].max_attempts = 10; }); }, ""},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so a mutation cannot leak into the next one.
    Request r = qfix::CompileRequest(c.gate, c.outcome);
    c.mutate(r);
    // Compares the full error text, including suffixes such as ":gate.a" or ":logo_missing", so a
    // change to the suffix breaks the row too.
    EXPECT_EQ(CodeOf(CompileVideoDeterministicQualityGateOutput(r)), c.code) << c.name;
  }
}

// Fixes how an analyzer outcome maps to three separate results: the passed flag, the disposition
// and the report's decision. They do not move together: not_applicable gives the decision "pass"
// while passed stays false and a person has to look at it.
TEST(VideoQualityGateCompiler, OutcomesGiveTheDisposition) {
  // Here issues serves as a yes or no: above zero means that the quality_issues key must be
  // present.
  struct Case {
    std::string gate, outcome;
    bool passed;
    std::string disposition, decision;
    size_t issues;
  };
  // Only the "fail" row yields issues. An "error" on gate.a also blocks, but it asks for human
  // review and carries none, and "unknown" on gate.s gives the milder "revise".
  const std::vector<Case> cases = {
      {"gate.a", "pass", true, "accepted", "pass", 0},
      {"gate.a", "fail", false, "repairable", "block", 1},
      {"gate.a", "error", false, "human_review_required", "block", 0},
      {"gate.a", "not_applicable", false, "human_review_required", "pass", 0},
      {"gate.s", "unknown", false, "human_review_required", "revise", 0},
  };
  for (const Case& c : cases) {
    const Request r = qfix::CompileRequest(c.gate, c.outcome);
    auto out = CompileVideoDeterministicQualityGateOutput(r);
    ASSERT_TRUE(out) << c.outcome << ": " << out.error().text();
    EXPECT_EQ(out->FindBool("passed"), c.passed) << c.outcome;
    EXPECT_EQ(*out->FindString("quality_disposition"), c.disposition) << c.outcome;
    // Without issues the key is expected to be absent, not present with an empty list.
    EXPECT_EQ(out->Contains("quality_issues"), c.issues > 0) << c.outcome;
    VideoStructuredReviewReport report;
    ASSERT_TRUE(j::FromValue(*out->Find("structured_review_report"), report));
    EXPECT_TRUE(ValidateVideoStructuredReviewReport(report)) << c.outcome;
    EXPECT_EQ(report.decision, c.decision) << c.outcome;
    // The report id derives from the dispatch id, so compiling the same dispatch again names the
    // same report.
    EXPECT_EQ(report.report_id, StableVideoQualityID("review.report", "dispatch.7"));
    EXPECT_EQ((*report.results)[0].execution_receipt_ref, "dispatch.7");
    // The raw output is carried over and left as it was.
    EXPECT_EQ(*out->FindString("artifact_content_hash"), Hash('9'));
    EXPECT_FALSE(r.raw_output.Contains("passed"));
  }
}

// The compiler reads the analyzer's outcome and never compares a measured value with a
// threshold itself: a value exactly at, just under or just over each pinned threshold keeps
// whatever the analyzer decided, and the measured values travel on unchanged.
TEST(VideoQualityGateCompiler, ObservationsAtEachThresholdKeepTheAnalyzersOutcome) {
  constexpr double kPresence = 0.8, kBlur = 0.25;  // min_presence, max_blur_ratio of the pin
  // nextafter gives the neighbouring double, the smallest step off the threshold. A comparison
  // hidden in the compiler would show up at these values, whichever way it treats equality.
  const double under_presence = std::nextafter(kPresence, 0.0),
               over_presence = std::nextafter(kPresence, 1.0);
  const double under_blur = std::nextafter(kBlur, 0.0), over_blur = std::nextafter(kBlur, 1.0);
  // The two measured values vary independently of the outcome, which allows rows where they
  // contradict it.
  struct Case {
    const char* name;
    std::string gate, outcome;
    double presence, blur;
    std::string code;  // "" when it compiles
    std::string disposition;
    size_t issues;
  };
  // Rows come in opposing pairs: presence of exactly 0.8 is accepted with "pass" and repairable
  // with "fail", and a value just under 0.8 is still accepted when the analyzer said "pass". If
  // the compiler judged the number itself, at least one row of such a pair would fail.
  const std::vector<Case> cases = {
      {"clear pass", "gate.a", "pass", 0.95, 0.1, "", "accepted", 0},
      {"clear fail", "gate.a", "fail", 0.41, 0.6, "", "repairable", 1},
      {"presence at its threshold, pass", "gate.a", "pass", kPresence, 0.1, "", "accepted", 0},
      {"presence at its threshold, fail", "gate.a", "fail", kPresence, 0.1, "", "repairable", 1},
      {"presence just under, fail", "gate.a", "fail", under_presence, 0.1, "", "repairable", 1},
      {"presence just under, pass", "gate.a", "pass", under_presence, 0.1, "", "accepted", 0},
      {"presence just over, pass", "gate.a", "pass", over_presence, 0.1, "", "accepted", 0},
      {"presence just over, fail", "gate.a", "fail", over_presence, 0.1, "", "repairable", 1},
      {"blur at its threshold, pass", "gate.a", "pass", 0.95, kBlur, "", "accepted", 0},
      {"blur at its threshold, fail", "gate.a", "fail", 0.95, kBlur, "", "repairable", 1},
      {"blur just under, pass", "gate.a", "pass", 0.95, under_blur, "", "accepted", 0},
      {"blur just over, fail", "gate.a", "fail", 0.95, over_blur, "", "repairable", 1},
      {"blur just over, pass", "gate.a", "pass", 0.95, over_blur, "", "accepted", 0},
      {"both at their thresholds, unknown", "gate.a", "unknown", kPresence, kBlur, "",
       "human_review_required", 0},
      {"both at their thresholds, error", "gate.a", "error", kPresence, kBlur, "", "human_review_required",
       0},
      {"at the threshold, not applicable", "gate.a", "not_applicable", kPresence, kBlur, "",
       "human_review_required", 0},
      // An evidence-only pin never decides, whatever the value.
      {"evidence only, at the threshold, unknown", "gate.s", "unknown", kPresence, kBlur, "",
       "human_review_required", 0},
      {"evidence only, at the threshold, pass", "gate.s", "pass", kPresence, kBlur,
       "video_quality_gate_compiler_experimental_decision_forbidden", "", 0},
      {"evidence only, just under, fail", "gate.s", "fail", under_presence, over_blur,
       "video_quality_gate_compiler_experimental_decision_forbidden", "", 0},
  };
  for (const Case& c : cases) {
    Request r = qfix::CompileRequest(c.gate, c.outcome);
    // The pin of the gate holds both thresholds; the analyzer reports measuring under them.
    const size_t at = c.gate == "gate.a" ? 0 : 1;
    // Carries the new hash out of the edit lambda, because the analyzer's part of the raw output
    // has to name the same value as the pin.
    std::string config_hash;
    EditPin(r, at, [&](VideoQualityThresholdProfilePin& pin) {
      pin.execution_thresholds = {{"min_presence", kPresence}, {"max_blur_ratio", kBlur}};
      // Computed after the thresholds are replaced, since it is derived from the profile id and
      // those thresholds. With the order swapped, the hash would describe the old ones.
      pin.execution_config_hash = *VideoQualityExecutionConfigHash(pin.profile_id, pin.execution_thresholds);
      config_hash = pin.execution_config_hash;
    });
    // Keeps pin and analyzer in agreement. Left at its former value, the request would stop with
    // the threshold evidence mismatch that FirstFailingRule expects for a differing hash.
    r.raw_output["analyzer"].AsObject().Set("threshold_profile_hash", config_hash);
    // Replaces the whole measured_values object, so the text comparisons further down know its
    // full content.
    j::Object measured;
    measured.Set("duration_ms", 4000);
    measured.Set("presence", c.presence);
    measured.Set("blur_ratio", c.blur);
    r.raw_output.Set("measured_values", measured);

    auto out = CompileVideoDeterministicQualityGateOutput(r);
    EXPECT_EQ(CodeOf(out), c.code) << c.name;
    // A refused request has no output to inspect; its error code has been compared by now.
    if (!out) continue;
    // "accepted" is the sole disposition in this table that goes with passed being true;
    // repairable and human review both need false.
    EXPECT_EQ(out->FindBool("passed"), c.disposition == "accepted") << c.name;
    EXPECT_EQ(*out->FindString("quality_disposition"), c.disposition) << c.name;
    // Comparing the encoded JSON catches a value that was added, dropped or altered on the way
    // through, not just the two under test.
    EXPECT_EQ(*j::Encode(*out->FindObject("measured_values")), *j::Encode(measured)) << c.name;
    VideoStructuredReviewReport report;
    ASSERT_TRUE(j::FromValue(*out->Find("structured_review_report"), report)) << c.name;
    ASSERT_EQ(Items(report.results).size(), 1u) << c.name;
    EXPECT_EQ((*report.results)[0].outcome, c.outcome) << c.name;
    EXPECT_EQ(out->Contains("quality_issues"), c.issues > 0) << c.name;
    if (c.issues == 0) continue;
    // Reads the output back as a consumer would, which also checks the issues against the report's
    // hash, the node's gate and the plan's policy.
    auto failure = DecodeAndValidateVideoQualityGateFailure(*out, r.node, r.context);
    ASSERT_TRUE(failure) << c.name << ": " << failure.error().text();
    ASSERT_EQ(failure->issues.size(), c.issues) << c.name;
    // An issue holds its own copy of the measurements as evidence, so it can be understood apart
    // from the output around it.
    const j::Object* evidence = failure->issues[0].observed_evidence.FindObject("measured_values");
    ASSERT_NE(evidence, nullptr) << c.name;
    EXPECT_EQ(*j::Encode(*evidence), *j::Encode(measured)) << c.name;
  }
}

// Uses two findings with different codes, so that the order, the numbering and the policy chosen
// for each can be told apart.
TEST(VideoQualityGateCompiler, IssuesAreAuthorisedLocalisedAndStable) {
  Request r = qfix::CompileRequest("gate.a", "fail", {"logo_missing", "logo_blurred"});
  auto out = CompileVideoDeterministicQualityGateOutput(r);
  ASSERT_TRUE(out) << out.error().text();
  // Two runs on the same request must encode to the same text. A clock reading or a random id
  // inside the compiler would break this; times and ids have to come from the request.
  EXPECT_EQ(*j::Encode(*out), *j::Encode(*CompileVideoDeterministicQualityGateOutput(r)));
  VideoStructuredReviewReport report;
  ASSERT_TRUE(j::FromValue(*out->Find("structured_review_report"), report));
  Node node = r.node;
  auto failure = DecodeAndValidateVideoQualityGateFailure(*out, node, r.context);
  ASSERT_TRUE(failure) << failure.error().text();
  const auto& issues = failure->issues;
  ASSERT_EQ(issues.size(), 2u);
  // The number after the dispatch id is the finding's position counted from one, so reordering the
  // findings changes the issue ids.
  EXPECT_EQ(issues[0].issue_id, StableVideoQualityID("quality.issue", "dispatch.7.1"));
  EXPECT_EQ(issues[1].issue_id, StableVideoQualityID("quality.issue", "dispatch.7.2"));
  // The id is the readable prefix followed by 24 characters.
  EXPECT_EQ(issues[0].issue_id.size(), std::string("quality.issue.").size() + 24);
  // Binds the issue to this very report; the failure decoder rejects an issue that names another
  // report hash.
  EXPECT_EQ(issues[0].review_report_hash, report.content_hash);
  // The candidates themselves and every node after them.
  EXPECT_EQ(*issues[0].candidate_affected_node_ids, Strings{"polish"});
  // Counts the candidate together with what follows it: polish and four later nodes make 5, while
  // gen has five nodes after it and makes 6.
  EXPECT_EQ(issues[0].repair_budget.max_affected_nodes, 5);
  EXPECT_EQ(*issues[1].candidate_affected_node_ids, Strings{"gen"});
  EXPECT_EQ(issues[1].repair_budget.max_affected_nodes, 6);
  EXPECT_EQ(issues[0].repair_budget.max_attempts, 3);
  EXPECT_EQ(*issues[0].expected_constraints, (Strings{"rule.p1", "rule.q1", "rule.q2"}));
  EXPECT_EQ(*issues[0].evidence_refs, Strings{"ev.1"});
  EXPECT_EQ(issues[0].time_ranges.size(), 1u);
  EXPECT_EQ(issues[1].time_ranges[0].start_seconds, 2);
  // A region without a timestamp takes the start of the first range.
  EXPECT_EQ(issues[1].region_refs[0].frame_timestamp_seconds, 2);
  // The default when a region names no coordinate space.
  EXPECT_EQ(issues[1].region_refs[0].coordinate_space, "normalized");
  // The failure decoder demands this hash in the evidence of each issue and refuses the output
  // without it.
  EXPECT_EQ(*issues[0].observed_evidence.FindString("artifact_content_hash"), Hash('9'));
}

// Covers the parsing helpers directly, with malformed input that would be awkward to build through
// a full request. The rule behind them is to drop what cannot be read and keep the rest, rather
// than fail.
TEST(VideoQualityGateCompiler, FindingLocalization) {
  const j::Object no_duration = Obj(R"({})");
  const j::Object duration = Obj(R"({"duration_ms":800})");
  auto [r1, g1] = QualityFindingLocalization(Obj(R"({"time_ranges":[{"start_seconds":2,"end_seconds":1}]})"),
                                             no_duration);
  // The reversed range is dropped and no duration is known, so both lists stay empty. In the
  // compiler that leads to the "not localized" error.
  EXPECT_TRUE(r1.empty() && g1.empty());
  auto [r2, g2] =
      QualityFindingLocalization(Obj(R"({"time_ranges":[{"start_seconds":2,"end_seconds":1}]})"), duration);
  // The same reversed range, but with a known duration: the finding now covers the whole clip, and
  // 800 ms becomes the range from 0 to 0.8 seconds.
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].start_seconds, 0);
  EXPECT_DOUBLE_EQ(r2[0].end_seconds, 0.8);
  // Of the time ranges, 7 is no object and "1" is text, so just 3 to 4 remains. Of the regions,
  // the box with three numbers and the one with -1 are dropped. The third has the unusable
  // timestamp -2 and takes 3, the start of the first surviving range, and its " pixel " is
  // trimmed. The last keeps its timestamp 9, while its numeric coordinate space falls back to
  // "normalized".
  auto [r3, g3] = QualityFindingLocalization(
      Obj(R"({"time_ranges":[7,{"start_seconds":"1","end_seconds":2},{"start_seconds":3,"end_seconds":4}],)"
          R"("region_refs":[{"box":[0,0,1]},{"box":[0,-1,1,1]},{"box":[0,0,5,5],"frame_timestamp_seconds":-2,)"
          R"("coordinate_space":" pixel "},{"box":[0,0,1,1],"frame_timestamp_seconds":9,"coordinate_space":7}]})"),
      no_duration);
  ASSERT_EQ(r3.size(), 1u);
  EXPECT_EQ(r3[0].start_seconds, 3);
  ASSERT_EQ(g3.size(), 2u);
  EXPECT_EQ(g3[0].frame_timestamp_seconds, 3);
  EXPECT_EQ(g3[0].coordinate_space, "pixel");
  EXPECT_EQ(g3[1].frame_timestamp_seconds, 9);
  EXPECT_EQ(g3[1].coordinate_space, "normalized");

  // Trimming comes before the duplicate check: " b" and "b " both turn into "b" and leave one
  // entry, and the empty string disappears.
  EXPECT_EQ(SortedUniqueVideoQualityValues({" b", "a", "b ", "", "a"}), (Strings{"a", "b"}));
  // Keeps the order of the input, trims the strings and skips the number and the empty entry.
  const j::Value mixed = j::Read(R"([" x ", 1, "", "y"])").value();
  EXPECT_EQ(QualityStringSlice(&mixed), (Strings{"x", "y"}));
  // -1 signals "no number", for an absent value as well as for text; "0.5" as a string is not
  // converted.
  EXPECT_EQ(QualityNumber(nullptr), -1);
  const j::Value text("0.5");
  EXPECT_EQ(QualityNumber(&text), -1);
  // A null map gives an empty one, so callers can add keys to the result without a check.
  EXPECT_EQ(CloneVideoQualityMap(nullptr).size(), 0u);
}

// The fuzz seeds reach each disposition: their input binds, and the analyzer output laid
// over the bound input compiles.
TEST(VideoQualityGateCompiler, FuzzSeedsReachEveryDisposition) {
  const std::vector<std::pair<std::string, std::string>> seeds = {
      {"pass.json", "accepted"}, {"fail.json", "repairable"}, {"unknown.json", "human_review_required"}};
  for (const auto& [file, disposition] : seeds) {
    // The seeds are read from disk, so this test needs the test data directory macro at build time
    // and the files at run time.
    auto text =
        base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/fuzz/fuzz_video_quality_compiler/" + file);
    ASSERT_TRUE(text) << text.error().text();
    auto seed = j::Read(*text);
    ASSERT_TRUE(seed && seed->IsObject()) << file;
    const j::Object& o = seed->AsObject();
    const std::string gate = *o.FindString("gate");
    // The outcome given here does not matter, because the raw output is replaced further down by
    // the one from the seed.
    Request r = qfix::CompileRequest(gate, "pass");
    // The dispatch id is optional in a seed; without it the fixture's id stays.
    if (const std::string* d = o.FindString("dispatch")) r.dispatch_id = *d;
    // Binding works on the part of the method for the "quality_review" stage and on both pins,
    // from which the input for this node's gate is made up.
    auto slice = SliceVideoProductionMethod(qfix::Method(), "quality_review");
    ASSERT_TRUE(slice);
    auto bound = BindVideoQualityGateExecutionInput(*o.FindObject("input"), r.node, &*slice,
                                                    {qfix::Pin("gate.a"), qfix::Pin("gate.s")});
    ASSERT_TRUE(bound) << file << ": " << bound.error().text();
    r.raw_output = *bound;
    // The analyzer's output goes on top of the bound input, so where both have a key the output
    // wins. Doing it the other way round would overwrite the analyzer's answers.
    for (const j::Member& m : *o.FindObject("output")) r.raw_output.Set(m.key, m.value);
    auto out = CompileVideoDeterministicQualityGateOutput(r);
    ASSERT_TRUE(out) << file << ": " << out.error().text();
    EXPECT_EQ(*out->FindString("quality_disposition"), disposition) << file;
  }
}

// --- human decisions ---

struct Reviewed {
  Request compile;
  j::Object output;
};

// EXPECT is used because an ASSERT cannot stand in a function that returns a value. If compiling
// fails, the output stays empty and the calling test continues with it.
Reviewed HumanReview(const std::string& gate, const std::string& outcome, Strings findings) {
  Reviewed r{.compile = qfix::CompileRequest(gate, outcome, std::move(findings)), .output = {}};
  auto out = CompileVideoDeterministicQualityGateOutput(r.compile);
  EXPECT_TRUE(out) << out.error().text();
  if (out) r.output = *out;
  return r;
}

// The time has an offset and a trailing zero in its fraction on purpose: 12:30:00.250+02:00 must
// later appear as 10:30:00.25Z, which shows both the change to UTC and the shortened fraction.
ProductionApprovalEvidence Approval() {
  return {.approved = true,
          .actor_id = "reviewer.1",
          .approved_at = *base::ParseRFC3339("2026-08-01T12:30:00.250+02:00"),
          .confirmation_ref = "confirm.77"};
}

// Everything but the codes is copied from one reviewed output, so the request is consistent with
// itself until a row changes it.
VideoHumanConfirmedQualityGateCompileRequest Confirmation(const Reviewed& r, Strings codes) {
  return {.definition = r.compile.definition,
          .node = r.compile.node,
          .context = r.compile.context,
          .compiled_output = r.output,
          .confirmed_finding_codes = std::move(codes),
          .approval = Approval(),
          .dispatch_id = r.compile.dispatch_id,
          .confirmed_at = Time()};
}

// The confirmation counterpart of FirstFailingRule. It checks that a person's approval cannot
// stand in for the other conditions: the output must await human review, and its report, pin and
// method must still belong together.
TEST(VideoQualityGateHumanDecisions, ConfirmFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(VideoHumanConfirmedQualityGateCompileRequest&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"not approved", [](auto& c) { c.approval.approved = false; },
       "video_quality_gate_human_confirmation_invalid"},
      {"blank actor", [](auto& c) { c.approval.actor_id = " "; },
       "video_quality_gate_human_confirmation_invalid"},
      {"no confirmation time", [](auto& c) { c.confirmed_at = {}; },
       "video_quality_gate_human_confirmation_invalid"},
      {"no codes", [](auto& c) { c.confirmed_finding_codes.clear(); },
       "video_quality_gate_confirmed_findings_required"},
      {"repairable output", [](auto& c) { c.compiled_output.Set("quality_disposition", "repairable"); },
       "video_quality_gate_human_review_result_invalid"},
      {"two gates",
       [](auto& c) {
         // Two different gates here, where the compiler's own table repeats one; the code is the
         // same.
         c.node.config.Set("quality_gate_codes", j::Array{"gate.a", "gate.s"});
       },
       "video_quality_gate_compiler_single_gate_required"},
      {"gate not in the method", [](auto& c) { c.node.config.Set("quality_gate_codes", j::Array{"gate.z"}); },
       "video_quality_gate_compiler_method_gate_missing"},
      {"other analyzer", [](auto& c) { c.compiled_output["analyzer"].AsObject().Set("version", "logo-2"); },
       "video_quality_gate_compiler_threshold_evidence_mismatch"},
      {"report of another gate",
       [](auto& c) {
         // The soft gate's review, presented as the hard gate's.
         Reviewed other = HumanReview("gate.s", "unknown", {"logo_missing"});
         // The borrowed report is well formed and has a matching hash of its own. What gives it
         // away is that it speaks of another gate.
         c.compiled_output.Set("structured_review_report", *other.output.Find("structured_review_report"));
       },
       "video_quality_gate_human_decision_report_mismatch"},
      {"report of another method revision",
       [](auto& c) {
         // Edits and seals in place, because EditMethod expects a compile request. The method
         // stays valid but gets a new content hash, so the report was made for an earlier
         // revision.
         Edit<VideoProductionMethodSnapshot>(c.context.method_snapshot, [](auto& m) {
           m.known_limitations = {"revised"};
           m = *SealVideoProductionMethodSnapshot(m);
         });
       },
       "video_quality_gate_human_decision_report_mismatch"},
      {"code twice",
       [](auto& c) {
         // The two codes differ by a leading space and are equal once trimmed, which makes them
         // duplicates.
         c.confirmed_finding_codes = {"logo_missing", " logo_missing"};
       },
       "video_quality_gate_confirmed_findings_invalid"},
      {"code not an identifier", [](auto& c) { c.confirmed_finding_codes = {"-x"}; },
       "video_quality_gate_confirmed_findings_invalid"},
      {"code not observed",
       [](auto& c) {
         // One code was observed and the other was not. The whole request fails; the observed code
         // is not confirmed on its own.
         c.confirmed_finding_codes = {"logo_blurred", "flicker"};
       },
       "video_quality_gate_confirmed_finding_not_observed"},
  };
  // Outcome "error" is what brings a hard gate to human review with its findings still in the
  // output. The rows share this result, and Confirmation copies it, so their changes stay apart.
  const Reviewed reviewed = HumanReview("gate.a", "error", {"logo_missing", "logo_blurred", "logo_missing"});
  for (const Case& c : cases) {
    auto req = Confirmation(reviewed, {"logo_missing"});
    c.mutate(req);
    EXPECT_EQ(CodeOf(ConfirmVideoQualityGateFindings(req)), c.code) << c.name;
  }
}

// Follows a confirmed finding from the human review output to a repairable one that the failure
// decoder accepts.
TEST(VideoQualityGateHumanDecisions, ConfirmedFindingsBecomeIssues) {
  const Reviewed reviewed = HumanReview("gate.a", "error", {"logo_missing", "logo_blurred", "logo_missing"});
  // The code has a leading space, so this also shows that codes are trimmed before they are
  // matched with the findings.
  auto out = ConfirmVideoQualityGateFindings(Confirmation(reviewed, {" logo_missing"}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->FindBool("passed"), false);
  EXPECT_EQ(*out->FindString("quality_disposition"), "repairable");
  EXPECT_EQ(out->FindObject("human_confirmation")->FindString("actor_id")->c_str(),
            std::string("reviewer.1"));
  auto failure =
      DecodeAndValidateVideoQualityGateFailure(*out, reviewed.compile.node, reviewed.compile.context);
  ASSERT_TRUE(failure) << failure.error().text();
  ASSERT_EQ(failure->issues.size(), 1u);  // the first finding of the code only
  const VideoQualityIssue& issue = failure->issues[0];
  // Numbered from one; the third finding repeats the code but produces no second issue.
  EXPECT_EQ(issue.issue_id, StableVideoQualityID("quality.issue", "dispatch.7.1"));
  EXPECT_EQ(issue.time_ranges[0].start_seconds, 1);
  const j::Object* confirmation = issue.observed_evidence.FindObject("human_confirmation");
  ASSERT_NE(confirmation, nullptr);
  // The approval given as 12:30:00.250+02:00, written in UTC.
  EXPECT_EQ(*confirmation->FindString("approved_at"), "2026-08-01T10:30:00.25Z");
  EXPECT_EQ(*confirmation->FindString("confirmed_finding_code"), "logo_missing");
  EXPECT_EQ(*confirmation->FindString("confirmation_ref"), "confirm.77");
  // Validation recomputes the content hash, so the confirmation has to be in the evidence before
  // the issue is sealed.
  EXPECT_TRUE(ValidateVideoQualityIssue(issue));
}

// Acceptance is the other human decision: the person lets the observation pass instead of sending
// it to repair. It is open to a soft gate under an evidence-only pin.
TEST(VideoQualityGateHumanDecisions, AcceptSoftEvidenceOnlyGate) {
  const Reviewed soft = HumanReview("gate.s", "unknown", {"logo_missing"});
  // Builds a new request per call, so edits do not add up. It needs neither the definition nor a
  // dispatch id, as no issue is created and no downstream nodes are counted.
  auto accept = [&](const Reviewed& r,
                    const std::function<void(VideoHumanAcceptedQualityGateCompileRequest&)>& edit) {
    VideoHumanAcceptedQualityGateCompileRequest req{.node = r.compile.node,
                                                    .context = r.compile.context,
                                                    .compiled_output = r.output,
                                                    .approval = Approval(),
                                                    .accepted_at = Time()};
    edit(req);
    return AcceptVideoQualityGateObservation(req);
  };
  auto out = accept(soft, [](auto&) {});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->FindBool("passed"), true);
  EXPECT_EQ(*out->FindString("quality_disposition"), "accepted_by_human");
  EXPECT_FALSE(out->Contains("quality_issues"));
  // The report's own decision is not "pass" here, as "unknown" on gate.s compiles to "revise". The
  // pass decoder lets it through on the strength of the acceptance record.
  auto report = DecodeAndValidateVideoQualityGatePass(*out, soft.compile.node, soft.compile.context);
  EXPECT_TRUE(report) << report.error().text();

  struct Case {
    const char* name;
    std::function<void(VideoHumanAcceptedQualityGateCompileRequest&)> mutate;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"passed output", [](auto& r) { r.compiled_output.Set("passed", true); },
       "video_quality_gate_human_review_result_invalid"},
      {"blank actor", [](auto& r) { r.approval.actor_id = ""; },
       "video_quality_gate_human_acceptance_invalid"},
      {"no acceptance time", [](auto& r) { r.accepted_at = {}; },
       "video_quality_gate_human_acceptance_invalid"},
      {"no method", [](auto& r) { r.context.method_snapshot.reset(); },
       "video_quality_gate_compiler_single_gate_required"},
      {"hard-enforced pin",
       [](auto& r) {
         // Status, enforcement and calibration reference change together to form a hard pin. It
         // goes to position 1, the place of gate.s, and the soft gate then may not be accepted by
         // hand.
         VideoQualityThresholdProfilePin pin = qfix::Pin("gate.s");
         pin.status = "validated";
         pin.enforcement = "hard";
         pin.calibration_ref = "c";
         r.context.threshold_profile_pins[1] = qfix::AsObject(pin);
       },
       "video_quality_gate_human_acceptance_profile_forbidden"},
      {"report of another node", [](auto& r) { r.node.id = "gate2"; },
       "video_quality_gate_human_decision_report_mismatch"},
  };
  // Every row begins with the soft review that was accepted above, so a failure comes from the
  // row's own change.
  for (const Case& c : cases) EXPECT_EQ(CodeOf(accept(soft, c.mutate)), c.code) << c.name;
  // A hard gate is never accepted by a person.
  const Reviewed hard = HumanReview("gate.a", "error", {"logo_missing"});
  // Approval, times and disposition are as good as in the soft case; the hard gate alone causes
  // the refusal.
  EXPECT_EQ(CodeOf(accept(hard, [](auto&) {})), "video_quality_gate_human_acceptance_hard_gate_forbidden");
}

}  // namespace
}  // namespace workflow
