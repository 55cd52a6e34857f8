/*
 * Drives Coordinator::Run over one-node verdicts and checks what the quality gate and governance
 * checks leave behind: the returned error, the instance status and code, the node run and the
 * quality events. GateVideo replaces the video readers and fails a reader when its fail map has an
 * entry for it, so a test picks the verdict through the executor's output and that map. A test
 * first inserts a running instance with Gate, then scripts the output and failures where it needs
 * them, and then runs the coordinator. The last test leaves the coordinator out and calls the real
 * and the unavailable reader sets directly.
 */
#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "workflow/execution_policy.h"
#include "workflow/runtimev1/coordinator_test_fixture.h"
#include "workflow/runtimev1/scripted_executor_test_fixture.h"
#include "workflow/runtimev1/video_services.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using testing::kOwner;
using testing::Obj;

// An object that cannot be encoded becomes an empty string, so a comparison against expected JSON
// fails with a readable diff and no bad result is dereferenced.
std::string Text(const json::Object& o) {
  auto s = json::Encode(o);
  return s ? *s : "";
}

// Gate and governance readers whose verdicts the tests choose; every other video contract
// passes with empty records.
class GateVideo final : public NodeVideoServices {
 public:
  // The names looked up are "repair", "compile", "pass", "human", "failure" and "governance". Any
  // other key has no effect, because no reader asks Step for it.
  std::map<std::string, std::string> fail;  // reader name -> error

  base::Result<json::Object> SliceManifest(const json::Object&,
                                           const std::vector<std::string>&) const override {
    return json::Object{};
  }
  base::Result<json::Object> SliceMethod(const json::Object&, std::string_view) const override {
    return json::Object{};
  }
  base::Result<json::Object> GovernanceBindingFromDefinition(const Definition&) const override {
    // Unlike the other readers that take no scripted failure, this one refuses, so a definition
    // run with this fake yields no governance binding.
    return base::Fail(kVideoContractsUnavailable);
  }
  base::Status ValidateRepairPlan(const json::Object&) const override { return Step("repair"); }
  std::vector<std::string> RepairPlanGates(const json::Object&) const override { return {}; }
  std::vector<std::pair<std::string, std::string>> QualityGateNodes(const json::Object&) const override {
    return {};
  }
  base::Status DecodeAndValidateQualityGatePass(const json::Object&, const Node&,
                                                const ProductionRunContext&) const override {
    return {};
  }
  base::Result<json::Object> CompileQualityGateOutput(const Definition&, const Node&,
                                                      const ProductionRunContext&, const json::Object& raw,
                                                      std::string_view dispatch_id,
                                                      const base::Timestamp&) const override {
    // The scripted refusal comes before any output is built, so the coordinator records the
    // executor's raw observations on the failed run.
    if (auto st = Step("compile"); !st) return base::Fail(st.error());
    json::Object out = raw;
    out.Set("passed", true);
    // Keeps the dispatch id the coordinator passed in, so a test can see which one reached the
    // compiler. The observations stay in the object next to the added keys.
    out.Set("compiled_for", std::string(dispatch_id));
    return out;
  }
  base::Result<QualityGateReview> QualityGatePassReview(const json::Object&, const Node&,
                                                        const ProductionRunContext&) const override {
    if (auto st = Step("pass"); !st) return base::Fail(st.error());
    return QualityGateReview{.report_hash = "sha256:pass", .decision = "pass"};
  }
  base::Result<QualityGateReview> QualityGateHumanReview(const json::Object&, const Node&,
                                                         const ProductionRunContext&) const override {
    if (auto st = Step("human"); !st) return base::Fail(st.error());
    return QualityGateReview{.report_hash = "sha256:human", .decision = "waiting_human"};
  }
  base::Result<QualityGateReview> QualityGateFailureReview(const json::Object&, const Node&,
                                                           const ProductionRunContext&) const override {
    if (auto st = Step("failure"); !st) return base::Fail(st.error());
    // The hashes are deliberately out of order, i2 before i1: the expected event payload lists
    // them the same way, which shows that the coordinator keeps the reader's order.
    return QualityGateReview{
        .report_hash = "sha256:fail", .decision = "revise", .issue_hashes = {"sha256:i2", "sha256:i1"}};
  }
  base::Result<GovernanceReviewVerdict> GovernanceReview(const json::Object& output,
                                                         const VideoProductionManifest&,
                                                         std::string_view) const override {
    if (auto st = Step("governance"); !st) return base::Fail(st.error());
    // The verdict is read from the executor's own output, so a case selects it by writing
    // "decision". A missing decision becomes an empty string, which the coordinator does not take
    // for "pass".
    const std::string* decision = output.FindString("decision");
    const std::string* summary = output.FindString("summary");
    return GovernanceReviewVerdict{.decision = decision ? *decision : "", .summary = summary ? *summary : ""};
  }

 private:
  // Looks up the scripted error for one reader. No entry means success, so a test names just the
  // reader that has to fail.
  base::Status Step(const std::string& name) const {
    auto it = fail.find(name);
    if (it == fail.end()) return {};
    return base::Fail(it->second);
  }
};

// Runs the shared coordinator fixture with a scripted executor and the fake readers in place.
class QualityGateTest : public testing::CoordinatorFixture {
 protected:
  // The base class is built first, so clock_ and coordinator_ exist when they are used here. The
  // coordinator receives pointers to members of this class, which are already constructed when the
  // body runs.
  QualityGateTest() : executor_(clock_) {
    coordinator_.executor = &executor_;
    coordinator_.node_video = &video_gates_;
    coordinator_.production_video = &video_;
  }

  // Inserts a running instance whose node s1 carries the given config. The context is "none", "v3"
  // or, for any other word, a v1 context; input is the instance input as JSON.
  InstanceRecord Gate(const std::string& id, const std::string& context, const std::string& config,
                      const std::string& input = "{}") {
    InstanceRecord r = testing::PlainInstance("ent", "u1", id);
    r.input = Obj(input);
    // Index 1 is the node s1, which the cases script by that name. The reference changes the
    // definition inside r, so it has to be edited before r is inserted.
    Node& s1 = (*r.definition.nodes)[1];
    s1.config.Set("method_stage_code", "review");
    const json::Object extra = Obj(config);
    // Set once per member, so the case's config is merged over what the plain instance already has
    // on s1 instead of replacing it.
    for (const auto& m : extra.members()) s1.config.Set(m.key, m.value);
    if (context != "none") {
      r.definition.metadata.Set("application_package_version", "1.0.0");
      r.production_context =
          context == "v3" ? workflow::testing::V3Context() : workflow::testing::V1Context();
      // The pin is derived from the context assigned just above, so the two agree. An instance
      // with context "none" keeps whatever policy the plain instance came with.
      r.execution_policy = ExecutionPolicyPinFromProductionRunContext(*r.production_context);
    }
    r.status = "running";
    // A refused insert is reported with the instance id but does not stop the test, so the checks
    // that follow may fail as well.
    if (auto st = svc_.InsertInstance(r); !st) ADD_FAILURE() << id << ": " << st.error().text();
    return r;
  }

  testing::ScriptedExecutor executor_;
  GateVideo video_gates_;
};

// Each case runs s1 once and compares the error text from Run, the code stored on the instance,
// the quality events and whether the failed run kept its output. An empty code means the instance
// must succeed.
TEST_F(QualityGateTest, VerdictsOfGatesAndGovernanceStages) {
  const std::string gate = R"({"quality_gate_required":true})";
  // The spaces around the stage name exercise the trimming in CheckNodeResult. The last case uses
  // blanks alone, which trim to nothing, so its "revise" decision is never reviewed.
  const std::string stage = R"({"governance_stage":" storyboard "})";
  // The field returned is the cause's text and code is the stored failure code, and they often
  // differ: a "revise" review returns video_governance_gate_revise:too dark but stores
  // video_governance_review_revise. The field output_recorded matters just for failing cases.
  struct Case {
    std::string name, context, config, output;
    std::map<std::string, std::string> fail;
    std::string returned, code;
    std::vector<std::string> gate_events;  // "type status payload"
    bool output_recorded;
  } cases[] = {
      {"no verdict",
       "none",
       gate,
       R"({"ok":true})",
       {},
       "quality gate output must contain boolean passed",
       "video_quality_gate_result_missing",
       {},
       true},
      {"verdict as a string",
       "none",
       gate,
       R"({"passed":"true"})",
       {},
       "quality gate output must contain boolean passed",
       "video_quality_gate_result_missing",
       {},
       true},
      {"passed without a v3 context", "v1", gate, R"({"passed":true})", {}, "", "", {}, false},
      {"failed without a v3 context",
       "none",
       gate,
       R"({"passed":false,"quality_disposition":"repairable"})",
       {},
       "video_quality_gate_failed:s1",
       "video_quality_gate_failed",
       {},
       true},
      {"human review without a context",
       "none",
       gate,
       R"({"passed":false,"quality_disposition":"human_review_required"})",
       {},
       "video_quality_gate_v3_context_required",
       "video_quality_gate_human_review_invalid",
       {},
       true},
      {"human review",
       "v3",
       gate,
       R"({"passed":false,"quality_disposition":"human_review_required"})",
       {},
       "video_quality_gate_human_review_required:s1",
       "video_quality_gate_human_review_required",
       {R"(quality.gate_human_review_required waiting_human {"decision":"waiting_human","dispatch_id":"wfi_q.s1.1","report_hash":"sha256:human"})"},
       true},
      {"invalid human review",
       "v3",
       gate,
       R"({"passed":false,"quality_disposition":"human_review_required"})",
       {{"human", "video_quality_gate_human_review_decision_invalid"}},
       "video_quality_gate_human_review_decision_invalid",
       "video_quality_gate_human_review_invalid",
       {},
       true},
      {"repairable failure",
       "v3",
       gate,
       R"({"passed":false,"quality_disposition":"repairable"})",
       {},
       "video_quality_gate_failed:s1",
       "video_quality_gate_failed",
       {R"(quality.gate_failed repairable {"decision":"revise","dispatch_id":"wfi_q.s1.1","issue_hashes":["sha256:i2","sha256:i1"],"report_hash":"sha256:fail"})"},
       true},
      {"invalid failure",
       "v3",
       gate,
       R"({"passed":false})",
       {{"failure", "video_quality_gate_issues_required"}},
       "video_quality_gate_issues_required",
       "video_quality_gate_structured_failure_invalid",
       {},
       true},
      {"structured pass",
       "v3",
       gate,
       R"({"passed":true})",
       {},
       "",
       "",
       {R"(quality.gate_passed pass {"dispatch_id":"wfi_q.s1.1","report_hash":"sha256:pass"})"},
       false},
      {"invalid structured pass",
       "v3",
       gate,
       R"({"passed":true})",
       {{"pass", "video_quality_gate_structured_report_invalid"}},
       "video_quality_gate_structured_report_invalid",
       "video_quality_gate_structured_pass_invalid",
       {},
       true},
      {"raw observations compiled",
       "v3",
       gate,
       R"({"measured":0.9})",
       {},
       "",
       "",
       {R"(quality.gate_passed pass {"dispatch_id":"wfi_q.s1.1","report_hash":"sha256:pass"})"},
       false},
      {"raw observations refused",
       "v3",
       gate,
       R"({"measured":0.9})",
       {{"compile", "video_quality_gate_compiler_single_gate_required"}},
       "video_quality_gate_compiler_single_gate_required",
       "video_quality_gate_observation_compile_failed",
       {},
       true},
      {"governance stage without a context",
       "none",
       stage,
       R"({"decision":"pass"})",
       {},
       "production_manifest_context_required",
       "video_governance_context_required",
       {},
       false},
      {"governance asks for revision",
       "v1",
       stage,
       R"({"decision":"revise","summary":"too dark"})",
       {},
       "video_governance_gate_revise:too dark",
       "video_governance_review_revise",
       {},
       true},
      {"governance review refused",
       "v1",
       stage,
       R"({"decision":"pass"})",
       {{"governance", "video_governance_review_stage_mismatch"}},
       "video_governance_review_stage_mismatch",
       "video_governance_review_invalid",
       {},
       true},
      {"governance passes", "v1", stage, R"({"decision":"pass"})", {}, "", "", {}, false},
      {"blank stage is no stage",
       "none",
       R"({"governance_stage":"   "})",
       R"({"decision":"revise"})",
       {},
       "",
       "",
       {},
       false},
  };
  // Makes the ids distinct: the first case gets wfi_q, the second wfi_q2, the sixth wfi_q6. The
  // increment happens before the number is appended, so wfi_q1 is never used.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case under its own instance id; the expected payloads name wfi_q.
    const std::string id = n++ == 0 ? "wfi_q" : "wfi_q" + std::to_string(n);
    Gate(id, c.context, c.config);
    executor_.Output("s1", Obj(c.output));
    // Assigning the whole map drops the previous case's failures, so a refusal scripted for one
    // case cannot leak into the next.
    video_gates_.fail = c.fail;
    // Runs the instance to its end. For a failing case the status returned must carry the original
    // cause, since that is compared with the case's returned text.
    const base::Status st = coordinator_.Run(base::Context::Background(), kOwner, id);
    EXPECT_EQ(st ? "" : st.error().text(), c.returned);
    const InstanceRecord after = Instance(id);
    EXPECT_EQ(after.status, c.code.empty() ? "succeeded" : "failed");
    EXPECT_EQ(after.error ? after.error->code : "", c.code);
    std::vector<std::string> gate_events;
    for (const auto& e : Events(id)) {
      // Keeps just the quality events, so the ordinary node and instance events of the run do not
      // have to be listed in every case.
      if (e.type.starts_with("quality.")) {
        // The line is type, status and payload. The payload keys appear in alphabetical order,
        // although the coordinator sets report_hash first. In the sixth case the dispatch id
        // wfi_q6.s1.1 is rewritten to wfi_q.s1.1 before the comparison.
        std::string line = e.type + " " + e.status + " " + Text(e.payload);
        // The payloads above are written for the first id.
        if (const auto at = line.find(id + ".s1.1"); at != std::string::npos)
          line.replace(at, id.size(), "wfi_q");
        gate_events.push_back(line);
      }
    }
    // Compares the full list, so an unexpected extra event fails too. A refused review must leave
    // the list empty, because the coordinator appends its event after the reader has answered.
    EXPECT_EQ(gate_events, c.gate_events);
    NodeRun s1;
    for (const auto& r : Runs(id)) {
      // The last run listed for s1 wins. If there is none, s1 stays default and its empty status
      // fails the checks below.
      if (r.node_id == "s1") s1 = r;
    }
    if (!c.code.empty()) {
      EXPECT_EQ(s1.status, "failed");
      // Output is kept when CheckNodeResult passes record as true. The governance stage without a
      // context passes false, so that run must have no output even though the executor returned a
      // decision.
      EXPECT_EQ(!s1.output.empty(), c.output_recorded) << Text(s1.output);
    } else {
      EXPECT_EQ(s1.status, "succeeded");
    }
    if (c.name == "raw observations compiled") {
      // Shows that the compiler got the run's dispatch id, the raw measurement survived, and the
      // compiled verdict was the one stored on the run.
      EXPECT_EQ(Text(s1.output), R"({"compiled_for":")" + id + R"(.s1.1","measured":0.9,"passed":true})");
    }
  }
}

// The config is empty, so s1 is neither a gate nor a governance stage, and the repair plan in the
// instance input alone decides the outcome.
TEST_F(QualityGateTest, ARepairRunSucceedsOnlyWithItsPlanAndReportsItsCompletion) {
  const std::string plan =
      R"({"_quality_repair":{"plan":{"content_hash":"sha256:plan","issue_hash":"sha256:issue",)"
      R"("attempt":2,"boundary_node_id":"s1"}}})";
  Gate("wfi_rep", "v3", "{}", plan);
  ASSERT_TRUE(coordinator_.Run(base::Context::Background(), kOwner, "wfi_rep"));
  const auto events = Events("wfi_rep");
  ASSERT_FALSE(events.empty());
  // The completion has to be the very last event of the journal, not merely present in it.
  EXPECT_EQ(events.back().type, "quality.repair_completed");
  EXPECT_EQ(events.back().node_id, "s1");
  EXPECT_EQ(events.back().status, "pass");
  // The event reports the plan's content_hash under the name plan_hash and takes attempt and
  // issue_hash from the plan unchanged.
  EXPECT_EQ(Text(events.back().payload),
            R"({"attempt":2,"issue_hash":"sha256:issue","plan_hash":"sha256:plan"})");

  // A repair input whose plan does not validate cannot succeed.
  video_gates_.fail = {{"repair", "video_repair_plan_content_hash_mismatch"}};
  // A second instance with the same plan and config, so the scripted validation failure is the one
  // difference from the run that succeeded.
  Gate("wfi_rep_bad", "v3", "{}", plan);
  const base::Status st = coordinator_.Run(base::Context::Background(), kOwner, "wfi_rep_bad");
  // The validator's own text does not reach the caller: Run returns a general plan error, and the
  // instance stores a further code of its own.
  EXPECT_EQ(st ? "" : st.error().text(), "video_quality_repair_active_plan_invalid");
  EXPECT_EQ(Instance("wfi_rep_bad").error->code, "video_quality_repair_recheck_incomplete");
  // A run that fails its repair check must not leave artifacts behind, even though the executor
  // had finished.
  EXPECT_TRUE(svc_.Artifacts(kOwner, "wfi_rep_bad")->empty());
}

}  // namespace
}  // namespace workflow::runtimev1

namespace workflow::runtimev1 {
namespace {

// Pins the error codes of the real readers on malformed output, then those of the set used when
// the contracts are unavailable. Neither needs a coordinator or a store.
TEST(NodeVideoServicesTest, TheContractsReadersAnswerWithTheValidatorsCodes) {
  const NodeVideoServices& real = VideoNodeServices();
  const ProductionRunContext v3 = workflow::testing::V3Context();
  const Node node;
  EXPECT_EQ(real.QualityGatePassReview(json::Object{}, node, v3).error().text(),
            "video_quality_gate_pass_result_invalid");
  EXPECT_EQ(real.QualityGateHumanReview(json::Object{}, node, v3).error().text(),
            "video_quality_gate_human_review_result_invalid");
  // A number where the stage name belongs fails while decoding, so the requested stage
  // "storyboard" never comes to a comparison. Obj is visible here because the unnamed namespaces
  // of one enclosing namespace are the same namespace within a source file.
  EXPECT_EQ(real.GovernanceReview(Obj(R"({"stage":1})"), v3.manifest, "storyboard").error().text(),
            "video_governance_review_decode_failed");
  // Without the contracts every reader refuses.
  const NodeVideoServices& none = UnavailableNodeVideoServices();
  // The arguments are empty or default on purpose: these readers answer with the same code
  // whatever they are given.
  EXPECT_EQ(none.QualityGateFailureReview(json::Object{}, node, v3).error().text(),
            "production_video_contracts_unavailable");
  EXPECT_EQ(none.CompileQualityGateOutput({}, node, v3, {}, "d", {}).error().text(),
            "production_video_contracts_unavailable");
}

}  // namespace
}  // namespace workflow::runtimev1
