/*
 * Checks the coordinator's helpers and bookkeeping one call at a time, without driving its run
 * loop. The first tests pass hand-built values to free functions and compare the results, so they
 * need no store. The BookkeepingTest cases start from a running instance in the fixture's service,
 * call a coordinator method, and read runs, events, artifacts and the instance back through that
 * service. ContinuationTest adds interactions answered under the fake clock; the attempt, dispatch
 * id and actor of an answer decide whether a node run may go on with it.
 */
#include "workflow/runtimev1/coordinator.h"

#include <gtest/gtest.h>

#include "base/json/reader.h"
#include "base/json/writer.h"
#include "workflow/runtimev1/coordinator_test_fixture.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using testing::kOwner;

using workflow::testing::Obj;

// A failed encoding becomes an empty string, so a comparison with JSON text fails instead of
// dereferencing an error.
std::string Text(const json::Object& o) {
  auto s = json::Encode(o);
  return s ? *s : "";
}

// The config is parsed, but the output schema is kept as raw text, so a test can hand over a
// schema of the wrong shape, such as "[1]".
Node NodeWith(std::string_view config, std::string output_schema = "") {
  Node n;
  n.id = "n1";
  n.type = "skill";
  n.config = Obj(config);
  n.output_schema.text = std::move(output_schema);
  return n;
}

TEST(NodeExecutorTest, WaitingOutcomesAreRecognisedThroughWrapping) {
  // The outcome sits two levels down, under "remote" and "executor_failed", so looking at the
  // outermost error or its direct cause would miss it.
  const base::Error wrapped("executor_failed", base::Error("remote", ErrWaitingForExternalTask()));
  EXPECT_TRUE(IsWaitingForExternalTask(wrapped));
  EXPECT_FALSE(IsWaitingForInteraction(wrapped));
  EXPECT_TRUE(IsWaitingForInteraction(base::Error("x", ErrWaitingForInteraction())));
  EXPECT_TRUE(IsCheckpointReturned(ErrCheckpointReturned()));
  EXPECT_EQ(ErrCheckpointReturned().text(), "workflow_checkpoint_returned");
  // An error whose text merely begins with the outcome's text does not count, which rules out
  // prefix matching.
  EXPECT_FALSE(IsCheckpointReturned(base::Error("workflow_checkpoint_returned_late")));
}

TEST(NodeExecutorTest, AttemptKeysAreStablePerAttemptAndDistinctAcrossAttempts) {
  // Sending the same attempt again has to give the same key, or a receiver could not recognise the
  // repeat by it.
  const std::string k1 = NodeAttemptIdempotencyKey("wfi_a", "n1", 1);
  EXPECT_EQ(k1, NodeAttemptIdempotencyKey("wfi_a", "n1", 1));
  // 4 characters of prefix and 32 hexadecimal digits, half of the 64 that a SHA-256 digest has.
  EXPECT_EQ(k1.size(), 4u + 32u);
  EXPECT_TRUE(k1.starts_with("wfk_"));
  // The first 32 hexadecimal digits of SHA-256 over "wfi_a", NUL, "n1", NUL, "1".
  EXPECT_EQ(k1, "wfk_6f93cf210d8ff8d204166a9edf9d8a93");
  // Changing one part at a time shows that attempt, node and instance each enter the key. Joined
  // without a separator, the two argument lists of the last check would both read "ab11".
  EXPECT_NE(k1, NodeAttemptIdempotencyKey("wfi_a", "n1", 2));
  EXPECT_NE(k1, NodeAttemptIdempotencyKey("wfi_a", "n2", 1));
  EXPECT_NE(k1, NodeAttemptIdempotencyKey("wfi_b", "n1", 1));
  // The separator keeps ("a", "b1") apart from ("ab", "1").
  EXPECT_NE(NodeAttemptIdempotencyKey("a", "b1", 1), NodeAttemptIdempotencyKey("ab", "1", 1));
}

TEST(NodeExecutorTest, ResultJsonOmitsEmptyMembersAndNeverCarriesTheRequestOrReceipt) {
  NodeExecutionResult r;
  r.dispatch_id = "d1";
  r.execution_receipt = CapabilityExecutionReceipt{.provider_ref = "p"};
  r.interaction_request = CapabilityInteractionRequest{.interaction_kind = "confirm"};
  r.output_artifacts.push_back({.role = "video", .content_type = "video/mp4", .artifact_ref = "ref"});
  auto text = json::Encode(r);
  ASSERT_TRUE(text);
  // Members left at their defaults vanish, both in the result and inside the artifact. The receipt
  // and the interaction request are set above and still missing here, so code that needs them has
  // to read them from the struct and cannot recover them from this JSON.
  EXPECT_EQ(*text, R"({"dispatch_id":"d1","output_artifacts":[{"role":"video","content_type":"video/mp4",)"
                   R"("artifact_ref":"ref"}]})");
}

// Truncation comes out before the clamp: 7.9 becomes 7 and then 5, and 2.9 becomes 2. The string
// "3" is no number and counts as 0, which the lower bound lifts to 1. A delay of 1e300 fits no
// 64-bit integer, so it has to be limited before the conversion to end at 300. A "retry" that is a
// list gives the default policy.
TEST(NodeRetryPolicyTest, ClampsAndTruncates) {
  struct Case {
    std::string config;
    int64_t attempts;
    int64_t delay;
  } cases[] = {
      {R"({"retry":{"max_attempts":7.9,"delay_seconds":301}})", 5, 300},
      {R"({"retry":{"max_attempts":2.9,"delay_seconds":1.5}})", 2, 1},
      {R"({"retry":{"max_attempts":"3"}})", 1, 0},
      {R"({"retry":{"max_attempts":-4,"delay_seconds":-1}})", 1, 0},
      {R"({"retry":{"max_attempts":3,"delay_seconds":1e300}})", 3, 300},
      {R"({"retry":[1]})", 1, 0},
      {R"({})", 1, 0},
  };
  for (const auto& c : cases) {
    const RetryPolicy p = NodeRetryPolicy(NodeWith(c.config));
    EXPECT_EQ(p.max_attempts, c.attempts) << c.config;
    EXPECT_EQ(p.delay.count(), c.delay) << c.config;
  }
}

TEST(OutputEventSummaryTest, KeysOnlyAndMessageCountOfAList) {
  // The three elements are counted but not shown. In the next case "messages" is a string, so the
  // count is left out altogether instead of being 0, and a missing output gives the same form as
  // one without keys.
  EXPECT_EQ(Text(OutputEventSummary(Obj(R"({"b":1,"a":2,"messages":[1,2,3]})"))),
            R"({"keys":["a","b","messages"],"message_count":3,"redacted":true})");
  EXPECT_EQ(Text(OutputEventSummary(Obj(R"({"messages":"secret"})"))),
            R"({"keys":["messages"],"redacted":true})");
  EXPECT_EQ(Text(OutputEventSummary(std::nullopt)), R"({"keys":[],"redacted":true})");
}

// The flag must be the boolean true; the string "true" does not switch the gate on. With the gate
// on, the coordinator's own test is the default, and a schema of the wrong shape does not turn it
// off. Naming the outcome contract does, even with blanks around the name.
TEST(QualityGateContractTest, CoordinatorPassTest) {
  // Requires "outcome" and also declares it under "properties". The cases below that only require
  // it stay with the coordinator's pass test.
  const std::string outcome_schema = R"({"required":["outcome"],"properties":{"outcome":{}}})";
  struct Case {
    std::string config, schema;
    bool want;
  } cases[] = {
      {R"({})", "", false},
      {R"({"quality_gate_required":"true"})", "", false},
      {R"({"quality_gate_required":true,"quality_gate_result_contract":" workflow_outcome.v1 "})", "", false},
      {R"({"quality_gate_required":true})", "", true},
      {R"({"quality_gate_required":true})", "[1]", true},
      {R"({"quality_gate_required":true})", R"({"required":["outcome",1],"properties":{}})", true},
      {R"({"quality_gate_required":true})", outcome_schema, false},
      {R"({"quality_gate_required":true})", R"({"required":["outcome"],"properties":{"passed":{}}})", true},
      {R"({"quality_gate_required":true})", R"({"required":["score"],"properties":{}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UsesCoordinatorPassedQualityGate(NodeWith(c.config, c.schema)), c.want) << c.config << c.schema;
  }
}

// Traced over the list: a1 is replaced by a3, a3b has the same attempt and does not replace it,
// and a2 is lower. A comparison with >= would end at a3b.
TEST(LatestNodeRunsTest, HighestAttemptWinsAndTheFirstOfEqualAttemptsStays) {
  const std::vector<NodeRun> runs = {{.node_run_id = "a1", .node_id = "a", .attempt = 1},
                                     {.node_run_id = "a3", .node_id = "a", .attempt = 3},
                                     {.node_run_id = "a3b", .node_id = "a", .attempt = 3},
                                     {.node_run_id = "a2", .node_id = "a", .attempt = 2},
                                     {.node_run_id = "b1", .node_id = "b", .attempt = 1}};
  const LatestRuns latest = LatestNodeRuns(runs);
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest.at("a").node_run_id, "a3");
  // Taking the runs apart gives the same view, in any order of the list.
  std::vector<NodeRun> shuffled = {runs[4], runs[1], runs[0],
                                   runs[2], runs[3], {.node_run_id = "0", .node_id = "0", .attempt = 1}};
  // std::move selects the overload that takes the vector apart. a3 stands before a3b in this list
  // too, so it still is the first of the equal attempts. The node "0" comes last in the list but
  // sorts before both other keys.
  const LatestRuns moved = LatestNodeRuns(std::move(shuffled));
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved.at("a").node_run_id, "a3");
  EXPECT_EQ(moved.at("b").node_run_id, "b1");
  EXPECT_EQ(moved.at("0").node_run_id, "0");
  // The highest attempt of "a" is 3, so the next is 4; "c" has no run and starts at 1.
  EXPECT_EQ(NextAttempt(latest, "a"), 4);
  EXPECT_EQ(NextAttempt(latest, "c"), 1);
}

// Starts each test with the running instance "wfi_a" of kOwner, whose node "s1" the tests work on.
// inst_ is a copy taken at insertion and does not follow later changes, so the tests call
// Instance() to see the current status.
class BookkeepingTest : public testing::CoordinatorFixture {
 protected:
  BookkeepingTest() { inst_ = Insert(testing::PlainInstance("ent", "u1", "wfi_a", 2)); }
  InstanceRecord inst_;
};

TEST_F(BookkeepingTest, CompletionStoresRunArtifactsAndEventWithoutOutputValues) {
  // With an empty view there is no run to take over, so this is a new run with attempt 1. It is
  // not stored yet; the completion below puts it into the store.
  auto run = coordinator_.ResumableNodeRun({}, "s1", inst_.instance_id, Obj(R"({"in":1})"));
  ASSERT_TRUE(run);
  NodeExecutionResult result;
  result.output = Obj(R"({"secret":"value","messages":[1]})");
  result.dispatch_id = "d1";
  result.governance_receipt = Obj(R"({"receipt_id":"gr1","invocation_id":"inv1","result_content_hash":"h"})");
  // The first artifact has a blank title, which falls back to the role, a blank authority schema
  // and a length of 0, which are both left out of the stored content. Its authority id keeps the
  // surrounding blanks, while the second artifact's title is trimmed to "Cover".
  result.output_artifacts = {{.role = "video",
                              .title = "  ",
                              .content_type = "video/mp4",
                              .artifact_ref = "r1",
                              .authority_schema = " ",
                              .authority_id = " id ",
                              .byte_length = 0},
                             {.role = "thumb",
                              .title = " Cover ",
                              .content_type = "image/png",
                              .artifact_ref = "r2",
                              .byte_length = 12}};
  ASSERT_TRUE(coordinator_.CompleteNodeWithRun(kOwner, inst_, NodeOf(inst_, "s1"), *run, result));

  const auto runs = Runs("wfi_a");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].status, "succeeded");
  EXPECT_EQ(runs[0].dispatch_id, "d1");
  EXPECT_TRUE(runs[0].finished_at);
  const auto events = Events("wfi_a");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "node.succeeded");
  // Ids that are empty stay in the payload as "", unlike in the result's own JSON. The output
  // appears only as its summary: two key names and one message.
  EXPECT_EQ(Text(events[0].payload),
            R"({"attempt":1,"desktop_run_id":"","dispatch_id":"d1","governance_receipt_id":"gr1",)"
            R"("harness_task_id":"","invocation_id":"inv1",)"
            R"("output_summary":{"keys":["messages","secret"],"message_count":1,"redacted":true},)"
            R"("result_content_hash":"h"})");
  // Holds apart from the exact text above, so an output value cannot slip in when the expected
  // payload is extended.
  EXPECT_EQ(Text(events[0].payload).find("value"), std::string::npos);

  const auto artifacts = *svc_.Artifacts(kOwner, "wfi_a");
  ASSERT_EQ(artifacts.size(), 2u);
  EXPECT_EQ(artifacts[0].type, "workflow_output");
  EXPECT_EQ(artifacts[0].title, "video");
  EXPECT_EQ(artifacts[0].storage_ref, "r1");
  EXPECT_EQ(Text(artifacts[0].content),
            R"({"artifact_ref":"r1","authority_id":" id ","content_type":"video/mp4","role":"video"})");
  EXPECT_EQ(artifacts[1].title, "Cover");
  EXPECT_EQ(Text(artifacts[1].content),
            R"({"artifact_ref":"r2","byte_length":12,"content_type":"image/png","role":"thumb"})");
  // Run, artifacts and event share one checkpoint, and completing a node leaves the instance
  // running.
  EXPECT_EQ(checkpoints_, 1);
  EXPECT_EQ(Instance("wfi_a").status, "running");
}

// A role, content type or reference counts as missing when it is empty or holds only white space,
// a tab included.
TEST_F(BookkeepingTest, InvalidOutputArtifactFailsTheNodeAndTheInstance) {
  for (const auto& bad :
       std::vector<NodeOutputArtifact>{{.role = "v", .content_type = " ", .artifact_ref = "r"},
                                       {.role = "", .content_type = "t", .artifact_ref = "r"},
                                       {.role = "v", .content_type = "t", .artifact_ref = "\t"}}) {
    // Every pass uses the same instance id, so runs of an earlier pass may still be there; the
    // check at the end reads the last run and does not count them.
    const InstanceRecord inst = Insert(testing::PlainInstance("ent", "u1", "wfi_bad", 1));
    NodeExecutionResult result;
    // The valid artifact comes first, yet no artifact may be found afterwards: one bad entry
    // refuses the whole list, not just itself.
    result.output_artifacts = {{.role = "ok", .content_type = "t", .artifact_ref = "r"}, bad};
    auto run = coordinator_.ResumableNodeRun({}, "s1", inst.instance_id, {});
    ASSERT_TRUE(run);
    auto st = coordinator_.CompleteNodeWithRun(kOwner, inst, NodeOf(inst, "s1"), *run, result);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "workflow_node_output_artifact_invalid");
    const InstanceRecord after = Instance("wfi_bad");
    EXPECT_EQ(after.status, "failed");
    ASSERT_TRUE(after.error);
    EXPECT_EQ(after.error->code, "workflow_node_output_artifact_invalid");
    EXPECT_TRUE(svc_.Artifacts(kOwner, "wfi_bad")->empty());
    const auto runs = Runs("wfi_bad");
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs.back().status, "failed");
  }
}

TEST_F(BookkeepingTest, FailNodeWritesRunEventsAndInstanceWithTheStableRepairDetails) {
  // This view is built by hand and the old run is never stored. The new run therefore gets attempt
  // 3 from the view passed in, and it is the only run the service returns.
  auto latest = LatestNodeRuns(
      {{.node_run_id = "old", .instance_id = "wfi_a", .node_id = "s1", .attempt = 2, .status = "failed"}});
  workflow::CapabilityPublicExecutionError pub{
      .code = "provider_quota", .message = "quota exhausted", .repair_metadata = Obj(R"({"hint":"wait"})")};
  // The public error with its repair metadata lies under a wrapper. The event must still carry
  // {"hint":"wait"} as details, while its message is the text of the whole wrapped cause.
  const ExecutionFailure cause = ExecutionFailure::Wrap("node_attempt_failed", PublicExecutionFailure(pub));
  const base::Error returned =
      coordinator_.FailNode(kOwner, inst_, NodeOf(inst_, "s1"), latest, "provider_quota", cause);
  EXPECT_EQ(returned.text(), cause.Text());

  const auto runs = Runs("wfi_a");
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].attempt, 3);
  EXPECT_EQ(runs[0].status, "failed");
  EXPECT_TRUE(runs[0].node_run_id.starts_with("wfn_"));
  // The node's event comes before the instance's. The instance event has no node id, hence the two
  // spaces in its line.
  EXPECT_EQ(EventLines("wfi_a"),
            (std::vector<std::string>{"node.failed s1 failed", "instance.failed  failed"}));
  const auto events = Events("wfi_a");
  EXPECT_EQ(Text(events[1].payload),
            R"({"error":{"code":"provider_quota","details":{"hint":"wait"},"message":")" + cause.Text() +
                R"("},"failed_node_id":"s1"})");
  const InstanceRecord after = Instance("wfi_a");
  EXPECT_EQ(after.status, "failed");
  EXPECT_TRUE(after.finished_at);
  EXPECT_FALSE(after.output);
  EXPECT_EQ(checkpoints_, 1);
}

TEST_F(BookkeepingTest, FailuresAreReportedEvenWhenTheStoreRefusesThem) {
  // Replaces the fixture's counting checkpoint, so checkpoints_ does not move in this test.
  coordinator_.checkpoint = [] { return base::Status(base::Fail("disk_full")); };
  const ExecutionFailure cause{base::Error("boom")};
  // Neither the unknown instance nor the failing checkpoint may hide the cause: the caller gets
  // "boom" back each time. For the known instance the status change and the event are in the store
  // although the checkpoint failed.
  EXPECT_EQ(coordinator_.FailInstance(kOwner, "wfi_missing", "workflow_x", cause).text(), "boom");
  EXPECT_EQ(coordinator_.FailInstance(kOwner, "wfi_a", "workflow_round_limit_exceeded", cause).text(),
            "boom");
  EXPECT_EQ(Instance("wfi_a").error->code, "workflow_round_limit_exceeded");
  EXPECT_EQ(EventLines("wfi_a"), (std::vector<std::string>{"instance.failed  failed"}));
}

TEST_F(BookkeepingTest, ResumableRunTakesOverOpenRunsOnly) {
  // Taken before the clock moves on five minutes, so a start time that was kept can be told from
  // one newly set.
  const base::Timestamp earlier = testing::T0();
  clock_.Advance(std::chrono::minutes(5));
  struct Case {
    std::string status;
    bool has_start;
    bool taken_over;
  } cases[] = {{"ready", false, true},
               {"running", true, true},
               {"waiting", true, true},
               {"succeeded", true, false},
               {"failed", true, false}};
  for (const auto& c : cases) {
    NodeRun prev{.node_run_id = "wfn_prev",
                 .instance_id = "wfi_a",
                 .node_id = "s1",
                 .attempt = 2,
                 .status = c.status,
                 .input = Obj(R"({"old":1})"),
                 .dispatch_id = "d-prev"};
    if (c.has_start) prev.started_at = earlier;
    // The new input replaces the old one in every case. An open run keeps its id, attempt and
    // dispatch id; a finished one gives way to a new run with attempt 3 and no dispatch id.
    auto run = coordinator_.ResumableNodeRun(LatestNodeRuns({prev}), "s1", "wfi_a", Obj(R"({"new":1})"));
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, "running") << c.status;
    EXPECT_EQ(Text(run->input), R"({"new":1})");
    if (c.taken_over) {
      EXPECT_EQ(run->node_run_id, "wfn_prev") << c.status;
      EXPECT_EQ(run->attempt, 2);
      EXPECT_EQ(run->dispatch_id, "d-prev");
      // A run that had started keeps its first start time; a "ready" run has none and gets the
      // current one.
      EXPECT_TRUE(run->started_at->SameInstant(c.has_start ? earlier : clock_.Now())) << c.status;
    } else {
      EXPECT_NE(run->node_run_id, "wfn_prev") << c.status;
      EXPECT_EQ(run->attempt, 3);
      EXPECT_TRUE(run->dispatch_id.empty());
      EXPECT_TRUE(run->started_at->SameInstant(clock_.Now()));
    }
  }
}

class ContinuationTest : public BookkeepingTest {
 protected:
  // A completed interaction of s1 with its control; returns its id.
  std::string Answered(int64_t attempt, const std::string& invocation, const std::string& actor,
                       bool with_control = true) {
    // Moves time on so that successive answers have different creation and completion times and
    // one of them is the newest.
    clock_.Advance(std::chrono::seconds(1));
    auto ia =
        svc_.CreateInteraction(kOwner, {.instance_id = "wfi_a", .node_id = "s1", .type = "confirmation"});
    EXPECT_TRUE(ia);
    if (with_control) {
      // Ties the answer to the attempt and invocation that asked for it. It is attached while the
      // interaction is still open, before the completion below.
      const InteractionControl control{.contract_identity = {"c1", "r1", "published"},
                                       .remote_pause_ref = {"tok", 2},
                                       .source_node_id = "s1",
                                       .source_attempt = attempt,
                                       .source_invocation_id = invocation};
      EXPECT_TRUE(svc_.AttachInteractionControl(kOwner, *ia, control));
    }
    clock_.Advance(std::chrono::milliseconds(250));
    EXPECT_TRUE(svc_.CompleteInteraction(kOwner, ia->interaction_id, actor, Obj(R"({"approved":true})")));
    return ia->interaction_id;
  }
  base::Result<std::optional<CapabilityInteractionContinuation>> Continue(int64_t attempt,
                                                                          const std::string& dispatch) {
    // The run is not stored; the method gets what it needs to know of the attempt from this value.
    const NodeRun run{.instance_id = "wfi_a", .node_id = "s1", .attempt = attempt, .dispatch_id = dispatch};
    return coordinator_.RemoteInteractionContinuation(kOwner, inst_, NodeOf(inst_, "s1"), run);
  }
};

TEST_F(ContinuationTest, TheNewestAnswerOfThisAttemptDecides) {
  auto none = Continue(1, "d1");
  ASSERT_TRUE(none);
  // No answer is not an error: the result succeeds and holds an empty optional.
  EXPECT_FALSE(*none);

  const std::string id = Answered(1, "d1", "u1");
  auto c = Continue(1, "d1");
  ASSERT_TRUE(c);
  ASSERT_TRUE(*c);
  // The authority reference is the interaction's id. The completion time is the fixture's start
  // plus the 1 s and 250 ms by which Answered advances the clock.
  EXPECT_EQ(
      *json::Encode(**c),
      R"({"contract_identity":{"contract_id":"c1","revision_or_version":"r1","lifecycle_state":"published"},)"
      R"("remote_pause_ref":{"harness_pause_token":"tok","paused_attempt_revision":2},)"
      R"("authority":{"authority_kind":"interactive_user","authority_ref":")" +
          id +
          R"(","authority_revision":1,"completed_at":"2026-12-15T00:00:01.25Z"},)"
          R"("response":{"approved":true}})");
}

TEST_F(ContinuationTest, AnswersOfAnEarlierAttemptAreStaleAndMismatchesAreRefused) {
  (void)Answered(1, "d1", "u1");
  // Attempt 2 with its own dispatch id skips attempt 1's answer.
  auto skipped = Continue(2, "d2");
  ASSERT_TRUE(skipped);
  EXPECT_FALSE(*skipped);
  // Without a dispatch id the earlier answer is not stale and does not match.
  EXPECT_EQ(Continue(2, "").error().text(), "workflow_interaction_continuation_identity_mismatch");
  (void)Answered(2, "d2", "someone-else");
  // Attempt and dispatch id match this time, but the answer came from a user other than the
  // instance's owner "u1", and that alone is refused.
  EXPECT_EQ(Continue(2, "d2").error().text(), "workflow_interaction_continuation_identity_mismatch");
}

TEST_F(ContinuationTest, AnAnswerWithoutControlIsAnError) {
  (void)Answered(1, "d1", "u1", /*with_control=*/false);
  // Without a control the source attempt and invocation are unknown, so the answer cannot be
  // matched to a run. It is reported, not passed over as if nobody had answered.
  EXPECT_EQ(Continue(1, "d1").error().text(), "workflow_interaction_control_missing");
}

}  // namespace
}  // namespace workflow::runtimev1
