// The node-run rewrites of the control actions on a real instance store: retry anchors,
// explicit revisions, external reconciliation, the failed quality gate test, the
// packaging patch and the input copy; and the re-execution intent readers.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_retry.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/workflowhost/workflow_graph_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;

// Most tests follow one path: Insert stores a single failed instance, Run seeds its node runs, a
// rewrite is called, and Latest reads back what the service now holds. The assertions therefore
// cover the stored run as well as the returned value. The rewrites read the runs already stored,
// so seeding has to come before the call under test. The tests on anchors, patches, input copies
// and re-execution intents need no service and work on literal graphs and JSON.
const rt::Identity kID{"ent", "u1"};

using NodeSpec = testing::GraphNode;
using testing::Graph;
// The extra text is a bare JSON member without braces, such as "quality_gate_required":true, so a
// test can set one node option inline.
NodeSpec N(const std::string& id, const std::string& type = "skill", const std::string& extra = "") {
  return {id, type, extra};
}
std::pair<std::string, std::string> E(const std::string& s, const std::string& t) { return {s, t}; }

// GoogleTest builds a new fixture object for each test, so runs and clock state never carry over
// and every test can reuse the id wfi_1.
class RunRewrites : public ::testing::Test {
 protected:
  RunRewrites() : svc_(clock_) {}

  // Returns the record read back from the service, not the local one, so the rewrites work on what
  // was really stored. The check is an EXPECT because a fatal ASSERT cannot be used in a function
  // that returns a value.
  rt::InstanceRecord Insert(workflow::Definition def) {
    rt::InstanceRecord r = rt::testing::PlainInstance(kID.enterprise_code, kID.user_id, "wfi_1");
    r.definition = std::move(def);
    r.status = "failed";
    auto st = svc_.InsertInstance(r);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
    return *svc_.GetInstance(kID, "wfi_1");
  }
  // The attempt number is chosen by the caller and not counted up here, which lets a test leave
  // gaps or place a new failure after a superseding run.
  void Run(const std::string& node, int64_t attempt, const std::string& status,
           const std::string& dispatch = "", const std::string& harness = "") {
    rt::NodeRun run{.instance_id = "wfi_1", .node_id = node, .attempt = attempt, .status = status};
    run.dispatch_id = dispatch;
    run.harness_task_id = harness;
    ASSERT_TRUE(svc_.SaveNodeRun(kID, run));
  }
  // The node must already have a run, because at() does not supply a default for a missing key.
  rt::NodeRun Latest(const std::string& node) {
    return rt::LatestNodeRuns(*svc_.NodeRuns(kID, "wfi_1")).at(node);
  }

  // Declared before svc_ because members are initialised in declaration order and the constructor
  // hands this clock to the service. The tests here never advance it, so a finish time can be
  // compared exactly with Now().
  base::FakeClock clock_{rt::testing::T0()};
  rt::Service svc_;
};

TEST_F(RunRewrites, RetryFromTheFailedNodeSupersedesItsRunsDownstream) {
  auto inst = Insert(Graph({N("a"), N("b"), N("c")}, {E("a", "b"), E("b", "c")}));
  Run("a", 1, "succeeded");
  Run("b", 1, "failed");
  // Attempt 2 is left out on purpose. The superseding run must be 4, one above the highest
  // attempt; counting the two stored runs would give 3.
  Run("b", 3, "failed");
  auto retry = prepareWorkflowV1Retry(svc_, kID, inst, "", clock_.Now());
  ASSERT_TRUE(retry) << retry.error().text();
  EXPECT_EQ(retry->start_node_id, "b");
  EXPECT_EQ(retry->invalidated_node_ids, std::vector<std::string>{"b"});  // c never ran
  rt::NodeRun b = Latest("b");
  EXPECT_EQ(b.attempt, 4);
  EXPECT_EQ(b.status, "invalidated");
  EXPECT_EQ(b.error->code, "workflow_retry_invalidated");
  EXPECT_EQ(b.error->message, "Superseded by retry from b");
  EXPECT_EQ(b.finished_at, clock_.Now());
  // The seeded runs set no node_run_id, so this prefix shows that the superseding run was given an
  // id of its own.
  EXPECT_TRUE(b.node_run_id.starts_with("wfn"));

  // A requested start upstream of the failed node supersedes from there; one that is not fails.
  auto upstream = prepareWorkflowV1Retry(svc_, kID, inst, " a ", clock_.Now());
  // The first retry left b's latest run as "invalidated", so no failed node remains and the call
  // is refused although a is a valid upstream start.
  EXPECT_FALSE(upstream) << "b is no longer failed";
  // Attempt 5 outranks the superseding attempt 4, which makes b the failed node again for the next
  // two calls.
  Run("b", 5, "failed");
  // c lies downstream of b. Starting there would leave the failed run itself in place, so the
  // request is refused and not replaced by a default anchor.
  EXPECT_EQ(prepareWorkflowV1Retry(svc_, kID, inst, "c", clock_.Now()).error().text(),
            kErrRetryAnchorInvalid);
  upstream = prepareWorkflowV1Retry(svc_, kID, inst, " a ", clock_.Now());
  ASSERT_TRUE(upstream);
  // a is superseded even though it succeeded, since the requested start decides the range and not
  // the run's status. c is still missing because it has no run.
  EXPECT_EQ(upstream->invalidated_node_ids, (std::vector<std::string>{"a", "b"}));
}

// The configured anchor is trimmed and wins only when it is upstream of the failed node. One
// pointing downstream is ignored and x is returned. The verify pairing also needs a path: without
// the edge, tts_final_verify anchors to itself. An id that is not in the graph comes back
// unchanged.
TEST(RetryAnchor, ConfiguredThenPairedThenItself) {
  const std::string cfg_up = R"("retry_from_node_id":" tts_generate ")";
  const std::string cfg_down = R"("retry_from_node_id":"after")";
  struct Case {
    std::string name;
    workflow::Definition def;
    std::string failed, want;
  };
  const Case cases[] = {
      {"paired with a path",
       Graph({N("tts_generate"), N("tts_final_verify")}, {E("tts_generate", "tts_final_verify")}),
       "tts_final_verify", "tts_generate"},
      {"paired without a path", Graph({N("tts_generate"), N("tts_final_verify")}, {}), "tts_final_verify",
       "tts_final_verify"},
      {"configured upstream", Graph({N("tts_generate"), N("x", "skill", cfg_up)}, {E("tts_generate", "x")}),
       "x", "tts_generate"},
      {"configured downstream is ignored", Graph({N("x", "skill", cfg_down), N("after")}, {E("x", "after")}),
       "x", "x"},
      {"unknown node", Graph({N("a")}, {}), "ghost", "ghost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(retryAnchorNodeID(c.def, c.failed), c.want);
  }
}

TEST_F(RunRewrites, ExplicitRevisionSupersedesEachAffectedNodeOnceInDefinitionOrder) {
  auto inst = Insert(Graph({N("a"), N("b"), N("c"), N("d")}, {E("a", "c"), E("b", "c"), E("c", "d")}));
  // The three refusals have separate codes: no anchor given, an anchor the definition lacks, and a
  // known anchor with nothing to supersede.
  EXPECT_EQ(
      invalidateWorkflowV1FromNodes(svc_, kID, inst, {}, kReasonChangeRequest, clock_.Now()).error().text(),
      kErrRevisionAnchorRequired);
  EXPECT_EQ(invalidateWorkflowV1FromNodes(svc_, kID, inst, {"zz"}, kReasonChangeRequest, clock_.Now())
                .error()
                .text(),
            kErrRevisionAnchorNotFound);
  // c is in the definition, but neither it nor its descendant d has run yet, so there is nothing
  // to revise.
  EXPECT_EQ(invalidateWorkflowV1FromNodes(svc_, kID, inst, {"c"}, kReasonChangeRequest, clock_.Now())
                .error()
                .text(),
            kErrRevisionAnchorHasNoRuns);
  Run("a", 1, "succeeded");
  Run("b", 1, "succeeded");
  Run("c", 1, "succeeded");
  Run("d", 1, "failed");
  // The two ranges overlap: b reaches b, c and d, while c reaches c and d. The union lists each
  // node once, and the spaces around c are trimmed before the lookup.
  auto ids = invalidateWorkflowV1FromNodes(svc_, kID, inst, {"b", " c "}, kReasonChangeRequest, clock_.Now());
  ASSERT_TRUE(ids) << ids.error().text();
  EXPECT_EQ(*ids, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(Latest("d").error->message, "Superseded by explicit production revision");
  EXPECT_EQ(Latest("d").error->code, "video_change_request_invalidated");
  // a feeds c but is not downstream of b or c, so its result stays valid.
  EXPECT_EQ(Latest("a").status, "succeeded");
}

TEST_F(RunRewrites, ExternalReconciliationNeedsExactlyOneCandidate) {
  auto inst = Insert(Graph({N("h1", "harness_task"), N("h2", "harness_task"), N("cap", "capability")}, {}));
  Run("h1", 1, "failed", "d1", "task-1");
  Run("h2", 2, "failed", "d2", "task-2");
  Run("cap", 1, "failed", "d3");  // no harness task: a candidate only in a bounded cloud instance
  // h1 and h2 both qualify, so a blank request is ambiguous and is refused; neither is picked by
  // order.
  EXPECT_EQ(prepareWorkflowV1ExternalReconciliation(svc_, kID, inst, "").error().text(),
            kErrExternalReconciliationTargetInvalid);
  // Naming a node only selects among the candidates. It does not turn cap into one.
  EXPECT_EQ(prepareWorkflowV1ExternalReconciliation(svc_, kID, inst, "cap").error().text(),
            kErrExternalReconciliationTargetInvalid);
  auto node = prepareWorkflowV1ExternalReconciliation(svc_, kID, inst, " h2 ");
  ASSERT_TRUE(node) << node.error().text();
  EXPECT_EQ(*node, "h2");
  rt::NodeRun h2 = Latest("h2");
  // The run is rewritten in place, unlike a retry: attempt 2 and dispatch d2 stay, and no attempt
  // 3 is added. A waiting run carries neither an error nor a finish time.
  EXPECT_EQ(h2.status, "waiting");
  EXPECT_EQ(h2.attempt, 2);
  EXPECT_EQ(h2.dispatch_id, "d2");
  EXPECT_FALSE(h2.error.has_value());
  EXPECT_FALSE(h2.finished_at.has_value());
  EXPECT_EQ(Latest("h1").status, "failed");
}

TEST_F(RunRewrites, FailedQualityGateCountsOnlyTheBooleanTrue) {
  auto inst = Insert(Graph({N("g1", "skill", R"("quality_gate_required":"true")"),
                            N("g2", "skill", R"("quality_gate_required":true)")},
                           {}));
  Run("g1", 1, "failed");
  // g1 has failed, but its option is the string "true", which does not mark a quality gate.
  EXPECT_FALSE(coreWorkflowHasFailedQualityGate(kID, svc_, inst));
  Run("g2", 1, "failed");
  EXPECT_TRUE(coreWorkflowHasFailedQualityGate(kID, svc_, inst));
  // Under another user id the instance's runs are not available, so the answer is false even
  // though g2 still has its failed gate run.
  EXPECT_FALSE(coreWorkflowHasFailedQualityGate({"ent", "other"}, svc_, inst));
}

// Defaults fill what is missing, such as scale 0.32 and position bottom_right. A scale of 0.6 is
// still accepted and 0.61 is refused with the timing code, while the string "0.5" counts as absent
// and yields 0.32. An end of 0 passes with a start of 5, but an end equal to the start is refused.
// One unknown section refuses the whole patch.
TEST(PackagingPatch, NormalisesAndChecksEachSection) {
  struct Case {
    std::string patch;  // empty: absent
    std::string want;   // normalised JSON, or the error code
  };
  // Each character takes three bytes, so this title is 360 bytes long. It passes while one more
  // "x" fails, which shows that the limit of 120 counts characters and not bytes.
  const std::string cjk120 = [] {
    std::string s;
    for (int i = 0; i < 120; ++i) s += "\xe5\xad\x97";
    return s;
  }();
  const Case cases[] = {
      {"", "workflow_packaging_revision_input_required"},
      {"{}", "workflow_packaging_revision_input_required"},
      {R"({"cover":{},"logo":{}})", "workflow_packaging_revision_field_not_allowed"},
      {R"({"cover":{"title":"  Hello  "}})", R"({"cover":{"artifact_ref":"","title":"Hello"}})"},
      {R"({"picture_in_picture":{}})",
       R"({"picture_in_picture":{"artifact_ref":"","end_seconds":0,"position":"bottom_right","scale":0.32,"start_seconds":0}})"},
      {R"({"picture_in_picture":[]})", "workflow_picture_in_picture_invalid"},
      {R"({"picture_in_picture":{"position":"middle"}})", "workflow_picture_in_picture_position_invalid"},
      {R"({"picture_in_picture":{"scale":0.6,"start_seconds":1,"end_seconds":2}})",
       R"({"picture_in_picture":{"artifact_ref":"","end_seconds":2,"position":"bottom_right","scale":0.6,"start_seconds":1}})"},
      {R"({"picture_in_picture":{"scale":0.61}})", "workflow_picture_in_picture_timing_invalid"},
      {R"({"picture_in_picture":{"scale":"0.5"}})",
       R"({"picture_in_picture":{"artifact_ref":"","end_seconds":0,"position":"bottom_right","scale":0.32,"start_seconds":0}})"},
      {R"({"background_music":{"start_seconds":5,"end_seconds":5}})",
       "workflow_background_music_timing_invalid"},
      {R"({"background_music":{"start_seconds":5,"end_seconds":0,"volume":1,"artifact_ref":" r "}})",
       R"({"background_music":{"artifact_ref":"r","end_seconds":0,"start_seconds":5,"volume":1}})"},
      {R"({"background_music":"x"})", "workflow_background_music_invalid"},
      {R"({"cover":1})", "workflow_cover_invalid"},
      {R"({"cover":{"title":")" + cjk120 + R"("}})",
       R"({"cover":{"artifact_ref":"","title":")" + cjk120 + R"("}})"},
      {R"({"cover":{"title":")" + cjk120 + "x" + R"("}})", "workflow_cover_title_too_long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.patch);
    // Stays nullopt for an empty case text, which keeps an absent patch distinct from "{}" on
    // input although both give the same error.
    std::optional<json::Object> patch;
    if (!c.patch.empty()) patch = json::Read(c.patch)->AsObject();
    auto out = validateDigitalHumanPackagingPatch(patch);
    if (!out) {
      EXPECT_EQ(out.error().text(), c.want);
      continue;
    }
    EXPECT_EQ(*json::Write(json::Value(*out)), c.want);  // keys of a free-form object are written sorted
  }
}

TEST(CloneWorkflowInput, DeepCopyWithFloatingPointNumbers) {
  EXPECT_TRUE(cloneWorkflowInput(std::nullopt).empty());
  json::Object in = json::Read(R"({"a":{"b":[1.0,2]},"c":"x"})")->AsObject();
  json::Object out = cloneWorkflowInput(in);
  // 1.0 and 2 come out as 1 and 2, because a whole floating-point number is written without a
  // fraction.
  EXPECT_EQ(*json::Write(json::Value(out)), R"({"a":{"b":[1,2]},"c":"x"})");
  out["c"] = "changed";
  EXPECT_EQ(*in.FindString("c"), "x");
}

// Two things are needed: a phase of committing or accepted, and a target node id. With phase
// accepted and an empty node id the answer is still false.
TEST(ReexecutionIntent, PendingOnlyWhileCommittingOrAccepted) {
  auto ctx = [](const std::string& phase, const std::string& node) {
    return json::Read(R"({"node_reexecution_prepared":{"input":{"action":"start","workflow_instance_id":"i",)"
                      R"("node_run_id":"r","invocation_id":"v","target":{"workflow_node_id":")" +
                      node + R"("}},"phase":")" + phase + R"("}})")
        ->AsObject();
  };
  struct Case {
    std::string phase, node;
    bool pending;
  };
  const Case cases[] = {{"prepared", "n", false},  {"projected", "n", false}, {"rejected", "n", false},
                        {"committing", "n", true}, {"accepted", "n", true},   {"accepted", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase + "/" + c.node);
    EXPECT_EQ(pendingNodeReexecution(ctx(c.phase, c.node)), c.pending);
  }
  EXPECT_FALSE(pendingNodeReexecution({}));
  // A value of the wrong JSON type reads as not pending and raises no error.
  EXPECT_FALSE(pendingNodeReexecution(json::Read(R"({"node_reexecution_prepared":"x"})")->AsObject()));
}

TEST(ReexecutionIntent, ActiveIntentOnlyFromAnObjectMap) {
  const std::string intent = R"({"input":{"target":{"workflow_node_id":"render"}},"phase":"accepted"})";
  auto active = activeReexecution(
      json::Read(R"({"node_reexecution_active":{"render":)" + intent + "}}")->AsObject(), "render");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->phase, "accepted");
  // A string or an array in place of the map, or a map without the asked node, gives no intent.
  EXPECT_FALSE(
      activeReexecution(json::Read(R"({"node_reexecution_active":"render"})")->AsObject(), "render"));
  EXPECT_FALSE(activeReexecution(json::Read(R"({"node_reexecution_active":[1]})")->AsObject(), "render"));
  EXPECT_FALSE(
      activeReexecution(json::Read(R"({"node_reexecution_active":{"other":{}}})")->AsObject(), "render"));
}

TEST(ReexecutionIntent, CompactReceiptWritesTheGraphListsAsNull) {
  // blockers is filled while the other three lists are empty, so the test shows that compacting
  // drops real entries too.
  auto result = json::Decode<workflow::noderecovery::ReexecutionResult>(
      R"({"workflow_node_id":"n","node_run_id":"r","invocation_id":"v","run_id":"run","ready":true,)"
      R"("selected":{"node_id":"n","node_instance_id":"ni","attempt_no":1,"status":"done"},)"
      R"("nodes":[],"outer_nodes":[],"blockers":["b"],"effects":[],)"
      R"("execution_result":{"schema":"s","code":0,"msg":"ok","data":{}}})");
  ASSERT_TRUE(result) << result.error().text();
  coreReexecutionIntent intent;
  intent.input.target.workflow_node_id = "n";
  intent.phase = "accepted";
  intent.receipt = workflow::noderecovery::CompactReexecutionReceipt(*result);
  auto text = json::Encode(intent);
  ASSERT_TRUE(text);
  // Matched as one piece of text, so the order of the four members is checked along with their
  // null values.
  EXPECT_NE(text->find(R"("nodes":null,"outer_nodes":null,"blockers":null,"effects":null)"),
            std::string::npos)
      << *text;
  EXPECT_EQ(text->find("execution_result"), std::string::npos);
  EXPECT_EQ(text->find("commit_may_have_started"), std::string::npos);
  // Reading the text back shows that the decoder accepts null where it could expect a list.
  auto back = decodeReexecutionIntent(*json::Read(*text));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->receipt.run_id, "run");
}

}  // namespace
}  // namespace veskcore::adapter
