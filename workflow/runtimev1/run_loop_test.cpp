/*
 * Runs a Coordinator over small workflow graphs and checks what it returns, what it stores and
 * what it asks of the executor. A test inserts an instance, scripts the executor's answers per
 * node, calls Run, then reads the instance, node runs, events, interactions and artifacts back
 * from the service. Time comes from one fake clock shared by the executor and the coordinator, so
 * tests where Run must sleep put it on a second thread, wait until enough sleepers are counted,
 * and only then advance the clock or cancel the context. The checkpoint hook gives tests a point
 * between two store operations at which to change stored state. A few tests at the end of the
 * chain call the helpers for readiness, data context, input patches and schema defaults directly.
 */
#include "workflow/runtimev1/run_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "base/json/writer.h"
#include "base/testkit/temp_dir.h"
#include "workflow/runtimev1/coordinator_test_fixture.h"
#include "workflow/runtimev1/node_execution.h"
#include "workflow/runtimev1/scripted_executor_test_fixture.h"
#include "workflow/validate.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

// How long a test waits for the run loop to reach the fake clock: returned from as soon
// as it does, generous for a machine under full load.
constexpr std::chrono::seconds kRunLoopWait{60};

using testing::kOwner;
using testing::Obj;
using testing::Step;

// An object that cannot be encoded gives an empty string, so the comparison in the calling test
// fails instead of the process dereferencing a missing value.
std::string Text(const json::Object& o) {
  auto s = json::Encode(o);
  return s ? *s : "";
}

// Success maps to the empty string, which lets a table of cases state "Run returned no error" as
// "" beside real error texts.
std::string Code(const base::Status& st) { return st ? "" : st.error().text(); }

// Returns a pointer into the record's own node list, so edits through it change `r`. It stays
// valid only while that list is neither replaced nor resized. An unknown id gives nullptr, which
// the callers here dereference unchecked: pass an id the definition contains.
Node* FindNode(InstanceRecord& r, const std::string& id) {
  for (Node& n : *r.definition.nodes) {
    if (n.id == id) return &n;
  }
  return nullptr;
}

// Adds the scripted executor to the shared coordinator fixture, with helpers that insert instances
// and turn stored records into short strings that are easy to compare.
class RunLoopTest : public testing::CoordinatorFixture {
 protected:
  // The base class is constructed first, so `clock_` exists when the executor takes it. The
  // coordinator holds only a pointer to `executor_`, which belongs to this derived class and is
  // destroyed before the base, so any background Run must have ended by the time a test returns.
  RunLoopTest() : executor_(clock_) { coordinator_.executor = &executor_; }

  // start -> s1 -> end (or a longer chain), s1's config extended by `config`.
  InstanceRecord Chain(const std::string& id, const std::string& s1_config = "{}", int skills = 1) {
    InstanceRecord r = testing::PlainInstance("ent", "u1", id, skills);
    const json::Object extra = Obj(s1_config);
    // Works on top-level members: passing `{"retry":{...}}` sets the whole retry object, while the
    // members of s1's config that are not named in `s1_config` stay as they were.
    for (const auto& m : extra.members()) FindNode(r, "s1")->config.Set(m.key, m.value);
    return Insert(r);
  }
  // Inserts and reports why a record is refused.
  InstanceRecord Insert(InstanceRecord r) {
    // The instance is stored as already running, whatever status the caller's record had, so Run
    // can be called on it straight away.
    r.status = "running";
    // ADD_FAILURE does not end the test. The validator's findings are printed with the error
    // because a hand-written graph is most easily refused for a reason only they spell out.
    if (auto st = svc_.InsertInstance(r); !st) {
      ADD_FAILURE() << r.instance_id << ": " << st.error().text() << " "
                    << *json::Encode(workflow::Validate(r.definition));
    }
    return r;
  }
  InstanceRecord Graph(const std::string& id, const std::string& nodes, const std::string& edges) {
    InstanceRecord r = testing::PlainInstance("ent", "u1", id);
    // Replaces the whole definition, so nothing set on the plain instance's nodes survives. Edit
    // nodes after this step, not before it.
    r.definition = testing::JsonGraphDefinition(nodes, edges);
    return Insert(r);
  }
  // The default context has no deadline and is not canceled, so such a run ends by the outcome of
  // the graph alone. Tests that stop a run pass their own context.
  base::Status RunIt(const std::string& id, const base::Context& ctx = base::Context::Background()) {
    return coordinator_.Run(ctx, kOwner, id);
  }
  // "node:attempt:status" per run, sorted.
  std::vector<std::string> RunLines(const std::string& id) {
    std::vector<std::string> out;
    for (const auto& r : Runs(id))
      out.push_back(r.node_id + ":" + std::to_string(r.attempt) + ":" + r.status);
    // Sorting makes the result independent of the order in which the store lists runs. The order
    // is that of the strings, not of execution: "end:1:..." comes before "s1:1:...", which comes
    // before "start:1:...". Expected lists are written in execution order and put through Sorted.
    std::sort(out.begin(), out.end());
    return out;
  }
  static std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  // Returns a copy. When no run has that node and attempt, the result is a default NodeRun, so a
  // status check then compares against an empty string and fails plainly.
  NodeRun RunOf(const std::string& id, const std::string& node, int64_t attempt = 1) {
    for (const auto& r : Runs(id)) {
      if (r.node_id == node && r.attempt == attempt) return r;
    }
    return {};
  }
  // Keeps the order of the event log. An empty `node` picks the events of the instance itself,
  // since these carry no node id.
  std::vector<std::string> EventsOf(const std::string& id, const std::string& node) {
    std::vector<std::string> out;
    for (const auto& e : Events(id)) {
      if (e.node_id == node) out.push_back(e.type);
    }
    return out;
  }

  testing::ScriptedExecutor executor_;
};

TEST_F(RunLoopTest, ChainSucceedsWithResultArtifactAndEventsInOrder) {
  Chain("wfi_a");
  ASSERT_TRUE(RunIt("wfi_a"));
  // A line is "type node status". Instance events have no node id, which leaves two spaces in a
  // row, as in "instance.running  running".
  EXPECT_EQ(EventLines("wfi_a"), (std::vector<std::string>{
                                     "instance.running  running",
                                     "node.running start running",
                                     "node.succeeded start succeeded",
                                     "node.running s1 running",
                                     "node.succeeded s1 succeeded",
                                     "node.running end running",
                                     "node.succeeded end succeeded",
                                     "instance.succeeded  succeeded",
                                 }));
  const InstanceRecord after = Instance("wfi_a");
  EXPECT_EQ(after.status, "succeeded");
  ASSERT_TRUE(after.output);
  const auto artifacts = *svc_.Artifacts(kOwner, "wfi_a");
  ASSERT_EQ(artifacts.size(), 1u);
  EXPECT_EQ(artifacts[0].type, "workflow_result");
  EXPECT_EQ(artifacts[0].title, "Chain 运行结果");
  EXPECT_EQ(Text(artifacts[0].metadata), R"({"workflow_id":"wf","workflow_version":1})");
  EXPECT_FALSE(artifacts[0].metadata.Contains("production_receipt"));

  const auto requests = executor_.Requests("s1");
  ASSERT_EQ(requests.size(), 1u);
  // The dispatch id is built as instance, node and attempt joined by dots, and the invocation id
  // is equal to it. The idempotency key is derived from the same three values.
  EXPECT_EQ(requests[0].invocation_id, "wfi_a.s1.1");
  EXPECT_EQ(requests[0].existing_dispatch_id, "wfi_a.s1.1");
  EXPECT_EQ(requests[0].idempotency_key, NodeAttemptIdempotencyKey("wfi_a", "s1", 1));
  EXPECT_EQ(requests[0].attempt, 1);
  EXPECT_EQ(requests[0].workflow_id, "wf");
  EXPECT_TRUE(requests[0].workflow_input_content_hash.starts_with("sha256:"));
  // Terminal: a second Run writes nothing.
  const size_t events = Events("wfi_a").size();
  EXPECT_TRUE(RunIt("wfi_a"));
  EXPECT_EQ(Events("wfi_a").size(), events);
}

// One table of scripted outcomes for s1 (a three-attempt retry policy without delay) and
// what Run returns, the runs it leaves, s1's events and the instance's stored status.
TEST_F(RunLoopTest, ScriptedOutcomesDriveRunsEventsAndStatus) {
  // `returned` is the text Run gives back, `stored_code` the code kept on the instance; they
  // mostly differ. A node that fails with "executor_boom" leaves "workflow_node_execution_failed"
  // on the record. A waiting or checkpointed instance makes Run return an error text too, yet
  // stores no error, so an error from Run does not by itself mean a failed instance.
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::string config;
    std::string returned;
    std::vector<std::string> runs;
    std::vector<std::string> s1_events;
    std::string status, stored_code;
  } cases[] = {
      {"succeeds",
       {Step::kSucceed},
       "{}",
       "",
       {"start:1:succeeded", "s1:1:succeeded", "end:1:succeeded"},
       {"node.running", "node.succeeded"},
       "succeeded",
       ""},
      {"fails twice, then succeeds",
       {Step::kFail, Step::kFail, Step::kSucceed},
       "{}",
       "",
       {"start:1:succeeded", "s1:1:retrying", "s1:2:retrying", "s1:3:succeeded", "end:1:succeeded"},
       {"node.running", "node.retry_scheduled", "node.running", "node.retry_scheduled", "node.running",
        "node.succeeded"},
       "succeeded",
       ""},
      {"fails every attempt",
       {Step::kFail},
       "{}",
       "executor_boom",
       {"start:1:succeeded", "s1:1:retrying", "s1:2:retrying", "s1:3:failed"},
       {"node.running", "node.retry_scheduled", "node.running", "node.retry_scheduled", "node.running",
        "node.failed"},
       "failed",
       "workflow_node_execution_failed"},
      {"fails under a stable code",
       {Step::kStableFail},
       R"({"retry":{"max_attempts":1}})",
       "capability_failed:quota",
       {"start:1:succeeded", "s1:1:failed"},
       {"node.running", "node.failed"},
       "failed",
       "provider_quota_exhausted"},
      {"waits on an external task",
       {Step::kWaitExternal},
       "{}",
       "workflow_waiting_for_external_task",
       {"start:1:succeeded", "s1:1:waiting"},
       {"node.running", "node.waiting_external"},
       "waiting_external",
       ""},
      {"asks for an interaction",
       {Step::kInteraction},
       "{}",
       "workflow_waiting_for_interaction",
       {"start:1:succeeded", "s1:1:waiting"},
       {"node.running", "interaction.created"},
       "waiting_user",
       ""},
      {"asks without a request",
       {Step::kInteractionWithoutRequest},
       "{}",
       "trusted interaction request required",
       {"start:1:succeeded", "s1:1:failed"},
       {"node.running", "node.failed"},
       "failed",
       "workflow_interaction_request_missing"},
      {"returns a checkpoint",
       {Step::kCheckpoint},
       "{}",
       "workflow_checkpoint_returned",
       {"start:1:succeeded", "s1:1:checkpoint_returned"},
       {"node.running", "checkpoint.returned"},
       "checkpoint_returned",
       ""},
      {"reports an invalid artifact",
       {Step::kInvalidArtifact},
       "{}",
       "workflow_node_output_artifact_invalid",
       {"start:1:succeeded", "s1:1:failed"},
       {"node.running", "node.failed"},
       "failed",
       "workflow_node_output_artifact_invalid"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wfi_case" + std::to_string(++n);
    std::string config = c.config;
    // "{}" in the table stands for the usual policy of three attempts. A case that needs another
    // policy spells it out, as the stable-code case does with one attempt. The last step of a
    // script repeats: "fails every attempt" lists a single kFail, yet all three attempts fail.
    if (config == "{}") config = R"({"retry":{"max_attempts":3}})";
    Chain(id, config);
    executor_.Script("s1", c.steps);
    // RunIt has to come first, as the checks below read what it left in the store. All of them are
    // EXPECT, so one wrong column does not hide the others or the remaining cases.
    EXPECT_EQ(Code(RunIt(id)), c.returned);
    EXPECT_EQ(RunLines(id), Sorted(c.runs));
    EXPECT_EQ(EventsOf(id, "s1"), c.s1_events);
    const InstanceRecord after = Instance(id);
    EXPECT_EQ(after.status, c.status);
    // The code is read only when an error is stored, and "" covers the cases that store none.
    EXPECT_EQ(after.error ? after.error->code : "", c.stored_code);
    executor_.Script("s1", {});
  }
}

TEST_F(RunLoopTest, EveryAttemptHasItsOwnDispatchIDAndStableIdempotencyKey) {
  Chain("wfi_r", R"({"retry":{"max_attempts":3,"delay_seconds":0}})");
  executor_.Script("s1", {Step::kFail, Step::kFail, Step::kSucceed});
  ASSERT_TRUE(RunIt("wfi_r"));
  const auto requests = executor_.Requests("s1");
  ASSERT_EQ(requests.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    // The loop index starts at 0 and attempts at 1, so i = 0 expects "wfi_r.s1.1" and i = 2
    // expects "wfi_r.s1.3".
    const std::string dispatch = "wfi_r.s1." + std::to_string(i + 1);
    EXPECT_EQ(requests[i].attempt, i + 1);
    EXPECT_EQ(requests[i].existing_dispatch_id, dispatch);
    EXPECT_EQ(requests[i].invocation_id, dispatch);
    EXPECT_EQ(requests[i].idempotency_key, NodeAttemptIdempotencyKey("wfi_r", "s1", i + 1));
  }
  // A retry is a new piece of work with its own run record and key. If two attempts shared a key,
  // an executor that recognises repeated keys could answer the second with the first one's
  // failure.
  EXPECT_NE(requests[0].idempotency_key, requests[1].idempotency_key);
  EXPECT_NE(requests[0].node_run_id, requests[1].node_run_id);
  // The failed attempts keep their dispatch ids and a retryable record.
  const NodeRun first = RunOf("wfi_r", "s1");
  EXPECT_EQ(first.dispatch_id, "wfi_r.s1.1");
  ASSERT_TRUE(first.error);
  EXPECT_EQ(first.error->code, "workflow_node_attempt_failed");
  EXPECT_EQ(first.error->message, "executor_boom");
  EXPECT_TRUE(first.error->retryable);
  const auto events = Events("wfi_r");
  // Two retries were scheduled here. find_if stops at the earlier one, which is why the payload
  // reads attempt 1 and next_attempt 2.
  auto scheduled = std::find_if(events.begin(), events.end(),
                                [](const Event& e) { return e.type == "node.retry_scheduled"; });
  ASSERT_NE(scheduled, events.end());
  EXPECT_EQ(Text(scheduled->payload), R"({"attempt":1,"delay_seconds":0,"next_attempt":2})");
}

TEST_F(RunLoopTest, InteractionRequestOpensAPendingInteractionWithControlAndActionSchema) {
  Chain("wfi_i");
  executor_.Script("s1", {Step::kInteraction});
  EXPECT_EQ(Code(RunIt("wfi_i")), "workflow_waiting_for_interaction");
  const auto interactions = *svc_.Interactions(kOwner, "wfi_i");
  ASSERT_EQ(interactions.size(), 1u);
  EXPECT_EQ(interactions[0].status, "pending");
  EXPECT_EQ(interactions[0].type, "confirmation");
  EXPECT_EQ(Text(interactions[0].input), R"({"shot":3})");
  // The enum comes from the actions of the scripted request. Both members are required and no
  // others are allowed, so an answer must look like {"action":"approve","parameters":{}}.
  EXPECT_EQ(Text(interactions[0].input_schema),
            R"({"additionalProperties":false,"properties":{"action":{"enum":["approve","reject"],)"
            R"("type":"string"},"parameters":{"type":"object"}},"required":["action","parameters"],)"
            R"("type":"object"})");
  // The control record ties the interaction to the exact node, attempt and invocation that asked,
  // which is what a later continuation of that attempt has to match.
  auto control = svc_.InteractionControlFor(kOwner, interactions[0].interaction_id);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->source_node_id, "s1");
  EXPECT_EQ(control->source_attempt, 1);
  EXPECT_EQ(control->source_invocation_id, "wfi_i.s1.1");
  // A second Run finds the node waiting on its pending interaction: no new call.
  EXPECT_EQ(Code(RunIt("wfi_i")), "workflow_waiting_for_interaction");
  EXPECT_EQ(executor_.Requests("s1").size(), 1u);
}

TEST_F(RunLoopTest, CheckpointReturnedStopsTheInstanceForGood) {
  Chain("wfi_c");
  executor_.Script("s1", {Step::kCheckpoint});
  EXPECT_EQ(Code(RunIt("wfi_c")), "workflow_checkpoint_returned");
  const NodeRun s1 = RunOf("wfi_c", "s1");
  // A find result of 0 means the stored output begins with the receipt; the rest of the text is
  // left open.
  EXPECT_EQ(Text(s1.output).find(R"({"checkpoint_receipt":{)"), 0u) << Text(s1.output);
  EXPECT_TRUE(s1.finished_at);
  const size_t events = Events("wfi_c").size();
  // The second Run succeeds without an error, unlike a second Run on a waiting instance, which
  // returns its waiting code again. "checkpoint_returned" is therefore treated as an end state,
  // and no event is added.
  EXPECT_TRUE(RunIt("wfi_c"));
  EXPECT_EQ(Events("wfi_c").size(), events);
}

TEST_F(RunLoopTest, OutputIsCheckedAgainstTheSchemaAndItsDefaultsReachDownstream) {
  // s2 reads a member s1's schema defaults: the validator takes it as guaranteed.
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_d", 2);
  // s1's output has "ok" but no "quality". The default is filled in before the output is handed
  // on, so s2's reference resolves to "draft" rather than to a missing member.
  FindNode(r, "s1")->output_schema.text =
      R"({"type":"object","required":["ok"],"properties":{"ok":{"type":"boolean"},)"
      R"("quality":{"type":"string","default":"draft"}}})";
  FindNode(r, "s2")->input = Obj(R"({"quality":"$node.s1.result.quality"})");
  Insert(r);
  ASSERT_TRUE(RunIt("wfi_d"));
  const auto requests = executor_.Requests("s2");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Text(requests[0].input), R"({"quality":"draft"})");

  // The same for the workflow input's defaults, also where the start kept the input as given.
  InstanceRecord in = testing::PlainInstance("ent", "u1", "wfi_in", 1);
  in.definition.input_schema.text =
      R"({"type":"object","properties":{"topic":{"type":"string","default":"kettle"}}})";
  FindNode(in, "s1")->input = Obj(R"({"topic":"$workflow.input.topic"})");
  Insert(in);
  ASSERT_TRUE(RunIt("wfi_in"));
  // The executor collects requests across instances. Index 0 belongs to wfi_d and index 1 to
  // wfi_in, so the order of the runs in this test matters.
  ASSERT_EQ(executor_.Requests("s1").size(), 2u);
  EXPECT_EQ(Text(executor_.Requests("s1")[1].input), R"({"topic":"kettle"})");
  // Defaults are applied when the input is read for the nodes; the stored input stays as it was
  // given, here empty.
  EXPECT_TRUE(Instance("wfi_in").input.empty());

  // An output that fails the schema fails the node without a retry.
  InstanceRecord bad = testing::PlainInstance("ent", "u1", "wfi_o", 1);
  FindNode(bad, "s1")->output_schema.text = R"({"type":"object","required":["score"]})";
  // Three attempts are allowed on purpose. The request count below rises by one only, which shows
  // that a schema failure ends the node at once although retries were left.
  FindNode(bad, "s1")->config.Set("retry", Obj(R"({"max_attempts":3})"));
  Insert(bad);
  EXPECT_FALSE(RunIt("wfi_o"));
  EXPECT_EQ(Instance("wfi_o").error->code, "workflow_node_output_invalid");
  EXPECT_EQ(executor_.Requests("s1").size(), 3u);  // wfi_d, wfi_in and wfi_o
}

TEST_F(RunLoopTest, AttemptTimeOutAndRetryDelayFollowTheInjectedClock) {
  Chain("wfi_t", R"({"timeout_seconds":30,"retry":{"max_attempts":2,"delay_seconds":5}})");
  // One step is enough for both attempts, because the last step of a script repeats.
  executor_.Script("s1", {Step::kSleepPastTimeout});
  // Run blocks on the fake clock, which moves only when this thread advances it, so the two must
  // be on different threads. The captured names are locals and fixture members that outlive the
  // call, since `done` is waited for before the test ends.
  auto done = std::async(std::launch::async, [&] { return RunIt("wfi_t"); });
  // Attempt 1: the executor and the attempt's timer sleep.
  ASSERT_TRUE(clock_.WaitForSleepers(2, kRunLoopWait));
  // Reaches the 30 second timeout exactly. The clock may move only after both sleepers are
  // registered: one that registered later would count its 30 seconds from the new time and not
  // wake here.
  clock_.Advance(std::chrono::seconds(30));
  // The retry delay. Once the retry is saved, attempt 1's sleepers are gone: a sleeper counted
  // before that could be one of them, and a step of the clock would then skip a wait.
  const auto deadline = std::chrono::steady_clock::now() + kRunLoopWait;
  auto retrying = [&] {
    const auto lines = RunLines("wfi_t");
    return std::ranges::find(lines, "s1:1:retrying") != lines.end();
  };
  while (!retrying()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRunLoopWait));
  // Covers the 5 second retry delay, after which attempt 2 starts with a fresh 30 second limit.
  // Fake time spent in the whole test is 30 + 5 + 30 = 65 seconds.
  clock_.Advance(std::chrono::seconds(5));
  // Attempt 2 times out as well and has no attempt left.
  ASSERT_TRUE(executor_.WaitForRequests("s1", 2, kRunLoopWait));
  ASSERT_TRUE(clock_.WaitForSleepers(2, kRunLoopWait));
  clock_.Advance(std::chrono::seconds(30));
  // The deadline's own text is returned and kept as the message, while the stored code is the
  // general one for a failed node. Only the last attempt is "failed"; the one before it stays
  // "retrying".
  EXPECT_EQ(Code(done.get()), "context deadline exceeded");
  EXPECT_EQ(RunLines("wfi_t"), Sorted({"start:1:succeeded", "s1:1:retrying", "s1:2:failed"}));
  const InstanceRecord after = Instance("wfi_t");
  EXPECT_EQ(after.error->code, "workflow_node_execution_failed");
  EXPECT_EQ(after.error->message, "context deadline exceeded");
}

TEST_F(RunLoopTest, DelayNodeWaitsOnTheClock) {
  Graph("wfi_delay",
        R"([{"id":"start","type":"start","name":"S"},{"id":"d","type":"delay","name":"D",)"
        R"("config":{"duration_seconds":1.5}},{"id":"end","type":"end","name":"E"}])",
        R"([{"id":"e1","source":"start","target":"d"},{"id":"e2","source":"d","target":"end"}])");
  auto done = std::async(std::launch::async, [&] { return RunIt("wfi_delay"); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRunLoopWait));
  // The configured 1.5 seconds are cut to whole seconds, so advancing by 1 is enough to wake the
  // node.
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(done.get());
  EXPECT_EQ(Instance("wfi_delay").status, "succeeded");
}

TEST_F(RunLoopTest, PauseOrCancelMidRunEndsWithoutFailure) {
  for (const std::string stop : {"paused", "canceled"}) {
    SCOPED_TRACE(stop);
    const std::string id = "wfi_stop_" + stop;
    Chain(id);
    executor_.Script("s1", {Step::kBlockUntilCanceled});
    base::Context ctx = base::Context::WithCancel(base::Context::Background());
    auto done = std::async(std::launch::async, [&] { return RunIt(id, ctx); });
    ASSERT_TRUE(clock_.WaitForSleepers(1, kRunLoopWait));
    // The control action: the stored status, then the running Run's context.
    ASSERT_TRUE(svc_.UpdateInstance(kOwner, id, stop, std::nullopt, std::nullopt));
    ctx.Cancel();
    EXPECT_TRUE(done.get());
    EXPECT_EQ(Instance(id).status, stop);
    // The run stays as last saved, with its dispatch id, so the next Run resumes it.
    EXPECT_EQ(RunLines(id), Sorted({"start:1:succeeded", "s1:1:running"}));
    EXPECT_EQ(RunOf(id, "s1").dispatch_id, id + ".s1.1");
    // The last instance-level event is still the one from the start of the run, so the stopped Run
    // added neither a failure nor a success.
    EXPECT_EQ(EventsOf(id, "").back(), "instance.running");
  }
}

TEST_F(RunLoopTest, ARunStoppedByControlLeavesAResumedInstanceToTheNextRun) {
  // Pause and then resume before the run noticed: the stored status is "queued" again when
  // the run's context ends, and the next run goes on from the node it left.
  Chain("wfi_resumed");
  executor_.Script("s1", {Step::kBlockUntilCanceled, Step::kSucceed});
  // Shared between the context given to Run and the callback of the status change, so both look at
  // the same stop request. It is needed because the stored status alone cannot show that a stop
  // was asked for once the instance has been queued again.
  auto stop = std::make_shared<RunStop>();
  const base::Context cancel = base::Context::WithCancel(base::Context::Background());
  // `ctx` is derived from `cancel`, so canceling `cancel` ends `ctx` as well, while the stop
  // request travels along inside `ctx`.
  const base::Context ctx = WithRunStop(cancel, stop);
  auto done = std::async(std::launch::async, [&] { return RunIt("wfi_resumed", ctx); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRunLoopWait));
  // Requests the stop through the callback of the status change itself rather than in a later
  // step. `allowed` accepts any current status, since the transition rules are not the subject
  // here.
  auto paused = svc_.ChangeInstanceStatus(kOwner, "wfi_resumed",
                                          {.status = "paused",
                                           .allowed = [](std::string_view) { return true; },
                                           .refused = "refused",
                                           .event = {.type = "instance.paused"},
                                           .committed = [&] { stop->Request(); }});
  ASSERT_TRUE(paused) << paused.error().text();
  ASSERT_TRUE(svc_.UpdateInstance(kOwner, "wfi_resumed", "queued", std::nullopt, std::nullopt));
  // At this point the stored status is "queued", which is no stop. Run can tell a control stop
  // from a plain cancellation only by the request in its context, and so leaves the status to the
  // next run.
  cancel.Cancel();
  EXPECT_TRUE(done.get());
  EXPECT_EQ(Instance("wfi_resumed").status, "queued");
  EXPECT_EQ(RunLines("wfi_resumed"), Sorted({"start:1:succeeded", "s1:1:running"}));
  for (const std::string& type : EventsOf("wfi_resumed", "")) EXPECT_NE(type, "instance.failed");

  // A stop asked before the run takes the instance on: nothing is written.
  const size_t events = EventsOf("wfi_resumed", "").size();
  // This context is already canceled and carries the request. The request decides: a canceled
  // context without one makes Run fail the instance.
  EXPECT_TRUE(RunIt("wfi_resumed", ctx));
  EXPECT_EQ(Instance("wfi_resumed").status, "queued");
  EXPECT_EQ(EventsOf("wfi_resumed", "").size(), events);

  // The next run resumes s1's first attempt; no node runs twice.
  EXPECT_TRUE(RunIt("wfi_resumed"));
  EXPECT_EQ(Instance("wfi_resumed").status, "succeeded");
  EXPECT_EQ(RunLines("wfi_resumed"), Sorted({"start:1:succeeded", "s1:1:succeeded", "end:1:succeeded"}));
}

TEST_F(RunLoopTest, ContextEndingWhileRunningFailsTheNode) {
  Chain("wfi_x");
  executor_.Script("s1", {Step::kBlockUntilCanceled});
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto done = std::async(std::launch::async, [&] { return RunIt("wfi_x", ctx); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRunLoopWait));
  ctx.Cancel();
  // Nothing stored a stop and no stop was requested, so the canceled context counts as a failure
  // of the running node.
  EXPECT_EQ(Code(done.get()), "context canceled");
  const InstanceRecord after = Instance("wfi_x");
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.error->code, "workflow_node_execution_canceled");

  // At the start of a round: the instance fails without a failed node.
  Chain("wfi_y");
  // Reuses the context canceled above, so Run meets it before any node has started. The code
  // therefore names the context and not a node execution.
  EXPECT_EQ(Code(RunIt("wfi_y", ctx)), "context canceled");
  EXPECT_EQ(Instance("wfi_y").error->code, "workflow_context_canceled");
  EXPECT_EQ(EventLines("wfi_y").back(), "instance.failed  failed");
}

TEST_F(RunLoopTest, AStopBetweenTwoStoreOperationsIsNeverOverwritten) {
  // An executor node asks for an interaction while a control action pauses the instance
  // between the executor's answer and the coordinator's "waiting_user".
  Chain("wfi_p");
  executor_.Script("s1", {Step::kInteraction});
  int calls = 0;
  coordinator_.checkpoint = [&] {
    // The checkpoint after "node.running" of s1 is the last one before the answer.
    if (++calls == 4) (void)svc_.UpdateInstance(kOwner, "wfi_p", "paused", std::nullopt, std::nullopt);
    return base::Ok();
  };
  // Run still reports that it is waiting, as the interaction was opened, but the "paused" stored
  // meanwhile is kept in place of "waiting_user".
  EXPECT_EQ(Code(RunIt("wfi_p")), "workflow_waiting_for_interaction");
  EXPECT_EQ(Instance("wfi_p").status, "paused");

  // An interactive node: canceled right after "instance.running".
  Graph("wfi_q",
        R"([{"id":"start","type":"start","name":"S"},{"id":"ask","type":"user_input","name":"Ask",)"
        R"("config":{"prompt":" Title? "}},{"id":"end","type":"end","name":"E"}])",
        R"([{"id":"e1","source":"start","target":"ask"},{"id":"e2","source":"ask","target":"end"}])");
  // The counter is shared by both hooks through the reference capture, and the new one tests for
  // the first call, so it must start again from zero.
  calls = 0;
  coordinator_.checkpoint = [&] {
    if (++calls == 1) (void)svc_.UpdateInstance(kOwner, "wfi_q", "canceled", std::nullopt, std::nullopt);
    return base::Ok();
  };
  EXPECT_EQ(Code(RunIt("wfi_q")), "workflow_waiting_for_interaction");
  EXPECT_EQ(Instance("wfi_q").status, "canceled");

  // The guarded write itself: a stored stop is kept and returned, anything else is written.
  ASSERT_TRUE(svc_.UpdateInstance(kOwner, "wfi_q", "paused", std::nullopt, std::nullopt));
  auto kept = coordinator_.SetRunStatus(kOwner, "wfi_q", "running", std::nullopt);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, "paused");
  // The last argument names the stop that the caller means to lift. With "paused" given, a stored
  // "paused" is overwritten; without it, the same write above left the status alone and returned
  // the stored record.
  auto taken = coordinator_.SetRunStatus(kOwner, "wfi_q", "running", std::nullopt, "paused");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->status, "running");
  // The status-only form keeps and writes alike.
  ASSERT_TRUE(svc_.UpdateInstance(kOwner, "wfi_q", "canceled", std::nullopt, std::nullopt));
  // value_or("") turns an error into a text that matches neither expectation, so a failed call
  // cannot pass as a kept status.
  EXPECT_EQ(coordinator_.SetRunStatusOnly(kOwner, "wfi_q", "running", std::nullopt).value_or(""), "canceled");
  EXPECT_EQ(Instance("wfi_q").status, "canceled");
  EXPECT_EQ(coordinator_.SetRunStatusOnly(kOwner, "wfi_q", "running", std::nullopt, "canceled").value_or(""),
            "running");
  EXPECT_EQ(Instance("wfi_q").status, "running");
}

TEST_F(RunLoopTest, RunsStoredByAnotherCallerBetweenRoundsAreSeen) {
  // Once s1 has succeeded, another caller stores s2 as succeeded: the next round takes s2
  // as done and s3 reads the output that caller stored.
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_x", 3);
  FindNode(r, "s3")->input = Obj(R"({"q":"$node.s2.result.q"})");
  Insert(r);
  bool stored = false;
  coordinator_.checkpoint = [&] {
    // The hook runs at every checkpoint, and `stored` limits the outside write to one. Before s1
    // has a run, RunOf gives an empty status, so the condition is simply false.
    if (!stored && RunOf("wfi_x", "s1").status == "succeeded") {
      stored = true;
      NodeRun outside{.instance_id = "wfi_x", .node_id = "s2", .attempt = 1, .status = "succeeded"};
      outside.output = Obj(R"({"q":"from-outside"})");
      EXPECT_TRUE(svc_.SaveNodeRun(kOwner, outside));
    }
    return base::Ok();
  };
  ASSERT_TRUE(RunIt("wfi_x"));
  EXPECT_TRUE(executor_.Requests("s2").empty());
  const auto requests = executor_.Requests("s3");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Text(requests[0].input), R"({"q":"from-outside"})");
  // Saving a run straight through the service adds no event, and the coordinator added none for s2
  // either, since it never started that node.
  EXPECT_EQ(EventsOf("wfi_x", "s2"), std::vector<std::string>{});
}

TEST_F(RunLoopTest, UserInputWaitsThenCompletesTheSameRun) {
  Graph(
      "wfi_u",
      R"([{"id":"start","type":"start","name":"S"},{"id":"ask","type":"user_input","name":"Ask",)"
      R"("config":{"prompt":" Title? ","input_schema":{"type":"object","properties":{"title":{"type":"string"}}}}},)"
      R"({"id":"end","type":"end","name":"E","input":{"title":"$interaction.ask.result.title"}}])",
      R"([{"id":"e1","source":"start","target":"ask"},{"id":"e2","source":"ask","target":"end"}])");
  EXPECT_EQ(Code(RunIt("wfi_u")), "workflow_waiting_for_interaction");
  EXPECT_EQ(Instance("wfi_u").status, "waiting_user");
  EXPECT_EQ(RunLines("wfi_u"), Sorted({"start:1:succeeded", "ask:1:waiting"}));
  // An interactive node goes straight to waiting: it logs the created interaction but no
  // "node.running".
  EXPECT_EQ(EventsOf("wfi_u", "ask"), (std::vector<std::string>{"interaction.created"}));
  auto interactions = *svc_.Interactions(kOwner, "wfi_u");
  ASSERT_EQ(interactions.size(), 1u);
  // The configured prompt is " Title? "; the stored one has lost the blanks at both ends.
  EXPECT_EQ(interactions[0].prompt, "Title?");
  const std::string waiting_run = RunOf("wfi_u", "ask").node_run_id;

  EXPECT_EQ(Code(RunIt("wfi_u")), "workflow_waiting_for_interaction");
  // Calling Run again while the answer is outstanding must reuse the pending interaction. A second
  // one would leave the user with two open questions for one node.
  EXPECT_EQ(svc_.Interactions(kOwner, "wfi_u")->size(), 1u);

  ASSERT_TRUE(
      svc_.CompleteInteraction(kOwner, interactions[0].interaction_id, "u1", Obj(R"({"title":"Kettle"})")));
  ASSERT_TRUE(RunIt("wfi_u"));
  const NodeRun ask = RunOf("wfi_u", "ask");
  // The answer completes the run that was waiting, so its id is unchanged and no second attempt
  // appears.
  EXPECT_EQ(ask.node_run_id, waiting_run);
  EXPECT_EQ(ask.status, "succeeded");
  EXPECT_EQ(Text(ask.output), R"({"title":"Kettle"})");
  const InstanceRecord after = Instance("wfi_u");
  EXPECT_EQ(after.status, "succeeded");
  // The end node's resolved input becomes the output of the instance, here the title taken from
  // the interaction's answer.
  EXPECT_EQ(Text(*after.output), R"({"title":"Kettle"})");
}

TEST_F(RunLoopTest, AutomaticAnswersFollowTheExperienceMode) {
  // `experience_mode_payload` is JSON text, not a plain string: it is pasted into the expected
  // payload as it stands, so it carries its own quotes or is the bare word null.
  struct Case {
    std::string input, auto_response;
    bool automatic;
    std::string experience_mode_payload;
  } cases[] = {
      {R"({"experience_mode":" quick "})", R"({"title":"auto"})", true, R"(" quick ")"},
      {R"({"request_draft":{"experience_mode":"quick"}})", R"({"title":"auto"})", true, "null"},
      {R"({"experience_mode":"Quick"})", R"({"title":"auto"})", false, ""},
      {R"({"experience_mode":"quick"})", R"({})", false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input + c.auto_response);
    const std::string id = "wfi_auto" + std::to_string(++n);
    InstanceRecord r = testing::PlainInstance("ent", "u1", id);
    r.definition = testing::JsonGraphDefinition(
        R"([{"id":"start","type":"start","name":"S"},{"id":"ask","type":"confirmation","name":"Ask",)"
        R"("config":{"prompt":"OK?","auto_response_mode":"quick","auto_response":)" +
            c.auto_response + R"(}},{"id":"end","type":"end","name":"E"}])",
        R"([{"id":"e1","source":"start","target":"ask"},{"id":"e2","source":"ask","target":"end"}])");
    r.input = Obj(c.input);
    Insert(r);
    const base::Status st = RunIt(id);
    if (c.automatic) {
      EXPECT_TRUE(st) << Code(st);
      EXPECT_EQ(RunLines(id), Sorted({"start:1:succeeded", "ask:1:succeeded", "end:1:succeeded"}));
      const auto interactions = *svc_.Interactions(kOwner, id);
      ASSERT_EQ(interactions.size(), 1u);
      EXPECT_EQ(interactions[0].actor_id, "workflow:auto");
      const auto events = Events(id);
      auto ev = std::find_if(events.begin(), events.end(),
                             [](const Event& e) { return e.type == "interaction.auto_completed"; });
      ASSERT_NE(ev, events.end());
      EXPECT_EQ(Text(ev->payload), R"({"experience_mode":)" + c.experience_mode_payload +
                                       R"(,"interaction_id":")" + interactions[0].interaction_id + R"("})");
    } else {
      EXPECT_EQ(Code(st), "workflow_waiting_for_interaction");
      // The waiting status depends on the type of the node: a confirmation node gives
      // "waiting_confirmation", a user_input node "waiting_user".
      EXPECT_EQ(Instance(id).status, "waiting_confirmation");
    }
  }
}

TEST_F(RunLoopTest, ConditionsAndJoinsDecideReadiness) {
  // a succeeds with {"go":false}; the edge a -> b needs go true, so only c runs; the join
  // waits for both and the graph stalls.
  Graph(
      "wfi_g",
      R"([{"id":"start","type":"start","name":"S"},)"
      R"({"id":"a","type":"transform","name":"A","input":{"go":false}},)"
      R"({"id":"b","type":"transform","name":"B"},{"id":"c","type":"transform","name":"C"},)"
      R"({"id":"join","type":"parallel_join","name":"J"},{"id":"end","type":"end","name":"E"}])",
      R"([{"id":"e1","source":"start","target":"a"},)"
      R"({"id":"e2","source":"a","target":"b","condition":{"op":"eq","left":"$node.a.result.go","right":true}},)"
      R"({"id":"e3","source":"a","target":"c"},{"id":"e4","source":"b","target":"join"},)"
      R"({"id":"e5","source":"c","target":"join"},{"id":"e6","source":"join","target":"end"}])");
  // Step by step: a yields go = false, so the edge to b does not hold and b stays unstarted; c
  // runs through its unconditional edge; the join still lacks b. No node is ready and end has not
  // succeeded, so Run fails the instance instead of looping.
  EXPECT_EQ(Code(RunIt("wfi_g")), "no executable node and no successful end");
  EXPECT_EQ(RunLines("wfi_g"), Sorted({"start:1:succeeded", "a:1:succeeded", "c:1:succeeded"}));
  EXPECT_EQ(Instance("wfi_g").error->code, "workflow_graph_stalled");
}

// Calls the helpers on hand-made records, without a service or a coordinator.
TEST(RunLoopHelpersTest, DataContextAndReadiness) {
  InstanceRecord inst = testing::PlainInstance("ent", "u1", "wfi_h");
  const LatestRuns latest =
      LatestNodeRuns({{.node_id = "a", .attempt = 1, .status = "succeeded", .output = Obj(R"({"x":1})")},
                      {.node_id = "b", .attempt = 1, .status = "skipped", .output = Obj(R"({"y":2})")},
                      {.node_id = "c", .attempt = 2, .status = "failed"}});
  const std::vector<Interaction> interactions = {
      {.interaction_id = "i1",
       .node_id = "ask",
       .status = "completed",
       .response = Obj(R"({"t":"v"})"),
       .actor_id = "u1"},
      {.interaction_id = "i2",
       .node_id = "ask",
       .status = "completed",
       .response = Obj(R"({"t":"w","_actor_id":"spoofed"})"),
       .actor_id = "u2"},
      {.interaction_id = "i3", .node_id = "other", .status = "pending", .response = Obj(R"({"t":"p"})")}};
  const DataContext ctx = BuildDataContext(inst, latest, interactions);
  // Only a's succeeded run is visible to expressions. The skipped b is left out although it has an
  // output, and so is the failed c.
  ASSERT_EQ(ctx.node_results.size(), 1u);
  EXPECT_EQ(Text(ctx.node_results.at("a")), R"({"x":1})");
  ASSERT_EQ(ctx.interactions.size(), 1u);
  // Of the two completed answers for "ask" the later one, i2, wins, and the pending i3 is ignored.
  // The actor and interaction ids come from the stored record and replace members of the same name
  // in the response, so "_actor_id" is "u2" whatever the answer claimed.
  EXPECT_EQ(Text(ctx.interactions.at("ask")), R"({"_actor_id":"u2","_interaction_id":"i2","t":"w"})");
  EXPECT_EQ(Text(ctx.workflow_context),
            R"({"enterprise_code":"ent","instance_id":"wfi_h","owner_user_id":"u1","workflow_id":"wf"})");

  // x, y -> join (or plain); the condition of y -> target reads y's output.
  const Definition def = testing::JsonGraphDefinition(
      R"([{"id":"start","type":"start","name":"S"},{"id":"x","type":"transform","name":"X"},)"
      R"({"id":"y","type":"transform","name":"Y"},{"id":"join","type":"parallel_join","name":"J"},)"
      R"({"id":"plain","type":"transform","name":"P"},{"id":"end","type":"end","name":"E"}])",
      R"([{"id":"e1","source":"start","target":"x"},{"id":"e2","source":"start","target":"y"},)"
      R"({"id":"e3","source":"x","target":"join"},)"
      R"({"id":"e4","source":"y","target":"join","condition":{"op":"eq","left":"$node.y.result.ok","right":true}},)"
      R"({"id":"e5","source":"x","target":"plain"},)"
      R"({"id":"e6","source":"y","target":"plain","condition":{"op":"eq","left":"$node.y.result.ok","right":true}},)"
      R"({"id":"e7","source":"join","target":"end"},{"id":"e8","source":"plain","target":"end"}])");
  // Returns a copy, or an empty node for an unknown id; the cases below ask only for ids in the
  // graph.
  auto node = [&](const std::string& id) {
    for (const Node& n : *def.nodes) {
      if (n.id == id) return n;
    }
    return Node{};
  };
  // `join` and `plain` are the expected readiness of two nodes fed by the same sources under the
  // same conditions. The join needs each incoming edge to hold, the plain node just one: with x
  // succeeded and y's condition false, the join is not ready but the plain node is.
  struct Case {
    std::string name;
    std::vector<NodeRun> runs;
    bool join, plain;
  } cases[] = {
      {"nothing ran", {}, false, false},
      {"one source", {{.node_id = "x", .attempt = 1, .status = "succeeded"}}, false, true},
      {"both, condition false",
       {{.node_id = "x", .attempt = 1, .status = "succeeded"},
        {.node_id = "y", .attempt = 1, .status = "succeeded", .output = Obj(R"({"ok":false})")}},
       false,
       true},
      {"both, condition true",
       {{.node_id = "x", .attempt = 1, .status = "succeeded"},
        {.node_id = "y", .attempt = 1, .status = "succeeded", .output = Obj(R"({"ok":true})")}},
       true,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LatestRuns view = LatestNodeRuns(c.runs);
    const DataContext data = BuildDataContext(inst, view, {});
    EXPECT_EQ(*NodeReady(node("join"), def, view, data), c.join);
    EXPECT_EQ(*NodeReady(node("plain"), def, view, data), c.plain);
    // The start node has no incoming edge and is ready in each case. The orphan below has none
    // either but is not a start node, so it stays unready.
    EXPECT_TRUE(*NodeReady(node("start"), def, view, data));
  }
  Node orphan;
  orphan.id = "nowhere";
  EXPECT_FALSE(*NodeReady(orphan, def, {}, BuildDataContext(inst, {}, {})));
}

TEST_F(RunLoopTest, NodeHelpers) {
  // Input interventions merge maps recursively and never change the resolved input.
  const json::Object resolved = Obj(R"({"a":{"x":1,"y":2}})");
  // They live beside the input; a record written with them inside its input still reads.
  InstanceRecord beside;
  // Holds two different patches for n1. The expected y = 3 shows that the separate field takes
  // precedence over the 9 stored inside the input.
  beside.input = Obj(R"({"_node_input_interventions":{"n1":{"input_patch":{"a":{"y":9}}}}})");
  beside.node_input_interventions = Obj(R"({"n1":{"input_patch":{"a":{"y":3},"b":null}}})");
  InstanceRecord inside;
  inside.input = Obj(R"({"_node_input_interventions":{"n1":{"input_patch":{"a":{"y":3},"b":null}}}})");
  for (const InstanceRecord* inst : {&beside, &inside}) {
    // The node id is trimmed before the lookup. The patch changes y, keeps x from the resolved
    // input, and sets b to null: a null in a patch is stored as a value and does not remove the
    // member.
    EXPECT_EQ(Text(ApplyNodeInputIntervention(*inst, " n1 ", resolved)), R"({"a":{"x":1,"y":3},"b":null})");
    EXPECT_EQ(Text(ApplyNodeInputIntervention(*inst, "n2", resolved)), Text(resolved));
  }
  EXPECT_EQ(Text(resolved), R"({"a":{"x":1,"y":2}})");
  // A patch of the wrong shape is ignored and the input goes through unchanged, both when the
  // node's entry is an array and when input_patch is a number.
  InstanceRecord malformed;
  malformed.input = Obj(R"({"_node_input_interventions":{"n1":[]}})");
  EXPECT_EQ(Text(ApplyNodeInputIntervention(malformed, "n1", resolved)), Text(resolved));
  malformed.input = {};
  malformed.node_input_interventions = Obj(R"({"n1":{"input_patch":7}})");
  EXPECT_EQ(Text(ApplyNodeInputIntervention(malformed, "n1", resolved)), Text(resolved));

  struct TimeCase {
    // Fractions are cut, so 2.9 gives 2 and 1.5 gives 1. A timeout is capped at 86400 seconds and
    // becomes 0 when negative, missing or not a number. A delay is at least 1 second, also for 0,
    // negative values and strings.
    std::string config;
    int64_t timeout, delay;
  } times[] = {{R"({"timeout_seconds":100000,"duration_seconds":1.5})", 86400, 1},
               {R"({"timeout_seconds":2.9,"duration_seconds":0})", 2, 1},
               {R"({"timeout_seconds":-1,"duration_seconds":-3})", 0, 1},
               {R"({"timeout_seconds":"5","duration_seconds":"5"})", 0, 1},
               {R"({"duration_seconds":4})", 0, 4}};
  for (const auto& c : times) {
    Node n;
    n.config = Obj(c.config);
    EXPECT_EQ(NodeTimeout(n).count(), c.timeout) << c.config;
    EXPECT_EQ(DelayDuration(n).count(), c.delay) << c.config;
  }

  // A running attempt is orphaned when it has neither a dispatch id nor a harness task id. A blank
  // dispatch id counts as none, and a run that is only waiting is not orphaned.
  EXPECT_TRUE(OrphanedRunningNode({.status = "running", .dispatch_id = " "}));
  EXPECT_FALSE(OrphanedRunningNode({.status = "running", .harness_task_id = "ht"}));
  EXPECT_FALSE(OrphanedRunningNode({.status = "waiting"}));
  EXPECT_EQ(*AttemptDispatchID("demo", "render", 2, false), "demo.render.2");
  // The bounded form is not readable: it is "wfi_" followed by 24 characters, 28 in all, in place
  // of the dotted ids.
  const std::string bounded = *AttemptDispatchID("demo", "render", 2, true);
  EXPECT_TRUE(bounded.starts_with("wfi_"));
  EXPECT_EQ(bounded.size(), 4u + 24u);

  // A missing member takes its whole default, here a. A member that is present is entered, so c
  // gains d. A member present with null is kept as it is, so e does not become 3.
  EXPECT_EQ(Text(ApplySchemaDefaults(
                R"({"properties":{"a":{"default":{"b":1}},"c":{"properties":{"d":{"default":2}}},)"
                R"("e":{"default":3}}})",
                Obj(R"({"c":{},"e":null})"))),
            R"({"a":{"b":1},"c":{"d":2},"e":null})");
}

TEST_F(RunLoopTest, KillAndResumeClosesRunsLeftWithoutDispatchReceipt) {
  const base::testkit::TempDir temp("tessiva_c3");
  const std::filesystem::path dir = temp.path();
  const auto path = dir / "state.json";
  const auto killed = dir / "killed.json";
  Graph(
      "wfi_k",
      R"([{"id":"start","type":"start","name":"S"},{"id":"wait","type":"delay","name":"W",)"
      R"("config":{"duration_seconds":60}},{"id":"s1","type":"skill","name":"S1",)"
      R"("config":{"execution_scope":"desktop.local","skill_ref":"sk.s1"}},{"id":"end","type":"end","name":"E"}])",
      R"([{"id":"e1","source":"start","target":"wait"},{"id":"e2","source":"wait","target":"s1"},)"
      R"({"id":"e3","source":"s1","target":"end"}])");
  // Writes the whole state of the service at each checkpoint, so the file always shows the last
  // point the run had reached.
  coordinator_.checkpoint = [&] { return svc_.SaveMemory(path); };
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  auto first = std::async(std::launch::async, [&] { return RunIt("wfi_k", ctx); });
  // Once the delay node sleeps, the checkpoint after its "running" has been written, so the file
  // to be copied contains that unfinished run.
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRunLoopWait));
  // The process dies here: what the disk holds is the state at the last checkpoint.
  std::filesystem::copy_file(path, killed);
  // Must follow the copy. Ending the context makes the first Run store its failure and save again,
  // which would replace the state the restart is meant to find.
  ctx.Cancel();
  (void)first.get();

  Service restarted(clock_, video_);
  ASSERT_TRUE(restarted.LoadMemory(killed));
  // The copy keeps the clock and executor but is pointed at the reloaded service. Its checkpoint
  // is cleared because the copied hook would go on saving the old service.
  Coordinator next = coordinator_;
  next.service = &restarted;
  next.checkpoint = {};
  EXPECT_EQ(restarted.NodeRuns(kOwner, "wfi_k")->back().node_id, "wait");
  EXPECT_EQ(restarted.NodeRuns(kOwner, "wfi_k")->back().status, "running");
  auto second =
      std::async(std::launch::async, [&] { return next.Run(base::Context::Background(), kOwner, "wfi_k"); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, kRunLoopWait));
  // The clock did not move during the first run, and the second attempt waits its full 60 seconds
  // again instead of the remainder of the first.
  clock_.Advance(std::chrono::seconds(60));
  EXPECT_TRUE(second.get());
  std::vector<std::string> lines;
  const auto runs = *restarted.NodeRuns(kOwner, "wfi_k");
  for (const auto& r : runs) lines.push_back(r.node_id + ":" + std::to_string(r.attempt) + ":" + r.status);
  // Unsorted on purpose: the store lists runs by node id and then attempt. That puts the
  // interrupted first attempt of "wait" at index 3, which the checks below rely on. A delay has no
  // dispatch id, so it cannot be resumed and is closed and replaced by attempt 2.
  EXPECT_EQ(lines, (std::vector<std::string>{"end:1:succeeded", "s1:1:succeeded", "start:1:succeeded",
                                             "wait:1:interrupted", "wait:2:succeeded"}));
  ASSERT_TRUE(runs[3].error);
  EXPECT_EQ(runs[3].error->code, "workflow_node_execution_interrupted");
  EXPECT_EQ(runs[3].error->message, "previous execution ended before a dispatch receipt was persisted");
  EXPECT_TRUE(runs[3].error->retryable);
}

TEST_F(RunLoopTest, ARunningAttemptWithADispatchIDIsResumedWithTheSameKeys) {
  Chain("wfi_res");
  ASSERT_TRUE(svc_.SaveNodeRun(
      kOwner, {.instance_id = "wfi_res", .node_id = "start", .attempt = 1, .status = "succeeded"}));
  // Stored as attempt 2 with no attempt 1 beside it, so the expected 2 in the request can only
  // come from this record and not from counting calls. The dispatch id is what makes Run take the
  // attempt up again instead of marking it as interrupted.
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.node_run_id = "wfn_left",
                                        .instance_id = "wfi_res",
                                        .node_id = "s1",
                                        .attempt = 2,
                                        .status = "running",
                                        .dispatch_id = "wfi_res.s1.2"}));
  ASSERT_TRUE(RunIt("wfi_res"));
  const auto requests = executor_.Requests("s1");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].node_run_id, "wfn_left");
  EXPECT_EQ(requests[0].attempt, 2);
  EXPECT_EQ(requests[0].existing_dispatch_id, "wfi_res.s1.2");
  EXPECT_EQ(requests[0].idempotency_key, NodeAttemptIdempotencyKey("wfi_res", "s1", 2));
  EXPECT_TRUE(EventsOf("wfi_res", "s1") == (std::vector<std::string>{"node.running", "node.succeeded"}));
}

TEST_F(RunLoopTest, LongChainAndWideJoinCompleteInOrder) {
  constexpr int kNodes = 200;
  Chain("wfi_chain", "{}", kNodes);
  ASSERT_TRUE(RunIt("wfi_chain"));
  std::vector<std::string> succeeded;
  for (const auto& e : Events("wfi_chain")) {
    if (e.type == "node.succeeded") succeeded.push_back(e.node_id);
  }
  // The extra two are start and end. Start sits at index 0, so succeeded[i] is exactly node "s" +
  // i for i from 1 to 200.
  ASSERT_EQ(succeeded.size(), static_cast<size_t>(kNodes + 2));
  for (int i = 1; i <= kNodes; ++i) EXPECT_EQ(succeeded[i], "s" + std::to_string(i));
  EXPECT_EQ(succeeded.back(), "end");
  EXPECT_EQ(Instance("wfi_chain").status, "succeeded");

  InstanceRecord wide = testing::PlainInstance("ent", "u1", "wfi_wide");
  wide.definition = testing::FanOutJoinDefinition(kNodes);
  Insert(wide);
  ASSERT_TRUE(RunIt("wfi_wide"));
  std::vector<std::string> order;
  for (const auto& e : Events("wfi_wide")) {
    if (e.type == "node.succeeded" || e.type == "node.running") order.push_back(e.type + " " + e.node_id);
  }
  // Every branch succeeds before the join runs, the join before the end.
  const auto join_running = std::find(order.begin(), order.end(), "node.running join");
  ASSERT_NE(join_running, order.end());
  // Counts only the events before the join began to run, so a branch that finished later would
  // make the number smaller than 200.
  EXPECT_EQ(std::count_if(order.begin(), join_running,
                          [](const std::string& s) { return s.starts_with("node.succeeded p"); }),
            kNodes);
  EXPECT_EQ(order.back(), "node.succeeded end");
  EXPECT_EQ(Instance("wfi_wide").status, "succeeded");
}

TEST_F(RunLoopTest, ProductionRunsCarryTheirReceiptAndAReceiptFailureFailsTheInstance) {
  InstanceRecord r = testing::PlainInstance("ent", "u1", "wfi_prod");
  r.definition.metadata.Set("application_package_version", " 1.0.0 ");
  r.production_context = workflow::testing::V1Context("app.video", "wf", 1);
  // The policy is derived from the production context of the same record, so the two agree; set
  // the context first.
  r.execution_policy = ExecutionPolicyPinFromProductionRunContext(*r.production_context);
  Insert(r);
  // The production run is given the fixture's video object here, before Run is called.
  coordinator_.production_video = &video_;
  ASSERT_TRUE(RunIt("wfi_prod")) << Code(RunIt("wfi_prod"));
  const auto artifacts = *svc_.Artifacts(kOwner, "wfi_prod");
  ASSERT_EQ(artifacts.size(), 1u);
  const json::Object* receipt = artifacts[0].metadata.FindObject("production_receipt");
  ASSERT_NE(receipt, nullptr);
  EXPECT_EQ(*receipt->FindString("schema"), "tessiva.production_artifact_receipt.v1");
  EXPECT_EQ(*receipt->FindString("instance_id"), "wfi_prod");
  // The lineage has one entry for each node of the plain chain: start, s1 and end.
  EXPECT_EQ(receipt->FindArray("node_lineage")->size(), 3u);

  // A review node of an unknown kind makes the receipt unbuildable.
  InstanceRecord bad = r;
  bad.instance_id = "wfi_prod_bad";
  FindNode(bad, "s1")->config.Set("review_evidence_kind", "aesthetic_quality");
  Insert(bad);
  // The error names the node after the colon. It is found while building the receipt, after the
  // nodes are done, so the instance still ends as failed and no result artifact is left behind.
  EXPECT_EQ(Code(RunIt("wfi_prod_bad")), "production_stage_review_kind_invalid:s1");
  const InstanceRecord after = Instance("wfi_prod_bad");
  EXPECT_EQ(after.status, "failed");
  EXPECT_EQ(after.error->code, "workflow_production_receipt_failed");
  EXPECT_TRUE(svc_.Artifacts(kOwner, "wfi_prod_bad")->empty());
}

TEST_F(RunLoopTest, BoundedCapabilityNodeContinuesAfterTheUsersAnswer) {
  Insert(testing::VideoBoundedInstance("ent", "u1", "wfi_video"));
  executor_.Script("render", {Step::kInteraction, Step::kSucceed});
  EXPECT_EQ(Code(RunIt("wfi_video")), "workflow_waiting_for_interaction");
  auto first = executor_.Requests("render");
  ASSERT_EQ(first.size(), 1u);
  const std::string dispatch = first[0].existing_dispatch_id;
  EXPECT_TRUE(dispatch.starts_with("wfi_"));
  EXPECT_EQ(dispatch.size(), 4u + 24u);
  EXPECT_EQ(first[0].invocation_id, dispatch);
  // The key is still derived from the instance, node and attempt, not from the bounded dispatch
  // id.
  EXPECT_EQ(first[0].idempotency_key, NodeAttemptIdempotencyKey("wfi_video", "render", 1));
  ASSERT_TRUE(first[0].workflow_node_execution_policy);
  EXPECT_TRUE(first[0].prepared_start_ref);
  // For this kind of node the request carries an execution policy and a prepared start reference,
  // while the input hash, which a plain skill node receives, stays empty.
  EXPECT_TRUE(first[0].workflow_input_content_hash.empty());
  EXPECT_FALSE(first[0].interaction_continuation);

  const auto interactions = *svc_.Interactions(kOwner, "wfi_video");
  ASSERT_EQ(interactions.size(), 1u);
  // The answer has the shape the interaction's schema asks for, with both action and parameters
  // present.
  ASSERT_TRUE(svc_.CompleteInteraction(kOwner, interactions[0].interaction_id, "u1",
                                       Obj(R"({"action":"approve","parameters":{}})")));
  ASSERT_TRUE(RunIt("wfi_video"));
  const auto requests = executor_.Requests("render");
  ASSERT_EQ(requests.size(), 2u);
  // The same attempt goes on: same run, dispatch id and key, now with the answer.
  EXPECT_EQ(requests[1].node_run_id, first[0].node_run_id);
  EXPECT_EQ(requests[1].existing_dispatch_id, dispatch);
  EXPECT_EQ(requests[1].idempotency_key, first[0].idempotency_key);
  ASSERT_TRUE(requests[1].interaction_continuation);
  // The continuation refers to the stored interaction by its id and carries the user's answer
  // unchanged, so the executor can match the answer to the question it asked.
  EXPECT_EQ(requests[1].interaction_continuation->authority.authority_ref, interactions[0].interaction_id);
  ASSERT_TRUE(requests[1].interaction_continuation->response);
  EXPECT_EQ(Text(*requests[1].interaction_continuation->response), R"({"action":"approve","parameters":{}})");
  EXPECT_EQ(Instance("wfi_video").status, "succeeded");
}

TEST_F(RunLoopTest, WithoutServiceOrWithAnUnknownInstance) {
  // A coordinator without a service returns an error before it looks for the instance, so the id
  // given here does not matter.
  Coordinator empty;
  EXPECT_EQ(Code(empty.Run(base::Context::Background(), kOwner, "wfi_a")), "workflow_service_required");
  EXPECT_EQ(Code(RunIt("wfi_missing")), "workflow_not_found");
}

}  // namespace
}  // namespace workflow::runtimev1
