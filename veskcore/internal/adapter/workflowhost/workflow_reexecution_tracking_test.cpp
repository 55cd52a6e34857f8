// Re-execution tracking against the fake cloud over loopback HTTP: which failed runs are
// tracked, the status request as sent, every class of status answer with its event and
// outcome (resumed and queued, or rejected and still failed), an instance changed while
// the cloud was asked, and no answer at all.
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_tracking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_fixture_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/coordinator.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace nr = workflow::noderecovery;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;

const rt::Identity kTrackOwner{"ent", "u1"};
const WorkflowIdentity kTrackWho{"ent", "u1"};
const std::string kTrackRoute(kNodeReexecutionPath);

// A status answer about the re-execution of node (render by default) with the given
// members after the echoed ones.
std::string TrackAnswer(const std::string& extra, const std::string& node = "render") {
  return testing::ReexecutionStatusAnswer(node, extra);
}

// A completed capability result envelope; it passes its contract checks unless its msg is
// made another than its execution status.
std::string TrackResult(const std::string& msg = "completed") {
  std::string result = testing::RemoteNodeRig::Completed("inv-src");
  testing::RecoveryIdentityReplaceAll(result, R"("msg":"completed")", R"("msg":")" + msg + "\"");
  return R"(,"execution_result":)" + result;
}

// A failed bounded video start on desk-1 whose render was re-executed.
class ReexecutionTracking : public ::testing::Test {
 public:  // the case tables edit the fixture
  void SetUp() override {
    host_ = server_.workflowV1();
    ASSERT_NE(host_, nullptr);
    host_->SetRunner(runner_);
  }

  rt::Service& svc() { return host_->service(); }

  // The instance failed; render ran once (wfn_src), then its projection run wfn_proj
  // (attempt 2) failed with the given error; the intent of render names that run. Returns
  // the projection run.
  rt::NodeRun Seed(const std::string& code = "capability_failed",
                   const std::string& message = std::string(kErrNodeReexecutionUnavailable)) {
    auto inserted = svc().InsertInstance(testing::ReexecInstance(id_, "failed"));
    EXPECT_TRUE(inserted) << (inserted ? "" : inserted.error().text());
    EXPECT_TRUE(svc().SaveNodeRun(kTrackOwner, {.node_run_id = "wfn_src",
                                                .instance_id = id_,
                                                .node_id = "render",
                                                .attempt = 1,
                                                .status = "succeeded",
                                                .dispatch_id = "inv-src"}));
    rt::NodeRun failed{.node_run_id = "wfn_proj",
                       .instance_id = id_,
                       .node_id = "render",
                       .attempt = 2,
                       .status = "failed",
                       .dispatch_id = "inv-src",
                       .harness_task_id = "inv-src"};
    failed.started_at = rt::testing::T0();
    failed.finished_at = rt::testing::T0();
    failed.error = rt::ExecutionError{.code = code, .message = message};
    auto saved = svc().SaveNodeRun(kTrackOwner, failed);
    EXPECT_TRUE(saved);
    SetIntents({{"render", Intent("render", "wfn_proj")}});
    return saved ? *saved : failed;
  }
  // The projected intent of node, re-executed from run wfn_src / invocation inv-src.
  coreReexecutionIntent Intent(const std::string& node, const std::string& projection_run) const {
    return testing::ProjectedReexecutionIntent(id_, node, projection_run);
  }
  void SetIntents(const std::vector<std::pair<std::string, coreReexecutionIntent>>& intents) {
    testing::SetActiveReexecutions(svc(), kTrackOwner, id_, intents);
  }
  rt::InstanceRecord Instance() { return *svc().GetInstance(kTrackOwner, id_); }
  std::vector<rt::Event> Events() { return *svc().Events(kTrackOwner, id_, 0, 500); }
  rt::NodeRun Latest(const std::string& node) {
    return rt::LatestNodeRuns(*svc().NodeRuns(kTrackOwner, id_)).at(node);
  }
  // Starts the check and waits for its task to end (its event is appended before the run
  // and the instance are written): an event appears either way.
  void Track() {
    ASSERT_TRUE(recoverReexecutionTracking(server_, kTrackWho, Instance()));
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while ((Events().empty() || server_.tasks().running() != 0) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_FALSE(Events().empty());
    ASSERT_EQ(server_.tasks().running(), 0u);
  }

  testing::RemoteNodeRig rig_;
  Server& server_ = testing::StartReexecRig(rig_);
  WorkflowV1Host* host_ = nullptr;
  std::string id_ = "wfi_track";
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
};

TEST_F(ReexecutionTracking, OnlyAProjectedRunThatFailedAtTheCloudIsTracked) {
  struct Case {
    std::string name;
    std::function<void(ReexecutionTracking&)> edit;
  };
  const std::vector<Case> cases = {
      {"the code names the cloud, the message does not",
       [](ReexecutionTracking& t) { t.Seed(std::string(kErrNodeReexecutionUnavailable), "timeout"); }},
      {"a later attempt superseded the failed run",
       [](ReexecutionTracking& t) {
         t.Seed();
         ASSERT_TRUE(t.svc().SaveNodeRun(
             kTrackOwner, {.instance_id = t.id_, .node_id = "render", .attempt = 3, .status = "failed"}));
       }},
      {"the intent names another projection run",
       [](ReexecutionTracking& t) {
         t.Seed();
         t.SetIntents({{"render", t.Intent("render", "wfn_other")}});
       }},
      {"the intent is not projected yet",
       [](ReexecutionTracking& t) {
         t.Seed();
         coreReexecutionIntent accepted = t.Intent("render", "wfn_proj");
         accepted.phase = std::string(kReexecutionPhaseAccepted);
         t.SetIntents({{"render", accepted}});
       }},
      {"the instance is not failed",
       [](ReexecutionTracking& t) {
         t.Seed();
         ASSERT_TRUE(t.svc().UpdateInstance(kTrackOwner, t.id_, "paused", std::nullopt, std::nullopt));
       }},
      {"the run succeeded",
       [](ReexecutionTracking& t) {
         t.Seed();
         rt::NodeRun run = t.Latest("render");
         run.status = "succeeded";
         run.error.reset();
         ASSERT_TRUE(t.svc().SaveNodeRun(kTrackOwner, run));
       }},
  };
  rig_.cloud.On("POST", kTrackRoute, Answer::Json(200, TrackAnswer(R"(,"status":"running")")));
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    id_ = "wfi_untracked_" + std::to_string(i);
    c.edit(*this);
    EXPECT_FALSE(recoverReexecutionTracking(server_, kTrackWho, Instance()));
  }
  EXPECT_EQ(rig_.cloud.Count("POST", kTrackRoute), 0u);
  // Both recognised messages qualify.
  for (auto message : {kErrNodeReexecutionUnavailable, kErrNodeReexecutionResponseInvalid}) {
    EXPECT_TRUE(
        trackingFailure({.status = "failed", .error = rt::ExecutionError{.message = std::string(message)}}));
  }
  EXPECT_FALSE(trackingFailure({.status = "failed"}));
}

TEST_F(ReexecutionTracking, AStillRunningReexecutionWaitsAgainAndQueuesTheInstance) {
  const rt::NodeRun failed = Seed();
  rig_.cloud.On("POST", kTrackRoute, Answer::Json(200, TrackAnswer(R"(,"status":"running")")));
  Track();
  ASSERT_TRUE(runner_->WaitRuns(1));
  EXPECT_EQ(runner_->runs(), std::vector<std::string>{id_});

  // The status request: the stored start with the action and the revision execution.
  const auto sent = rig_.cloud.Requests("POST", kTrackRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(
      sent[0].body,
      R"({"action":"status","workflow_instance_id":"wfi_track","node_run_id":"wfn_src",)"
      R"("invocation_id":"inv-src","target":{"workflow_node_id":"render","node_instance_id":"ni-render",)"
      R"("expected_attempt_no":1,"preflight_id":"pf-1","confirmation_ref":"conf-1",)"
      R"("revision_execution_id":"rx-1"}})");
  EXPECT_EQ(sent[0].headers.Get("X-Tessi-Desktop-Instance-Code"), testing::kReexecDesktop);

  EXPECT_EQ(Instance().status, "queued");
  const rt::NodeRun run = Latest("render");
  EXPECT_EQ(run.node_run_id, "wfn_proj");
  EXPECT_EQ(run.attempt, 2);
  EXPECT_EQ(run.status, "waiting");
  EXPECT_FALSE(run.finished_at);
  EXPECT_FALSE(run.error);
  EXPECT_EQ(run.dispatch_id, "inv-src");
  EXPECT_EQ(svc().NodeRuns(kTrackOwner, "wfi_track")->size(), 2u);  // replaced, not added

  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kEventNodeReexecutionTrackingResumed);
  EXPECT_EQ(events[0].status, "waiting");
  EXPECT_EQ(events[0].node_id, "render");
  EXPECT_EQ(testing::StringMember(events[0].payload, "revision_id"), "rev-1");
  EXPECT_EQ(testing::StringMember(events[0].payload, "revision_execution_id"), "rx-1");
  EXPECT_EQ(testing::StringMember(events[0].payload, "projection_node_run_id"), "wfn_proj");
  ASSERT_NE(events[0].payload.Find("previous_node_run"), nullptr);
  EXPECT_EQ(*events[0].payload.Find("previous_node_run"), *json::ToValue(failed));
  // The intent itself is not changed.
  EXPECT_EQ(*json::ToValue(*activeReexecution(Instance().control_context, "render")),
            *json::ToValue(Intent("render", "wfn_proj")));

  // Written to the state file: a fresh load sees the queued instance.
  rt::Service reloaded;
  ASSERT_TRUE(reloaded.LoadMemory(server_.workflowV1State()));
  EXPECT_EQ(reloaded.GetInstance(kTrackOwner, id_)->status, "queued");
}

TEST_F(ReexecutionTracking, EachStatusAnswerHasItsOutcome) {
  struct Case {
    std::string name;
    Answer answer;
    std::string reason;  // "" when the tracking resumes
  };
  const std::string invalid(kErrNodeReexecutionResultInvalid), terminal(kErrNodeReexecutionTrackingTerminal);
  const std::vector<Case> cases = {
      {"waiting external", Answer::Json(200, TrackAnswer(R"(,"status":"waiting_external")")), ""},
      {"completed with a valid result",
       Answer::Json(200, TrackAnswer(R"(,"status":"completed","result_ready":true)" + TrackResult())), ""},
      {"waiting for an interaction with a valid result",
       Answer::Json(200,
                    TrackAnswer(R"(,"status":"waiting_interaction","result_ready":true)" + TrackResult())),
       ""},
      {"running with a ready result",
       Answer::Json(200, TrackAnswer(R"(,"status":"running","result_ready":true)" + TrackResult())), invalid},
      {"completed without a result",
       Answer::Json(200, TrackAnswer(R"(,"status":"completed","result_ready":true)")), invalid},
      {"completed, result not ready",
       Answer::Json(200, TrackAnswer(R"(,"status":"completed")" + TrackResult())), invalid},
      {"completed with a result that fails its check",
       Answer::Json(200, TrackAnswer(R"(,"status":"completed","result_ready":true)" + TrackResult("done"))),
       invalid},
      {"completed with an empty result",
       Answer::Json(200, TrackAnswer(R"(,"status":"completed","result_ready":true,"execution_result":{})")),
       invalid},
      {"an answer that is not one JSON value",
       Answer::Json(200, TrackAnswer(R"(,"status":"running")") + "{}"),
       std::string(kErrNodeReexecutionResponseInvalid)},
      {"failed at the cloud", Answer::Json(200, TrackAnswer(R"(,"status":"failed")")), terminal},
      {"no status", Answer::Json(200, TrackAnswer("")), terminal},
      {"another revision execution",
       Answer::Json(200,
                    R"({"code":0,"msg":"ok","data":{"workflow_node_id":"render","node_run_id":"wfn_src",)"
                    R"("invocation_id":"inv-src","run_id":"run-1","nodes":null,"outer_nodes":null,)"
                    R"("blockers":null,"effects":null,"revision_id":"rev-1",)"
                    R"("revision_execution_id":"rx-2","target_attempt_no":2,"status":"running"}})"),
       std::string(kErrNodeReexecutionStatusMismatch)},
      {"another node", Answer::Json(200, TrackAnswer(R"(,"status":"running")", "p")),
       std::string(kErrNodeReexecutionResponseMismatch)},
      {"the cloud is away", Answer::Json(503, "busy"), std::string(kErrNodeReexecutionUnavailable)},
      {"the connection drops", Answer::Drop(), std::string(kErrNodeReexecutionUnavailable)},
      {"refused", Answer::Json(409, R"({"code":409,"msg":"node_reexecution_forbidden","data":{}})"),
       "node_reexecution_forbidden"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    id_ = "wfi_answer_" + std::to_string(i);
    const rt::NodeRun failed = Seed();
    rig_.cloud.On("POST", kTrackRoute, c.answer);
    Track();
    const auto events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].node_id, "render");
    if (c.reason.empty()) {
      EXPECT_EQ(events[0].type, kEventNodeReexecutionTrackingResumed);
      EXPECT_EQ(Instance().status, "queued");
      EXPECT_EQ(Latest("render").status, "waiting");
    } else {
      EXPECT_EQ(events[0].type, kEventNodeReexecutionTrackingRejected);
      EXPECT_EQ(events[0].status, "failed");
      EXPECT_EQ(testing::StringMember(events[0].payload, "reason"), c.reason);
      // Left as it was, so the next restart examines it again.
      EXPECT_EQ(Instance().status, "failed");
      EXPECT_EQ(*json::ToValue(Latest("render")), *json::ToValue(failed));
      EXPECT_TRUE(trackedReexecution(Instance().control_context, Latest("render")));
    }
  }
}

TEST_F(ReexecutionTracking, AnInstanceChangedWhileTheCloudIsAskedIsNotResumed) {
  Seed();
  // The answer is given only after another writer has moved the instance on.
  rig_.cloud.OnMatch([this](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.target != kTrackRoute) return std::nullopt;
    EXPECT_TRUE(svc().SaveNodeRun(
        kTrackOwner, {.instance_id = id_,
                      .node_id = "render",
                      .attempt = 3,
                      .status = "failed",
                      .error = rt::ExecutionError{.message = std::string(kErrNodeReexecutionUnavailable)}}));
    return Answer::Json(200, TrackAnswer(R"(,"status":"running")"));
  });
  Track();
  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, kEventNodeReexecutionTrackingRejected);
  EXPECT_EQ(testing::StringMember(events[0].payload, "reason"), kErrNodeReexecutionTrackingStale);
  EXPECT_EQ(Instance().status, "failed");
  EXPECT_TRUE(runner_->runs().empty());
}

TEST_F(ReexecutionTracking, TwoTrackedFailuresOfOneInstanceGetOneTask) {
  Seed();
  ASSERT_TRUE(svc().SaveNodeRun(
      kTrackOwner,
      {.node_run_id = "wfn_proj2",
       .instance_id = id_,
       .node_id = "p",
       .attempt = 1,
       .status = "failed",
       .error = rt::ExecutionError{.message = std::string(kErrNodeReexecutionResponseInvalid)}}));
  SetIntents({{"render", Intent("render", "wfn_proj")}, {"p", Intent("p", "wfn_proj2")}});
  rig_.cloud.On("POST", kTrackRoute, Answer::Json(200, TrackAnswer(R"(,"status":"failed")")));
  Track();
  ASSERT_TRUE(rig_.cloud.WaitForRequests("POST", kTrackRoute, 1));
  server_.tasks().Stop();  // every task has ended
  EXPECT_EQ(rig_.cloud.Count("POST", kTrackRoute), 1u);
  EXPECT_EQ(Events().size(), 1u);
}

}  // namespace
}  // namespace veskcore::adapter
