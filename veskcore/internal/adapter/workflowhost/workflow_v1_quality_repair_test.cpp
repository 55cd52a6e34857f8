// The quality repair: its hashes checked against an independent python3 encoder (the
// lineage key and the preserved output hashes are SHA-256 over compact JSON with sorted
// keys, HTML characters escaped and floating-point numbers), the paging of events, and a
// failed video instance repaired, repaired again and escalated at its attempt limit.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <thread>

#include "base/clock.h"
#include "base/json/reader.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/task_runner.h"
#include "veskcore/internal/adapter/workflowhost/workflow_quality_repair_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/video_quality_test_fixture.h"
#include "workflow/video/video_structured_review.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;

// Feeds input to the script on stdin and returns what it prints. A missing interpreter, a failed
// start or a non-zero exit is a non-fatal expectation failure, so the caller goes on with an empty
// or partial string and its own comparison then fails as well.
std::string Python(const std::string& script, const std::string& input) {
  auto python = base::LookPath("/usr/bin/python3");
  EXPECT_TRUE(python) << "python3 is needed for this test";
  if (!python) return {};
  base::ProcessOptions o;
  o.program = *python;
  o.args = {"-c", script};
  o.stdin_data = input;
  auto r =
      base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(60)));
  // The message is the script's stderr when the process ran, or the launch error when there is no
  // process result to read from.
  EXPECT_TRUE(r && r->Success()) << (r ? r->stderr_data : r.error().text());
  return r ? r->stdout_data : std::string();
}

// Go's compact form: sorted keys, no blanks, <>& and U+2028/9 escaped, UTF-8 kept, floats.
constexpr const char* kOracle =
    "import sys, json, hashlib\n"
    "def floats(v):\n"
    "    if isinstance(v, bool) or v is None: return v\n"
    "    if isinstance(v, (int, float)): return float(v)\n"
    "    if isinstance(v, list): return [floats(x) for x in v]\n"
    "    if isinstance(v, dict): return {k: floats(x) for k, x in v.items()}\n"
    "    return v\n"
    "def num(f):\n"
    "    if f == int(f) and abs(f) < 1e21: return str(int(f))\n"
    "    return repr(f)\n"
    "class E(json.JSONEncoder):\n"
    "    def iterencode(self, o, _one_shot=False):\n"
    "        return super().iterencode(o, _one_shot)\n"
    "def enc(v):\n"
    "    if isinstance(v, dict):\n"
    "        return '{' + ','.join(enc(k) + ':' + enc(v[k]) for k in sorted(v)) + '}'\n"
    "    if isinstance(v, list): return '[' + ','.join(enc(x) for x in v) + ']'\n"
    "    if isinstance(v, float): return num(v)\n"
    "    s = json.dumps(v, ensure_ascii=False)\n"
    "    for a, b in (('<', '\\\\u003c'), ('>', '\\\\u003e'), ('&', '\\\\u0026'), ('\\u2028', '\\\\u2028'), "
    "('\\u2029', '\\\\u2029')):\n"
    "        s = s.replace(a, b)\n"
    "    return s\n"
    "for line in sys.stdin:\n"
    "    v = floats(json.loads(line))\n"
    "    print('sha256:' + hashlib.sha256(enc(v).encode()).hexdigest())\n";

// All samples go through one python3 process, one JSON text per line, so a sample must not contain
// a raw line break.
TEST(QualityRepairHashes, AgreeWithPython) {
  // Between them the samples cover key order (b, a, c is hashed as a, b, c), number forms (2.50
  // becomes 2.5, 1e2 becomes 100), HTML characters, a decoded U+2028 that must be escaped again,
  // and a bare null. In the last one the list stays as re_time, crop: this hash sorts object keys,
  // not list elements.
  const std::vector<std::string> samples = {
      R"({"b":1,"a":[2.50,{"z":"<&>","y":null}],"c":true})",
      R"({"text":"\u2028 ünï 字","n":1e2,"neg":-0.125})",
      R"(null)",
      R"({"change_actions":["re_time","crop"],"failed_gate":"gate.a","issue_code":"logo","policy_code":"p","repair_nodes":null})",
  };
  std::string input, ours;
  for (const auto& s : samples) {
    input += s + "\n";
    auto v = json::Read(s);
    ASSERT_TRUE(v) << s;
    // The line break matches the one that Python's print puts after each digest, so both sides can
    // be compared as whole strings.
    ours += *coreCompactJSONHash(*v) + "\n";
  }
  EXPECT_EQ(Python(kOracle, input), ours);
}

// The action list is given as re_time, crop and expected as crop, re_time, and the node list that
// was not set is expected as null. The lineage key is what ties a repair to earlier ones of the
// same problem, so a key that varied with list order would make the attempt count start over.
TEST(QualityRepairHashes, LineageKeySortsItsListsAndWritesEmptyOnesNull) {
  workflow::VideoQualityIssue issue;
  issue.issue_code = "logo_blur";
  issue.failed_gate = "gate.a";
  issue.policy_code = "repair.logo";
  issue.allowed_change_actions = workflow::VideoStrings{{"re_time", "crop"}};
  const std::string expected = Python(
      kOracle, R"({"change_actions":["crop","re_time"],"failed_gate":"gate.a","issue_code":"logo_blur",)"
               R"("policy_code":"repair.logo","repair_nodes":null})"
               "\n");
  EXPECT_EQ(coreQualityRepairLineageKey(issue) + "\n", expected);
  // An empty list and an absent one give the same key.
  workflow::VideoQualityIssue empty = issue;
  empty.candidate_affected_node_ids = workflow::VideoStrings{std::vector<std::string>{}};
  EXPECT_EQ(coreQualityRepairLineageKey(empty), coreQualityRepairLineageKey(issue));
  // The candidate nodes count, whatever their order.
  workflow::VideoQualityIssue a = issue, b = issue;
  a.candidate_affected_node_ids = workflow::VideoStrings{{"gen", "polish"}};
  b.candidate_affected_node_ids = workflow::VideoStrings{{"polish", "gen"}};
  EXPECT_EQ(coreQualityRepairLineageKey(a), coreQualityRepairLineageKey(b));
  // Shows that the nodes really enter the key. Without this check, a key that ignored them would
  // satisfy the comparison of the two orders above.
  EXPECT_NE(coreQualityRepairLineageKey(a), coreQualityRepairLineageKey(issue));
}

// No node run is saved, so the given hash cannot match an issue. The compile still answers with
// the context error, which shows that the context is checked before the issue is looked up; the
// direct lookup below gives the not-found error for the same hash.
TEST(QualityRepairCompile, RefusesWithoutAV3ContextOrAnIssueHash) {
  base::FakeClock clock{rt::testing::T0()};
  rt::Service svc(clock);
  rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_c");
  r.status = "failed";
  ASSERT_TRUE(svc.InsertInstance(r));
  auto inst = svc.GetInstance({"ent", "u1"}, "wfi_c");
  ASSERT_TRUE(inst);
  auto compiled =
      compileCoreQualityRepair(svc, clock, {"ent", "u1"}, *inst, {.quality_issue_hash = "sha256:x"});
  EXPECT_EQ(compiled.error().text(), kErrQualityRepairV3ContextRequired);
  auto runs = svc.NodeRuns({"ent", "u1"}, "wfi_c");
  EXPECT_EQ(trustedCoreQualityIssue(*inst, *runs, "sha256:x").error().text(),
            kErrQualityRepairTrustedIssueNotFound);
}

TEST(QualityRepairEvents, EveryEventIsReadPageByPage) {
  base::FakeClock clock{rt::testing::T0()};
  rt::Service svc(clock);
  rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_e");
  ASSERT_TRUE(svc.InsertInstance(r));
  // With pages of 500, 1001 events make two full pages and a third with a single event, so the
  // reader must go on after a full page and still take the short last one.
  for (int i = 0; i < 1001; ++i) {
    ASSERT_TRUE(svc.AppendEvent({"ent", "u1"}, {.instance_id = "wfi_e", .type = "t"}));
  }
  auto all = coreWorkflowEventsAll({"ent", "u1"}, svc, "wfi_e");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1001u);
  // Sequences start at 1 for the instance, so the last of 1001 events has number 1001; a skipped
  // or repeated page would break the size or this number.
  EXPECT_EQ(all->back().sequence, 1001);
  // An unknown instance is an error, not an empty list.
  EXPECT_EQ(coreWorkflowEventsAll({"ent", "u1"}, svc, "wfi_none").error().text(), "workflow_not_found");

  // A bound cuts inside a page and at a page's end, and one above the count reads all.
  for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{499}, std::size_t{500},
                          std::size_t{501}, std::size_t{1001}, std::size_t{5000}}) {
    // A bound of 0 succeeds with an empty list, 499 ends inside the first page, 500 exactly at its
    // end, 501 takes one event of the second page, and 5000 is cut to the 1001 that exist.
    auto first = coreWorkflowEventsAll({"ent", "u1"}, svc, "wfi_e", max);
    ASSERT_TRUE(first) << max;
    ASSERT_EQ(first->size(), std::min<std::size_t>(max, 1001)) << max;
    // The size alone would not show which events were returned. Sequence i + 1 at index i proves
    // that a bounded read gives the earliest events, without gaps.
    for (std::size_t i = 0; i < first->size(); ++i) {
      ASSERT_EQ((*first)[i].sequence, static_cast<int64_t>(i + 1)) << max;
    }
  }
}

}  // namespace
}  // namespace veskcore::adapter

namespace veskcore::adapter {
namespace {

// A failed video instance end to end (workflow_quality_repair_testing.h): its gate fails
// with repairable issues.

using workflow::testfix::Hash;
using workflow::testfix::Time;
using Strings = std::vector<std::string>;

const rt::Identity kOwner{"ent", "u1"};

using testing::QualityRepairGateOutput;
using testing::QualityRepairIssue;

// Each test gets a new fixture, and with it a fresh service that holds only the instance wfi_v. A
// test first calls FailGate to give the gate an output with issues, then repairs, then reads the
// instance, runs and events back from the service.
class FailedVideoInstance : public ::testing::Test {
 protected:
  FailedVideoInstance() : svc_(clock_) {
    testing::InsertQualityRepairInstance(
        svc_, testing::QualityRepairFailedInstance(kOwner, "wfi_v", rt::testing::T0()));
  }
  // The instance is set to failed after the run is saved, because an applied repair leaves it
  // queued and the next failure has to start from failed again. Tests that repeat a failure pass
  // attempts 1, 3 and 5, which keeps each new gate run above the invalidated one left by the
  // repair before it. A failed assertion here returns from this helper only, not from the test.
  void FailGate(int64_t attempt, const std::vector<workflow::VideoQualityIssue>& issues,
                std::string dispatch = "d.1") {
    testing::SaveQualityRepairGateRun(svc_, kOwner, "wfi_v", attempt, std::move(dispatch), issues);
    ASSERT_TRUE(svc_.UpdateInstance(kOwner, "wfi_v", "failed", std::nullopt, std::nullopt));
  }
  // Types in sequence order, so a test can compare the whole history at once. The result is
  // dereferenced unchecked: the instance must exist.
  std::vector<std::string> EventTypes() {
    std::vector<std::string> out;
    auto events = coreWorkflowEventsAll(kOwner, svc_, "wfi_v");
    for (const auto& e : *events) out.push_back(e.type);
    return out;
  }
  // One run for each node, keyed by node id. Superseded runs are hidden, so tests that count runs
  // read NodeRuns directly.
  rt::LatestRuns Latest() { return rt::LatestNodeRuns(*svc_.NodeRuns(kOwner, "wfi_v")); }

  // Must stay declared before svc_: members are built in declaration order and the service's
  // constructor takes this clock.
  base::FakeClock clock_{rt::testing::T0()};
  rt::Service svc_;
};

// The first repair of a single issue: polish and gate are superseded, while gen keeps its
// successful run and its output is pinned by hash in the plan.
TEST_F(FailedVideoInstance, AutomaticRepairSupersedesFromTheAnchorsAndQueuesTheInstance) {
  FailGate(1, {QualityRepairIssue()});
  auto applied = tryAutomaticQualityRepair(svc_, clock_, kOwner, "wfi_v");
  ASSERT_TRUE(applied) << applied.error().text();
  // Two separate answers: the result above says that nothing failed, this value says that a plan
  // was applied.
  EXPECT_TRUE(*applied);
  auto inst = svc_.GetInstance(kOwner, "wfi_v");
  EXPECT_EQ(inst->status, "queued");
  const json::Object* repair = inst->input.FindObject(kQualityRepairInputKey);
  ASSERT_NE(repair, nullptr);
  // The same object is stored under both input keys, so a change to what one holds must reach the
  // other.
  EXPECT_EQ(*repair, *inst->input.FindObject(kQualityRepairContextInputKey));
  // An automatic repair writes the confirmation key with a null value instead of leaving it out; a
  // manual one puts the approval there.
  EXPECT_TRUE(repair->Find("confirmation")->IsNull());
  EXPECT_EQ(*repair->FindObject("issue")->FindString("content_hash"), QualityRepairIssue().content_hash);
  // The input the instance had before is kept; the repair adds its keys to it.
  EXPECT_EQ(*inst->input.FindString("topic"), "logo");

  auto latest = Latest();
  EXPECT_EQ(latest.at("gen").status, "succeeded");  // outside the recheck closure
  for (const char* node : {"polish", "gate"}) {
    SCOPED_TRACE(node);
    EXPECT_EQ(latest.at(node).status, "invalidated");
    EXPECT_EQ(latest.at(node).error->code, kReasonQualityRepair);
  }
  // The choice of the issue is recorded before the plan is applied, and nothing else is written on
  // the successful path.
  EXPECT_EQ(EventTypes(), (Strings{"quality.repair_issue_selected", "quality.repair_applied"}));
  auto events = *coreWorkflowEventsAll(kOwner, svc_, "wfi_v");
  const rt::Event& selected = events[0];
  EXPECT_EQ(selected.status, "selected");
  EXPECT_EQ(*selected.payload.FindString("ordering"), "workflow_topology_then_policy_issue_gate_hash");
  EXPECT_EQ(selected.payload.FindNumber("candidate_count")->AsInt64(), 1);
  const rt::Event& ev = events[1];
  EXPECT_EQ(ev.status, "queued");
  EXPECT_EQ(ev.node_id, "retry");  // the plan's boundary node
  EXPECT_EQ(*ev.payload.FindString("trigger"), "automatic");
  EXPECT_EQ(*ev.payload.FindString("lineage_key"), coreQualityRepairLineageKey(QualityRepairIssue()));
  // No earlier repair has this lineage key, so this is attempt 1 of 2. The next test uses up the
  // second and goes past the limit.
  EXPECT_EQ(ev.payload.FindNumber("attempt")->AsInt64(), 1);
  EXPECT_EQ(ev.payload.FindNumber("attempt_limit")->AsInt64(), 2);
  const json::Array* invalidated = ev.payload.FindArray("invalidated_node_ids");
  ASSERT_NE(invalidated, nullptr);
  EXPECT_EQ(invalidated->size(), 2u);
  // The preserved output of the node outside the closure is in the plan.
  const json::Object* plan = ev.payload.FindObject("repair_plan");
  ASSERT_NE(plan, nullptr);
  // The expected hash is built from gen's output written out again here, not read from the stored
  // run, so it also checks what was hashed.
  auto gen_hash = coreCompactJSONHash(json::Value(json::Object{{"node", "gen"}}));
  EXPECT_EQ(*plan->FindObject("preserved_artifact_hashes")->FindString("gen"), *gen_hash);
  // The plan id is the issue id followed by the attempt number, which keeps the plans of repeated
  // repairs apart.
  EXPECT_EQ(*plan->FindString("plan_id"), "quality.issue.1.attempt.1");
}

// Three failures of one problem against a limit of 2: the first two are repaired as attempts 1 and
// 2, the third would be attempt 3 and is handed to a person.
TEST_F(FailedVideoInstance, RepeatedFailuresCountAttemptsUntilTheLimitEscalates) {
  FailGate(1, {QualityRepairIssue()});
  ASSERT_TRUE(*tryAutomaticQualityRepair(svc_, clock_, kOwner, "wfi_v"));
  // The same problem again, reported as another issue id: the lineage counts it.
  FailGate(3, {QualityRepairIssue("quality.issue.2")});
  auto second = tryAutomaticQualityRepair(svc_, clock_, kOwner, "wfi_v");
  ASSERT_TRUE(second) << second.error().text();
  ASSERT_TRUE(*second);
  auto events = *coreWorkflowEventsAll(kOwner, svc_, "wfi_v");
  // The issue id is new but the attempt is 2, because the id is not part of the lineage key.
  EXPECT_EQ(events.back().payload.FindNumber("attempt")->AsInt64(), 2);
  EXPECT_EQ(*events.back().payload.FindObject("repair_plan")->FindString("plan_id"),
            "quality.issue.2.attempt.2");

  // Back to the first issue id. Counted by id this would be only the second repair and within the
  // limit; counted by lineage it is the third.
  FailGate(5, {QualityRepairIssue()});
  const auto runs_before = svc_.NodeRuns(kOwner, "wfi_v")->size();
  auto third = tryAutomaticQualityRepair(svc_, clock_, kOwner, "wfi_v");
  ASSERT_TRUE(third) << third.error().text();
  // An escalation is a normal outcome: false without an error, with the reason in the event.
  EXPECT_FALSE(*third);
  events = *coreWorkflowEventsAll(kOwner, svc_, "wfi_v");
  EXPECT_EQ(events.back().type, "quality.repair_escalated");
  EXPECT_EQ(events.back().status, "waiting_human");
  EXPECT_EQ(*events.back().payload.FindString("reason"), "video_repair_attempt_limit_exceeded");
  EXPECT_EQ(svc_.GetInstance(kOwner, "wfi_v")->status, "failed");
  // Escalating writes events only. The instance stays failed and no run is superseded, so the
  // failed state is left as it was for the person who takes over.
  EXPECT_EQ(svc_.NodeRuns(kOwner, "wfi_v")->size(), runs_before);
}

// The gate run is saved with a blank dispatch receipt, yet one instance serves all three refusals:
// an empty hash and an unknown hash are refused before the receipt is looked at. The last case
// shows that a receipt of blanks counts as none.
TEST_F(FailedVideoInstance, CompileRefusals) {
  FailGate(1, {QualityRepairIssue()}, " ");
  auto inst = *svc_.GetInstance(kOwner, "wfi_v");
  EXPECT_EQ(compileCoreQualityRepair(svc_, clock_, kOwner, inst, {}).error().text(),
            kErrQualityRepairIssueHashRequired);
  EXPECT_EQ(
      compileCoreQualityRepair(svc_, clock_, kOwner, inst, {.quality_issue_hash = Hash('0')}).error().text(),
      kErrQualityRepairTrustedIssueNotFound);
  EXPECT_EQ(compileCoreQualityRepair(svc_, clock_, kOwner, inst,
                                     {.quality_issue_hash = QualityRepairIssue().content_hash})
                .error()
                .text(),
            kErrQualityRepairSourceDispatchRequired);
}

// Does in two steps what the automatic path does in one call: compile a plan for a chosen issue,
// then apply it together with the approval. The blanks around the hash show that it is trimmed
// before the lookup.
TEST_F(FailedVideoInstance, AManualRepairCarriesItsConfirmation) {
  FailGate(1, {QualityRepairIssue()});
  auto inst = *svc_.GetInstance(kOwner, "wfi_v");
  auto compiled =
      compileCoreQualityRepair(svc_, clock_, kOwner, inst,
                               {.quality_issue_hash = " " + QualityRepairIssue().content_hash + " ",
                                .repair_capabilities = {"video.generate"},
                                .repair_change_actions = {"regenerate"}});
  ASSERT_TRUE(compiled) << compiled.error().text();
  workflow::ProductionApprovalEvidence approval{
      .approved = true, .actor_id = "reviewer", .approved_at = Time(), .confirmation_ref = "confirm.1"};
  ASSERT_TRUE(applyCoreQualityRepairPlan(svc_, clock_, kOwner, inst, compiled->plan, compiled->issue,
                                         approval, kTriggerManual));
  // Both calls above worked on the snapshot read earlier, so the instance has to be read again to
  // see the changed input.
  inst = *svc_.GetInstance(kOwner, "wfi_v");
  EXPECT_EQ(
      *inst.input.FindObject(kQualityRepairInputKey)->FindObject("confirmation")->FindString("actor_id"),
      "reviewer");
  auto events = *coreWorkflowEventsAll(kOwner, svc_, "wfi_v");
  EXPECT_EQ(*events.back().payload.FindString("trigger"), "manual");
}

TEST_F(FailedVideoInstance, APlanThatNeedsAConfirmationWaitsForAPerson) {
  // The policy asks for a confirmation when the issue gives this reason.
  ASSERT_TRUE(svc_.InsertInstance(
      testing::QualityRepairFailedInstance(kOwner, "wfi_v", rt::testing::T0(), {"brand_risk"})));
  // The issue gives the same reason that the instance's policy was set up with, which is what
  // turns an otherwise automatic plan into one that waits.
  FailGate(1, {QualityRepairIssue("quality.issue.1", {"brand_risk"})});
  const auto runs_before = svc_.NodeRuns(kOwner, "wfi_v")->size();
  auto applied = tryAutomaticQualityRepair(svc_, clock_, kOwner, "wfi_v");
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_FALSE(*applied);
  auto events = *coreWorkflowEventsAll(kOwner, svc_, "wfi_v");
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "quality.repair_confirmation_required");
  // The event is placed on the plan's boundary node, as it is for an applied repair.
  EXPECT_EQ(events.back().node_id, "retry");
  EXPECT_EQ(*events.back().payload.FindString("checkpoint_code"), "confirm.repair");
  // The plan was compiled but not applied: no run is added and the instance remains failed.
  EXPECT_EQ(svc_.NodeRuns(kOwner, "wfi_v")->size(), runs_before);
  EXPECT_EQ(svc_.GetInstance(kOwner, "wfi_v")->status, "failed");
}

// Plays the coordinator: the first run fails the gate with a repairable issue, every later
// one succeeds the instance.
class GateFailingRunner final : public WorkflowInstanceRunner {
 public:
  GateFailingRunner(rt::Service& svc, std::string dispatch = "d.1")
      : svc_(svc), dispatch_(std::move(dispatch)) {}
  // The first call leaves behind what a repair reads: a failed gate run with its issues and an
  // instance marked failed. Both must be in the service before the error is returned, since the
  // host tries the repair once the run has ended.
  base::Status Run(const base::Context&, const rt::Identity& id, std::string_view instance_id) override {
    ++runs;
    if (runs == 1) {
      rt::NodeRun run{
          .instance_id = std::string(instance_id), .node_id = "gate", .attempt = 1, .status = "failed"};
      // An empty value here makes the repair impossible to compile, which is how the last test
      // gets its failure.
      run.dispatch_id = dispatch_;
      run.output = QualityRepairGateOutput({QualityRepairIssue()});
      (void)svc_.SaveNodeRun(id, run);
      (void)svc_.UpdateInstance(id, instance_id, "failed", std::nullopt, std::nullopt);
      return base::Fail("workflow_node_execution_failed");
    }
    (void)svc_.UpdateInstance(id, instance_id, "succeeded", std::nullopt, std::nullopt);
    return base::Ok();
  }
  // Atomic because the host's background task increments it while the test thread polls it.
  std::atomic<int> runs{0};

 private:
  rt::Service& svc_;
  const std::string dispatch_;
};

// The instance, queued again, run by a host of its own whose runner fails the gate with
// dispatch on its first run; check sees the host once the runner has run at least
// min_runs times and no run is left, and its tasks have stopped.
void RunInOwnHost(rt::Service& from, const base::Clock& clock, const std::string& dispatch, int min_runs,
                  const std::function<void(WorkflowV1Host&, const GateFailingRunner&)>& check) {
  // Declared first so that it is destroyed last, after the host whose runtime directory and state
  // file it holds.
  base::testkit::TempDir dir("workflow-repair-run");
  Config cfg;
  cfg.RuntimeDir = dir.path().string();
  TaskRunner tasks;
  WorkflowV1Host host(cfg, tasks, clock);
  // A copy of the record, so the fixture's own service does not change while the host works on its
  // instance.
  rt::InstanceRecord r = *from.GetInstance(kOwner, "wfi_v");
  r.status = "queued";
  ASSERT_TRUE(host.service().InsertInstance(r));
  // The runner saves a run for the gate only, so the nodes before it need successful runs put in
  // by hand.
  for (const char* node : {"s", "gen", "polish"}) {
    ASSERT_TRUE(host.service().SaveNodeRun(
        kOwner, {.instance_id = "wfi_v", .node_id = node, .attempt = 1, .status = "succeeded"}));
  }
  // Shared between the host and this function, so the counter can still be read here and by check.
  auto runner = std::make_shared<GateFailingRunner>(host.service(), dispatch);
  host.SetRunner(runner);
  host.runWorkflowV1Async(kOwner, "wfi_v");
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Both conditions are needed. The active count alone could be zero before the first run starts,
  // and the run count alone is reached while the last run is still finishing. After 60 seconds the
  // loop gives up, so a stuck run shows as failed checks and not as a hang.
  while ((host.activeRuns() > 0 || runner->runs < min_runs) && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  // Stopped before check reads the service and the state file, so no task is still writing to
  // them.
  tasks.Stop();
  check(host, *runner);
}

// Run 1 fails the gate, the repair queues the instance again, and run 2 succeeds it, hence the
// minimum of 2 runs to wait for.
TEST_F(FailedVideoInstance, ABackgroundRunThatEndsAtAFailedGateRunsTheRepairedInstanceInTheSameTask) {
  RunInOwnHost(svc_, clock_, "d.1", 2, [](WorkflowV1Host& host, const GateFailingRunner& runner) {
    EXPECT_EQ(runner.runs, 2);
    EXPECT_EQ(host.service().GetInstance(kOwner, "wfi_v")->status, "succeeded");
    auto events = *coreWorkflowEventsAll(kOwner, host.service(), "wfi_v");
    // The selected issue and the applied repair; the successful second run adds no repair event.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].type, "quality.repair_applied");
    // The state file holds what the task left.
    rt::Service reread;
    // Loading into a fresh service proves that the final status reached the disk and is not just
    // in the host's memory.
    ASSERT_TRUE(reread.LoadMemory(host.statePath()));
    EXPECT_EQ(reread.GetInstance(kOwner, "wfi_v")->status, "succeeded");
  });
}

TEST_F(FailedVideoInstance, ARepairThatCannotBeCompiledIsRecordedOnTheInstance) {
  // The failed gate's run carries no dispatch receipt: no plan can be compiled.
  RunInOwnHost(svc_, clock_, "", 1, [](WorkflowV1Host& host, const GateFailingRunner& runner) {
    // With no repair applied there is nothing to run again, so the runner is called once.
    EXPECT_EQ(runner.runs, 1);
    auto events = *coreWorkflowEventsAll(kOwner, host.service(), "wfi_v");
    ASSERT_FALSE(events.empty());
    // The background run has no caller to hand the compile error to, so its code is kept as the
    // reason of an event. Only the last event is checked, since others may come before it.
    EXPECT_EQ(events.back().type, "quality.repair_failed");
    EXPECT_EQ(events.back().status, "failed");
    EXPECT_EQ(*events.back().payload.FindString("reason"),
              "video_quality_repair_source_dispatch_receipt_required");
    EXPECT_EQ(host.service().GetInstance(kOwner, "wfi_v")->status, "failed");
  });
}

}  // namespace
}  // namespace veskcore::adapter
