// Node re-execution and governance migration through the control handler, over real
// loopback HTTP to a fake cloud and the real engine: the request rules and their codes,
// the outer nodes, the preflight intent, the phased commit with each phase read back from
// the state file, the projection (also resumed part-way and run twice), the repeated
// start, the approval paths (reserve, pre-commit rejection reopening, flag already set)
// and the in-process restart continuation.
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/reexecution_approval.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace nr = workflow::noderecovery;
using base::testkit::Answer;
using base::testkit::LoggedRequest;

// The adapter's identity and the engine's are separate types for the same owner. The two values
// must agree, because the handler works under the first and the checks read the store under the
// second.
const WorkflowIdentity kRxUser{"ent", "u1"};
const rt::Identity kRxEngineUser{"ent", "u1"};
const std::string kRxRoute(kNodeReexecutionPath);
constexpr const char* kRxInstance = "wfi_rx";

// The defaults name render at node instance ni-1, attempt 1. With full_target false those two
// fields stay at their defaults, which inspect accepts and preflight or start refuses. Start also
// carries the preflight id and confirmation, and pf-1 has to equal the id the echoing cloud hands
// out, or the start matches no stored intent.
coreWorkflowControlRequest RxControl(const std::string& action, const std::string& node = "render",
                                     bool full_target = true) {
  coreWorkflowControlRequest c;
  c.instance_id = kRxInstance;
  c.action = std::string(kReexecutionActionPrefix) + action;
  nr::ReexecutionTarget t{.workflow_node_id = node};
  if (full_target) {
    t.node_instance_id = "ni-1";
    t.expected_attempt_no = 1;
  }
  if (action == "start") {
    t.preflight_id = "pf-1";
    t.confirmation_ref = "conf-1";
  }
  c.node_reexecution = t;
  return c;
}

// Moves the target over instead of copying it. A control that holds both objects is refused as
// governance_migration_request_invalid, so the reset on the old field is what makes the result
// acceptable.
coreWorkflowControlRequest RxMigration(const std::string& action) {
  coreWorkflowControlRequest c = RxControl(action);
  c.action = std::string(kGovernanceMigrationActionPrefix) + action;
  c.governance_migration = c.node_reexecution;
  c.node_reexecution.reset();
  return c;
}

// Yields nothing both when no intent is stored and when the stored value does not decode, so tests
// assert on the optional before reading a phase from it.
std::optional<coreReexecutionIntent> RxPrepared(const rt::InstanceRecord& inst) {
  const json::Value* v = inst.control_context.Find(kReexecutionPreparedKey);
  return v ? decodeReexecutionIntent(*v) : std::nullopt;
}

// Drives the handler in process against an engine store that tests may also edit directly. What a
// request did is read from three places: the store in memory, the state file loaded afresh, and
// the fake cloud's request log.
class NodeReexecution : public ::testing::Test {
 protected:
  // Runs after the members are built, so runner_ exists by then. The recording runner leaves the
  // instance queued, which lets tests check the state a projection ends in without a run changing
  // it.
  void SetUp() override {
    host().SetRunner(runner_);
    rig_.cloud.OnMatch(testing::ReexecEcho());
  }

  WorkflowV1Host& host() { return *server_.workflowV1(); }
  rt::Service& svc() { return host().service(); }
  testing::ReexecRunIDs Seed(const std::string& status = "succeeded", bool approval = false) {
    return testing::SeedReexecInstance(svc(), kRxInstance, status, approval);
  }
  // Returns a copy read at the moment of the call. A record kept in a variable does not follow
  // later saves, so tests call this again after each control request.
  rt::InstanceRecord Instance() { return *svc().GetInstance(kRxEngineUser, kRxInstance); }
  rt::LatestRuns Latest() { return rt::LatestNodeRuns(*svc().NodeRuns(kRxEngineUser, kRxInstance)); }
  std::size_t RunCount() { return svc().NodeRuns(kRxEngineUser, kRxInstance)->size(); }
  // The intent as the state file holds it.
  std::optional<coreReexecutionIntent> FileIntent() {
    // A fresh service knows just what was written to disk. A phase changed in memory but not yet
    // saved would show up as a difference between this and RxPrepared(Instance()).
    rt::Service fresh;
    if (!fresh.LoadMemory(host().statePath())) return std::nullopt;
    auto inst = fresh.GetInstance(kRxEngineUser, kRxInstance);
    return inst ? RxPrepared(*inst) : std::nullopt;
  }
  std::vector<LoggedRequest> Sent() { return rig_.cloud.Requests("POST", kRxRoute); }
  std::vector<rt::Event> Events(std::string_view type) {
    std::vector<rt::Event> out;
    auto events = svc().Events(kRxEngineUser, kRxInstance, 0, 500);
    for (auto& ev : *events) {
      if (ev.type == type) out.push_back(ev);
    }
    return out;
  }

  testing::EnvelopeAnswer Control(const coreWorkflowControlRequest& c) {
    // Calls the handler directly with an empty HTTP request, since the decoded control and the
    // current instance are passed as arguments. The answer is whatever the handler wrote into rs,
    // and its envelope must be a JSON object.
    base::http::Request rq;
    base::http::Response rs;
    handleCoreNodeReexecution(server_, kRxUser, rq, rs, Instance(), c);
    return testing::ReadEnvelopeAnswer(rs.status, rs.body, /*must_be_object=*/true);
  }
  // Answers start requests with a, ahead of the echo.
  void ScriptStart(Answer a) {
    // The answer is captured by value because the matcher outlives this call. A request that does
    // not match returns nullopt and falls through to the echo, so a preflight still succeeds while
    // starts are scripted. The text search expects compact JSON, with no space after the colon.
    rig_.cloud.OnMatch([a](const LoggedRequest& rq) -> std::optional<Answer> {
      if (rq.path != kRxRoute || rq.body.find(R"("action":"start")") == std::string::npos)
        return std::nullopt;
      return a;
    });
  }
  void EchoOnly() {
    // Reset also empties the request log, so Sent() counts from zero afterwards. It leaves no
    // matcher behind, which is why the echo has to be registered again.
    rig_.cloud.Reset();
    rig_.cloud.OnMatch(testing::ReexecEcho());
  }
  // Must return void for ASSERT_EQ to compile inside it. A failed assertion leaves this helper and
  // marks the test failed, but the calling test body goes on.
  void Preflight() {
    auto a = Control(RxControl("preflight"));
    ASSERT_EQ(a.status, 200) << a.msg();
  }

  // Declaration order matters: server_ is a reference initialised by starting the rig, so rig_ has
  // to be constructed before it.
  testing::RemoteNodeRig rig_;
  Server& server_ = testing::StartReexecRig(rig_);
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
};

TEST_F(NodeReexecution, RequestRulesRefuseWithTheFirstFailingCode) {
  auto ids = Seed();
  // status replaces the status of a copied instance, and an empty want means that the request is
  // accepted.
  struct Case {
    const char* name;
    coreWorkflowControlRequest control;
    std::string status = "succeeded";
    std::string want;
  };
  // Takes the control by value and returns the edited copy, so each row states its one deviation
  // from a valid control and no edit leaks into another row.
  auto with = [](coreWorkflowControlRequest c, auto edit) {
    edit(c);
    return c;
  };
  // The rows come in groups: which target object goes with which action family, payloads a
  // re-execution may not carry, the exact spelling of the action, the target's run, and the
  // instance's status. The last rows are accepted ones, showing for example that running blocks a
  // re-execution preflight but not an inspect, a status or a migration preflight.
  std::vector<Case> cases = {
      {"migration with a node_reexecution object",
       with(RxMigration("preflight"), [](auto& c) { c.node_reexecution = c.governance_migration; }),
       "succeeded", "governance_migration_request_invalid"},
      {"migration without its target",
       with(RxMigration("preflight"), [](auto& c) { c.governance_migration.reset(); }), "succeeded",
       "governance_migration_request_invalid"},
      {"re-execution with a governance_migration object",
       with(RxControl("preflight"), [](auto& c) { c.governance_migration = c.node_reexecution; }),
       "succeeded", "governance_migration_request_invalid"},
      {"no target", with(RxControl("preflight"), [](auto& c) { c.node_reexecution.reset(); }), "succeeded",
       "node_reexecution_request_invalid"},
      {"empty input patch", with(RxControl("inspect"), [](auto& c) { c.input_patch = json::Object{}; }),
       "succeeded", "node_reexecution_request_invalid"},
      {"node recovery payload",
       with(RxControl("inspect"), [](auto& c) { c.node_recovery = nr::NodeRecoveryTarget{}; }), "succeeded",
       "node_reexecution_request_invalid"},
      {"retry node", with(RxControl("inspect"), [](auto& c) { c.retry_from_node_id = "a"; }), "succeeded",
       "node_reexecution_request_invalid"},
      {"change request",
       with(RxControl("inspect"), [](auto& c) { c.change_request = workflow::VideoChangeRequest{}; }),
       "succeeded", "node_reexecution_request_invalid"},
      {"capital action", with(RxControl("preflight"), [](auto& c) { c.action = "node_reexecution_Start"; }),
       "succeeded", "node_reexecution_action_invalid"},
      {"prefix alone", with(RxControl("preflight"), [](auto& c) { c.action = "node_reexecution_"; }),
       "succeeded", "node_reexecution_action_invalid"},
      {"unknown node", RxControl("inspect", "zz"), "succeeded", "node_reexecution_target_unavailable"},
      {"run without dispatch id, even for inspect", RxControl("inspect", "d", false), "succeeded",
       "node_reexecution_target_unavailable"},
      {"preflight while running", RxControl("preflight"), "running", "node_reexecution_run_not_quiescent"},
      {"preflight while queued", RxControl("preflight"), "queued", "node_reexecution_run_not_quiescent"},
      {"preflight without node instance", RxControl("preflight", "render", false), "failed",
       "node_reexecution_target_required"},
      {"start with attempt 0",
       with(RxControl("start"), [](auto& c) { c.node_reexecution->expected_attempt_no = 0; }), "succeeded",
       "node_reexecution_target_required"},
      {"inspect without node instance or attempt", RxControl("inspect", "render", false), "running", ""},
      {"status while running", RxControl("status"), "running", ""},
      {"migration preflight while running", RxMigration("preflight"), "running", ""},
      {"preflight while waiting for approval", RxControl("preflight"), "waiting_approval", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The request is built purely from the arguments, so changing the status on a copy is enough.
    // The stored instance keeps its seeded status for the next row.
    rt::InstanceRecord inst = Instance();
    inst.status = tc.status;
    auto rq = coreReexecutionRequest(inst, *svc().NodeRuns(kRxEngineUser, kRxInstance), tc.control);
    EXPECT_EQ(rq ? "" : rq.error().text(), tc.want);
  }

  // An instance without a capability invocation schema has no target to re-execute, even for
  // inspect and even though render has a run.
  rt::InstanceRecord plain = Instance();
  plain.capability_invocation_schema.clear();
  auto rq = coreReexecutionRequest(plain, *svc().NodeRuns(kRxEngineUser, kRxInstance), RxControl("inspect"));
  EXPECT_EQ(rq ? "" : rq.error().text(), "node_reexecution_target_unavailable");

  // A pending intent stops a preflight (both kinds), not an inspect.
  rt::InstanceRecord pending = Instance();
  coreReexecutionIntent intent{.input = {.action = "start", .target = {.workflow_node_id = "render"}},
                               .phase = std::string(kReexecutionPhaseCommitting)};
  // The intent goes into the copy's control context in its encoded form, as the code under test
  // reads it from there. Committing is a phase that counts as pending; a rejected one does not, as
  // a later test shows.
  pending.control_context.Set(std::string(kReexecutionPreparedKey), *json::ToValue(intent));
  for (const auto& c : {RxControl("preflight"), RxMigration("preflight")}) {
    auto got = coreReexecutionRequest(pending, *svc().NodeRuns(kRxEngineUser, kRxInstance), c);
    EXPECT_EQ(got ? "" : got.error().text(), "node_reexecution_commit_pending") << c.action;
  }
  EXPECT_TRUE(
      coreReexecutionRequest(pending, *svc().NodeRuns(kRxEngineUser, kRxInstance), RxControl("inspect")));

  // The request itself: the latest attempt of the target (c has attempts 1 and 2).
  auto c = coreReexecutionRequest(Instance(), *svc().NodeRuns(kRxEngineUser, kRxInstance),
                                  RxControl("inspect", "c"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->action, "inspect");
  EXPECT_EQ(c->workflow_instance_id, kRxInstance);
  // c was seeded with attempts 1 and 2, so the request must name the second run and its invocation
  // wfi_rx.c.2. expected_attempt_no is still 1 in the control and is passed on unchanged in the
  // target, not compared with the local attempt.
  EXPECT_EQ(c->node_run_id, ids.at("c#2"));
  EXPECT_EQ(c->invocation_id, std::string(kRxInstance) + ".c.2");
  EXPECT_EQ(c->target, RxControl("inspect", "c").node_reexecution);
  // Both families send the bare action with its prefix removed. The operation field tells them
  // apart: empty for a re-execution, governance_migration for a migration.
  EXPECT_TRUE(c->operation.empty());
  auto m =
      coreReexecutionRequest(Instance(), *svc().NodeRuns(kRxEngineUser, kRxInstance), RxMigration("status"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->action, "status");
  EXPECT_EQ(m->operation, "governance_migration");
}

// The status is derived from the code text alone, as the error is built from nothing else.
// Malformed requests give 400, a preflight or snapshot that no longer fits gives 409, and the
// conditions of the instance listed here give 500.
TEST_F(NodeReexecution, FailureCodesAnswerWithTheirStatus) {
  const std::vector<std::pair<std::string_view, int>> table = {
      {kErrGovernanceMigrationRequestInvalid, 400}, {kErrNodeReexecutionRequestInvalid, 400},
      {kErrNodeReexecutionActionInvalid, 400},      {kErrNodeReexecutionTargetUnavailable, 500},
      {kErrNodeReexecutionRunNotQuiescent, 500},    {kErrNodeReexecutionCommitPending, 500},
      {kErrNodeReexecutionTargetRequired, 400},     {kErrNodeReexecutionPreflightMismatch, 409},
      {kErrNodeReexecutionOuterSnapshotStale, 409}, {kErrNodeReexecutionApprovalExecutionActive, 500},
      {kErrNodeReexecutionIntentInvalid, 400},      {kErrNodeReexecutionProjectionMissing, 500},
  };
  for (const auto& [code, status] : table) {
    EXPECT_EQ(coreWorkflowErrorStatus(base::Error(std::string(code))), status) << code;
  }
}

TEST_F(NodeReexecution, OuterNodesListNodesWithRunsInDefinitionOrder) {
  auto ids = Seed();
  auto outer = coreReexecutionOuterNodes(Instance(), *svc().NodeRuns(kRxEngineUser, kRxInstance), "render");
  // review, c and d lie downstream of render and are invalidated with it, while a and p are
  // reused. c appears once, with its latest attempt 2. The vectors are compared element by
  // element, so the order is part of the check.
  std::vector<nr::OuterReexecutionNode> want = {
      {"a", ids.at("a"), 1, "succeeded", "reuse"},
      {"render", ids.at("render"), 1, "succeeded", "invalidate"},
      {"review", ids.at("review"), 1, "succeeded", "invalidate"},
      {"c", ids.at("c#2"), 2, "succeeded", "invalidate"},
      {"d", ids.at("d"), 1, "succeeded", "invalidate"},
      {"p", ids.at("p"), 1, "succeeded", "reuse"},
  };
  EXPECT_EQ(outer, want);
  // A leaf: only itself is invalidated.
  auto leaf = coreReexecutionOuterNodes(Instance(), *svc().NodeRuns(kRxEngineUser, kRxInstance), "p");
  // p has nothing downstream, so the same instance gives a single invalidate. The decision depends
  // on the chosen node, not on the state of the runs.
  for (const auto& o : leaf) EXPECT_EQ(o.decision, o.node_id == "p" ? "invalidate" : "reuse") << o.node_id;
}

TEST_F(NodeReexecution, PreflightStoresThePreparedIntentWithTheLocalOuterNodes) {
  auto ids = Seed();
  auto a = Control(RxControl("preflight"));
  ASSERT_EQ(a.status, 200) << a.msg();
  EXPECT_EQ(a.code(), 0);
  EXPECT_FALSE(a.body.Contains("msg"));
  const json::Array* outer = a.data().FindArray("outer_nodes");
  ASSERT_NE(outer, nullptr);
  ASSERT_EQ(outer->size(), 6u);  // the local list, not the cloud's
  EXPECT_EQ(*(*outer)[0].AsObject().FindString("node_id"), "a");
  EXPECT_NE(a.data().FindArray("nodes"), nullptr);  // the answer keeps the graph

  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::Decode<nr::ReexecutionRequest>(sent[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->action, "preflight");
  EXPECT_EQ(body->node_run_id, ids.at("render"));
  EXPECT_EQ(body->invocation_id, "inv-render");

  auto intent = RxPrepared(Instance());
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->phase, "prepared");
  // The stored input is the very request the cloud received. A later start is compared with it, so
  // any field dropped on the way to storage would turn a valid start into a mismatch.
  EXPECT_EQ(intent->input, *body);
  EXPECT_EQ(intent->outer_nodes.size(), 6u);
  EXPECT_EQ(intent->receipt.preflight_id, "pf-1");
  // The receipt is stored in compact form without its four lists. The caller still gets them in
  // the answer, and the outer nodes that the commit needs are kept in the intent's own field.
  EXPECT_FALSE(intent->receipt.nodes || intent->receipt.outer_nodes || intent->receipt.blockers ||
               intent->receipt.effects);
  EXPECT_FALSE(intent->approval);
  auto file = FileIntent();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->phase, "prepared");
  // The active entry is written when the intent is saved as active. A preflight has committed
  // nothing, so no entry may exist for the node yet.
  EXPECT_FALSE(Instance().control_context.Contains(kReexecutionActiveKey));

  // A preflight that is not ready stores nothing; the earlier intent stays as it was.
  EchoOnly();
  // The matcher added last is asked first, so this answer takes precedence over the plain echo
  // just registered. The different preflight id makes it visible if the not-ready receipt were
  // stored after all.
  rig_.cloud.OnMatch(testing::ReexecEcho({.ready = false, .preflight_id = "pf-2"}));
  auto b = Control(RxControl("preflight"));
  ASSERT_EQ(b.status, 200) << b.msg();
  EXPECT_FALSE(*b.data().FindBool("ready"));
  EXPECT_EQ(RxPrepared(Instance())->receipt.preflight_id, "pf-1");
}

TEST_F(NodeReexecution, StartCommitsProjectsAndRunsAndARepeatOnlyRunsAgain) {
  auto ids = Seed();
  Preflight();
  auto a = Control(RxControl("start"));
  ASSERT_EQ(a.status, 200) << a.msg();
  EXPECT_FALSE(a.body.Contains("msg"));
  // The start answers with the compact receipt, in which the four lists are encoded as null
  // instead of being left out. A client can therefore rely on the keys being present.
  for (const char* key : {"nodes", "outer_nodes", "blockers", "effects"}) {
    ASSERT_TRUE(a.data().Contains(key)) << key;
    EXPECT_TRUE(a.data().Find(key)->IsNull()) << key;
  }
  EXPECT_FALSE(a.data().Contains("execution_result"));
  EXPECT_EQ(*a.data().FindString("revision_execution_id"), "rx-1");

  auto sent = Sent();
  // One preflight and one start. The projection and the run that follow need no further cloud
  // call.
  ASSERT_EQ(sent.size(), 2u);
  auto start = json::Decode<nr::ReexecutionRequest>(sent[1].body);
  ASSERT_TRUE(start);
  EXPECT_EQ(start->action, "start");
  EXPECT_EQ(start->target.confirmation_ref, "conf-1");

  // The projection: invalidated downstream runs, a waiting run of the target, the rest alone.
  auto latest = Latest();
  EXPECT_EQ(latest.at("a").node_run_id, ids.at("a"));
  EXPECT_EQ(latest.at("p").node_run_id, ids.at("p"));
  // Each invalidated run gets the attempt after the node's latest one: review and d go from 1 to
  // 2, c from 2 to 3. The earlier runs stay in the store as history.
  for (auto [node, attempt] :
       std::vector<std::pair<std::string, int64_t>>{{"review", 2}, {"c", 3}, {"d", 2}}) {
    SCOPED_TRACE(node);
    const rt::NodeRun& run = latest.at(node);
    EXPECT_EQ(run.attempt, attempt);
    EXPECT_EQ(run.status, "invalidated");
    ASSERT_TRUE(run.error);
    EXPECT_EQ(run.error->code, "node_reexecution_dependency_invalidated");
    EXPECT_EQ(run.error->message, "Superseded by explicit node reexecution");
    EXPECT_TRUE(run.finished_at);
  }
  const rt::NodeRun& target = latest.at("render");
  EXPECT_EQ(target.attempt, 2);
  EXPECT_EQ(target.status, "waiting");
  // The new attempt keeps the dispatch id and input of attempt 1. It stands for the same
  // invocation, re-executed, and is not a fresh dispatch.
  EXPECT_EQ(target.dispatch_id, "inv-render");
  EXPECT_EQ(target.harness_task_id, "inv-render");
  EXPECT_EQ(*target.input.FindString("from"), "render#1");
  EXPECT_FALSE(target.error || target.finished_at);

  rt::InstanceRecord inst = Instance();
  EXPECT_EQ(inst.status, "queued");
  // The result of the settled run has to go, as the nodes that produced it are now superseded.
  EXPECT_FALSE(inst.output || inst.error);
  auto intent = RxPrepared(inst);
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->phase, "projected");
  // The intent records which run is the projection, so a reader can find it without searching the
  // runs by node and attempt.
  EXPECT_EQ(intent->projection_node_run_id, target.node_run_id);
  EXPECT_EQ(intent->input, *start);
  // A committed intent is also kept under its node, apart from the prepared slot that a later
  // preflight may overwrite.
  auto active = activeReexecution(inst.control_context, "render");
  ASSERT_TRUE(active);
  EXPECT_EQ(active->phase, "projected");
  EXPECT_EQ(FileIntent()->phase, "projected");

  auto events = Events(kEventNodeReexecutionStarted);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].node_id, "render");
  EXPECT_EQ(events[0].status, "queued");
  EXPECT_EQ(*events[0].payload.FindString("source_node_run_id"), ids.at("render"));
  EXPECT_EQ(*events[0].payload.FindString("projection_node_run_id"), target.node_run_id);
  EXPECT_EQ(*events[0].payload.FindString("revision_id"), "rev-1");
  EXPECT_EQ(*events[0].payload.FindString("revision_execution_id"), "rx-1");
  EXPECT_EQ(*events[0].payload.FindString("preflight_id"), "pf-1");
  EXPECT_EQ(events[0].payload.FindArray("outer_nodes")->size(), 6u);
  // The handler answers before the run has necessarily begun, so the test waits for the runner
  // instead of reading a count.
  ASSERT_TRUE(runner_->WaitRuns(1));

  // The identical start again: the stored receipt, no cloud call, no new runs, a new run.
  const std::size_t runs = RunCount();
  auto again = Control(RxControl("start"));
  ASSERT_EQ(again.status, 200) << again.msg();
  EXPECT_EQ(*again.data().FindString("revision_execution_id"), "rx-1");
  EXPECT_EQ(Sent().size(), 2u);
  EXPECT_EQ(RunCount(), runs);
  EXPECT_EQ(Events(kEventNodeReexecutionStarted).size(), 1u);
  ASSERT_TRUE(runner_->WaitRuns(2));
}

TEST_F(NodeReexecution, AStartThatMatchesNoStoredIntentIsAMismatch) {
  Seed();
  // Having no stored intent gives the same code as having a different one, so a caller sees one
  // answer for both: run the preflight again.
  EXPECT_EQ(Control(RxControl("start")).msg(), "node_reexecution_preflight_mismatch");  // nothing stored
  Preflight();
  struct Case {
    const char* name;
    std::function<void(nr::ReexecutionTarget&)> edit;
  };
  const std::vector<Case> cases = {
      {"empty confirmation", [](auto& t) { t.confirmation_ref.clear(); }},
      {"other preflight", [](auto& t) { t.preflight_id = "pf-other"; }},
      {"other node instance", [](auto& t) { t.node_instance_id = "ni-2"; }},
      {"reuse checkpoint added", [](auto& t) { t.reuse_checkpoint = true; }},
  };
  // Each edit is applied to a fresh start control, so the rows are independent of one another and
  // each is refused for its own difference.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = RxControl("start");
    tc.edit(*c.node_reexecution);
    auto a = Control(c);
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(a.msg(), "node_reexecution_preflight_mismatch");
  }
  EXPECT_EQ(RxPrepared(Instance())->phase, "prepared");
  // The one request is the preflight. Matching happens before the cloud is asked, so a mismatched
  // start has no effect outside and leaves the prepared intent usable.
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(NodeReexecution, ACommitAfterTheGraphMovedIsStaleAndKeepsThePreparedIntent) {
  Seed();
  Preflight();
  // p is not downstream of render and would be reused, yet a new attempt of it still makes the
  // snapshot stale. The intent recorded p at attempt 1, and the commit checks the recorded nodes
  // against the current latest runs.
  ASSERT_TRUE(svc().SaveNodeRun(
      kRxEngineUser, {.instance_id = kRxInstance, .node_id = "p", .attempt = 2, .status = "succeeded"}));
  auto a = Control(RxControl("start"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.msg(), "node_reexecution_outer_snapshot_stale");
  EXPECT_EQ(RxPrepared(Instance())->phase, "prepared");
  EXPECT_EQ(Sent().size(), 1u);

  // The status moved instead.
  EchoOnly();
  // A running instance can still change its nodes, so no new snapshot may be taken of it.
  ASSERT_TRUE(svc().UpdateInstance(kRxEngineUser, kRxInstance, "running", std::nullopt, std::nullopt));
  EXPECT_EQ(Control(RxControl("preflight")).msg(), "node_reexecution_run_not_quiescent");
}

TEST_F(NodeReexecution, AFailedCloudStartStaysCommittingUntilTheIdenticalStartIsRepeated) {
  Seed();
  Preflight();
  // The body is no valid envelope, so the handler cannot tell whether the cloud accepted the
  // start. The intent therefore stays committing instead of being rejected.
  ScriptStart(Answer::Json(503, "not json"));
  auto a = Control(RxControl("start"));
  EXPECT_EQ(a.msg(), "node_reexecution_response_invalid");
  auto intent = RxPrepared(Instance());
  ASSERT_TRUE(intent);
  EXPECT_EQ(intent->phase, "committing");
  EXPECT_EQ(intent->input.action, "start");
  EXPECT_EQ(FileIntent()->phase, "committing");  // written before the cloud was called
  EXPECT_EQ(Instance().status, "succeeded");

  // Pending: no preflight, no background run.
  EXPECT_EQ(Control(RxControl("preflight")).msg(), "node_reexecution_commit_pending");
  ASSERT_TRUE(svc().UpdateInstance(kRxEngineUser, kRxInstance, "succeeded", std::nullopt, std::nullopt));
  // An ordinary run must not start while the commit is undecided, as it would work on nodes the
  // cloud may already have superseded. The request to run is dropped without registering a run, so
  // the count can be read at once.
  host().runWorkflowV1Async(kRxEngineUser, kRxInstance);
  EXPECT_EQ(host().activeRuns(), 0u);
  // A start that differs from the stored one is refused.
  auto other = RxControl("start");
  other.node_reexecution->confirmation_ref = "conf-2";
  EXPECT_EQ(Control(other).msg(), "node_reexecution_preflight_mismatch");

  EchoOnly();
  auto b = Control(RxControl("start"));
  ASSERT_EQ(b.status, 200) << b.msg();
  EXPECT_EQ(RxPrepared(Instance())->phase, "projected");
  EXPECT_EQ(Instance().status, "queued");
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // intent was read before the retry, so this shows that the repeated start sends the stored
  // request again, field for field, and not a newly built one.
  EXPECT_EQ(json::Decode<nr::ReexecutionRequest>(sent[0].body).value(), intent->input);
  ASSERT_TRUE(runner_->WaitRuns(1));
}

TEST_F(NodeReexecution, TheProjectionAdoptsRunsWrittenBeforeAndASecondPassWritesNone) {
  auto ids = Seed();
  Preflight();
  // Builds the accepted phase by hand from the preflight's intent and the request it sent, so the
  // projection can be called directly without a cloud start or a run in between.
  coreReexecutionIntent intent = *RxPrepared(Instance());
  intent.input = json::Decode<nr::ReexecutionRequest>(Sent()[0].body).value();
  intent.input.action = "start";
  intent.phase = std::string(kReexecutionPhaseAccepted);
  ASSERT_TRUE(saveCoreReexecutionIntent(server_, kRxUser, Instance(), intent, true));
  // A pass that stopped after writing c's invalidated run and the target's waiting run.
  const rt::NodeRun waiting = testing::SaveReexecPartProjection(svc(), kRxInstance, "c", 3);
  ASSERT_FALSE(waiting.node_run_id.empty());
  const std::size_t before = RunCount();
  ASSERT_TRUE(projectCoreReexecution(server_, kRxUser, Instance(), intent));
  EXPECT_EQ(intent.phase, "projected");
  EXPECT_EQ(intent.projection_node_run_id, waiting.node_run_id);
  // The pass needs four new runs: review, c, d and the waiting render. c at attempt 3 and render
  // at attempt 2 already exist and are adopted, which leaves two to write.
  EXPECT_EQ(RunCount(), before + 2);  // review and d only
  auto latest = Latest();
  EXPECT_EQ(latest.at("review").attempt, 2);
  EXPECT_EQ(latest.at("d").attempt, 2);

  // Twice in a row: nothing new, the same projection run.
  coreReexecutionIntent again = intent;
  // Setting the phase back and clearing the id imitates a stop after the runs were written but
  // before the intent was saved as projected. The pass has to find the waiting run again from the
  // stored runs.
  again.phase = std::string(kReexecutionPhaseAccepted);
  again.projection_node_run_id.clear();
  ASSERT_TRUE(projectCoreReexecution(server_, kRxUser, Instance(), again));
  EXPECT_EQ(RunCount(), before + 2);
  EXPECT_EQ(again.projection_node_run_id, waiting.node_run_id);

  // A recorded run superseded by something else: stale, nothing written.
  coreReexecutionIntent stale = intent;
  stale.phase = std::string(kReexecutionPhaseAccepted);
  ASSERT_TRUE(svc().SaveNodeRun(
      kRxEngineUser, {.instance_id = kRxInstance, .node_id = "p", .attempt = 2, .status = "succeeded"}));
  // p is last in definition order, so back() is its entry. Like the adopted c, it is one attempt
  // past the recorded one, but its status is succeeded and not invalidated, so it cannot be the
  // projection's own work.
  stale.outer_nodes.back().decision = "invalidate";  // p, recorded at attempt 1
  const std::size_t now = RunCount();
  auto st = projectCoreReexecution(server_, kRxUser, Instance(), stale);
  EXPECT_EQ(st ? "" : st.error().text(), "node_reexecution_outer_snapshot_stale");
  // The stale check comes before any write, so a refused projection leaves no part of itself
  // behind.
  EXPECT_EQ(RunCount(), now);

  // No invalidated target: nothing to project.
  coreReexecutionIntent none = intent;
  none.phase = std::string(kReexecutionPhaseAccepted);
  // With no invalidate entry left there is no target to create a waiting run for, and the pass
  // reports that instead of saving the intent as projected.
  for (auto& o : none.outer_nodes) o.decision = "reuse";
  auto missing = projectCoreReexecution(server_, kRxUser, Instance(), none);
  EXPECT_EQ(missing ? "" : missing.error().text(), "node_reexecution_projection_missing");
  (void)ids;
}

TEST_F(NodeReexecution, ASecondReexecutionAndAMigrationNameTheFirstOnesSource) {
  auto ids = Seed();
  Preflight();
  ASSERT_EQ(Control(RxControl("start")).status, 200);
  const std::string projection = RxPrepared(Instance())->projection_node_run_id;
  // Saving with the same node_run_id updates the projected run in place, here from waiting to
  // succeeded. Together with the status update below, the instance counts as settled again.
  ASSERT_TRUE(svc().SaveNodeRun(kRxEngineUser, {.node_run_id = projection,
                                                .instance_id = kRxInstance,
                                                .node_id = "render",
                                                .attempt = 2,
                                                .status = "succeeded",
                                                .dispatch_id = "inv-render"}));
  ASSERT_TRUE(svc().UpdateInstance(kRxEngineUser, kRxInstance, "succeeded", std::nullopt, std::nullopt));
  EchoOnly();
  ASSERT_EQ(Control(RxControl("inspect")).status, 200);
  ASSERT_EQ(Control(RxMigration("inspect")).status, 200);
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  auto rx = json::Decode<nr::ReexecutionRequest>(sent[0].body).value();
  // The latest render run is the projection at attempt 2, but the request must name the seeded run
  // of attempt 1. The cloud knows the invocation by that source run, while the projection's id is
  // local.
  EXPECT_EQ(rx.node_run_id, ids.at("render"));
  EXPECT_EQ(rx.invocation_id, "inv-render");
  EXPECT_TRUE(rx.source_revision_id.empty());
  auto mig = json::Decode<nr::ReexecutionRequest>(sent[1].body).value();
  EXPECT_EQ(mig.operation, "governance_migration");
  EXPECT_EQ(mig.node_run_id, ids.at("render"));
  // A migration also names the revision and execution of the earlier re-execution, taken from its
  // stored receipt. A plain re-execution leaves the revision empty.
  EXPECT_EQ(mig.source_revision_id, "rev-1");
  EXPECT_EQ(mig.source_revision_execution_id, "rx-1");
}

TEST_F(NodeReexecution, ARejectedIntentRefusesTheRepeatedStart) {
  Seed();
  Preflight();
  coreReexecutionIntent intent = *RxPrepared(Instance());
  intent.input.action = "start";
  intent.input.target.preflight_id = "pf-1";
  intent.input.target.confirmation_ref = "conf-1";
  intent.phase = std::string(kReexecutionPhaseRejected);
  // Saved with active false: a rejected intent takes the prepared slot but makes no active entry
  // for the node.
  ASSERT_TRUE(saveCoreReexecutionIntent(server_, kRxUser, Instance(), intent, false));
  auto a = Control(RxControl("start"));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.msg(), "node_reexecution_intent_invalid");
  // The intent matches the start in full, so it is the phase that refuses it. The cloud is not
  // asked, and the one request is the preflight.
  EXPECT_EQ(Sent().size(), 1u);
  // Not pending: a new preflight replaces it.
  Preflight();
  EXPECT_EQ(RxPrepared(Instance())->phase, "prepared");
}

// A waiting_approval instance: the preflight takes the approval snapshot, the commit
// reserves it (superseding the pending approval), and a pre-commit rejection reopens it.
TEST_F(NodeReexecution, APrecommitRejectionReopensTheApprovalOnce) {
  Seed("waiting_approval", /*approval=*/true);
  // Waiting for approval blocks a migration preflight, while the re-execution preflight on the
  // next line is accepted and takes a snapshot of the approval.
  EXPECT_EQ(Control(RxMigration("preflight")).msg(), "node_reexecution_run_not_quiescent");
  Preflight();
  auto prepared = RxPrepared(Instance());
  ASSERT_TRUE(prepared && prepared->approval);
  EXPECT_EQ(*prepared->approval->FindString("source_node_id"), "render");

  ScriptStart(Answer::Json(409, R"({"code":409,"msg":"node_reexecution_preflight_stale","data":null})"));
  auto a = Control(RxControl("start"));
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.msg(), "node_reexecution_preflight_stale");
  auto rejected = RxPrepared(Instance());
  ASSERT_TRUE(rejected);
  EXPECT_EQ(rejected->phase, "rejected");
  // The flag stays set after the rejection. What allowed the reopening is that it was not yet set
  // when this start began, so no earlier attempt could have reached the cloud.
  EXPECT_TRUE(rejected->commit_may_have_started);
  EXPECT_EQ(FileIntent()->phase, "rejected");
  EXPECT_EQ(Events(rt::kReexecutionReopenedEvent).size(), 1u);
  std::map<std::string, std::string> interactions;
  auto listed = svc().Interactions(kRxEngineUser, kRxInstance);
  for (const auto& in : *listed) interactions[in.interaction_id] = in.status;
  // The size is checked before operator[] is used, because a lookup of a missing id would add an
  // entry. The two are the superseded original and the interaction opened in its place.
  EXPECT_EQ(interactions.size(), 2u);
  EXPECT_EQ(interactions["wfiq_review"], "superseded");
  EXPECT_EQ(Latest().at("review").status, "waiting");
  // Reopening gives review a new waiting run at attempt 2 and does not revive the superseded
  // attempt 1.
  EXPECT_EQ(Latest().at("review").attempt, 2);

  // The repeated start now meets a rejected intent.
  EXPECT_EQ(Control(RxControl("start")).msg(), "node_reexecution_intent_invalid");
}

TEST_F(NodeReexecution, WithTheFlagAlreadySetARejectionNoLongerReopens) {
  Seed("waiting_approval", /*approval=*/true);
  Preflight();
  // The connection is dropped with no answer, so it stays unknown whether the cloud took the
  // start. The flag records this doubt for later attempts.
  ScriptStart(Answer::Drop());
  EXPECT_EQ(Control(RxControl("start")).msg(), "node_reexecution_unavailable");
  auto committing = RxPrepared(Instance());
  ASSERT_TRUE(committing);
  EXPECT_EQ(committing->phase, "committing");
  EXPECT_TRUE(committing->commit_may_have_started);
  EXPECT_TRUE(FileIntent()->commit_may_have_started);  // saved before the start was sent

  EchoOnly();
  // The same refusal as in the previous test. Here an earlier start may already have been
  // committed, so the refusal does not prove that nothing happened, and the approval must not be
  // offered again.
  ScriptStart(Answer::Json(409, R"({"code":409,"msg":"node_reexecution_preflight_stale","data":null})"));
  EXPECT_EQ(Control(RxControl("start")).msg(), "node_reexecution_preflight_stale");
  EXPECT_EQ(RxPrepared(Instance())->phase, "committing");
  EXPECT_TRUE(Events(rt::kReexecutionReopenedEvent).empty());

  // The cloud finally accepts: projected, the approval's node invalidated, queued.
  EchoOnly();
  ASSERT_EQ(Control(RxControl("start")).status, 200);
  EXPECT_EQ(RxPrepared(Instance())->phase, "projected");
  EXPECT_EQ(Instance().status, "queued");
  // review held the pending approval. As a node downstream of render it is invalidated by the
  // projection like the others, so the old approval can no longer move the instance on.
  EXPECT_EQ(Latest().at("review").status, "invalidated");
}

TEST_F(NodeReexecution, TheApprovalCommitRefusesWhileARunIsActive) {
  Seed("waiting_approval", /*approval=*/true);
  Preflight();
  coreReexecutionIntent intent = *RxPrepared(Instance());
  // A run registered for the instance: a blocking runner holds it.
  struct Blocking final : WorkflowInstanceRunner {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, release = false;
    base::Status Run(const base::Context&, const rt::Identity&, std::string_view) override {
      std::unique_lock lock(mu);
      entered = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
      return base::Ok();
    }
  };
  auto blocking = std::make_shared<Blocking>();
  host().SetRunner(blocking);
  host().runWorkflowV1Async(kRxEngineUser, kRxInstance);
  {
    std::unique_lock lock(blocking->mu);
    // The run starts on another thread. Waiting for entered makes sure that it is registered
    // before the save below is tried, and the predicate also covers a notification sent before
    // this wait began.
    ASSERT_TRUE(blocking->cv.wait_for(lock, std::chrono::seconds(30), [&] { return blocking->entered; }));
  }
  auto st = saveCoreReexecutionApproval(server_, kRxUser, Instance(), intent, true);
  EXPECT_EQ(st ? "" : st.error().text(), "node_reexecution_approval_execution_active");
  {
    std::lock_guard lock(blocking->mu);
    // Set only after the refusal has been checked, as the run has to be active for the whole save.
    // Setting it under the lock keeps the runner from missing the change between its test and its
    // wait.
    blocking->release = true;
  }
  blocking->cv.notify_all();
}

TEST_F(NodeReexecution, RestartContinuesACommittingIntentAndRecordsAFailure) {
  Seed();
  Preflight();
  ScriptStart(Answer::Json(500, R"({"code":500,"msg":"cloud_busy","data":null})"));
  EXPECT_EQ(Control(RxControl("start")).msg(), "cloud_busy");

  // Still refused: the continuation records why.
  ASSERT_TRUE(recoverNodeReexecutionIntent(server_, kRxUser, Instance()));
  // The third request is the continuation's start, after the preflight and the refused start.
  ASSERT_TRUE(rig_.cloud.WaitForRequests("POST", kRxRoute, 3));
  // The event is written on the continuation's thread some time after the cloud has answered, so
  // it is polled for, up to 3000 times 10 ms, or about 30 seconds.
  for (int i = 0; i < 3000 && Events(kEventNodeReexecutionReconciliationFailed).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto failed = Events(kEventNodeReexecutionReconciliationFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].status, "failed");
  EXPECT_TRUE(failed[0].node_id.empty());
  EXPECT_EQ(*failed[0].payload.FindString("reason"), "cloud_busy");
  EXPECT_EQ(*failed[0].payload.FindString("preflight_id"), "pf-1");
  // A failed continuation changes no phase, so the same intent can be carried on by the next
  // restart or by a repeated start.
  EXPECT_EQ(RxPrepared(Instance())->phase, "committing");

  // Accepted now: the continuation projects and runs.
  EchoOnly();
  ASSERT_TRUE(recoverNodeReexecutionIntent(server_, kRxUser, Instance()));
  // The run is started after the intent has been saved as projected, so once it is seen the phase
  // below can be read without further waiting.
  ASSERT_TRUE(runner_->WaitRuns(1));
  EXPECT_EQ(RxPrepared(Instance())->phase, "projected");
  EXPECT_EQ(Instance().status, "queued");
  // Neither prepared nor projected intents are continued.
  EXPECT_FALSE(recoverNodeReexecutionIntent(server_, kRxUser, Instance()));
}

}  // namespace
}  // namespace veskcore::adapter
