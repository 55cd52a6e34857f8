// Node re-execution across a process stop, with the real tessiadapter binary and a fake
// cloud: a state file left at each phase (reached through the control handler of an
// in-process server, or written as a stopped projection leaves it) and what the restarted
// process makes of it: a process SIGKILLed while the cloud holds the start answer sends
// the same start again; "accepted" and a part-written projection project once and run; "projected"
// runs the instance; "prepared" and "rejected" stay as they are; an approval whose flag
// is set is not reopened by a pre-commit rejection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json/record.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution_testing.h"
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
using namespace std::chrono_literals;

const WorkflowIdentity kRxpUser{"ent", "u1"};
const rt::Identity kRxpEngineUser{"ent", "u1"};
const std::string kRxpRoute(kNodeReexecutionPath);
constexpr const char* kRxpInstance = "wfi_rxp";
// A plain queued instance whose run fails at once: once it is failed the restart scan of
// every instance has been made.
constexpr const char* kRxpSentinel = "wfi_sentinel";

coreWorkflowControlRequest RxpControl(const std::string& action) {
  coreWorkflowControlRequest c;
  c.instance_id = kRxpInstance;
  c.action = std::string(kReexecutionActionPrefix) + action;
  c.node_reexecution = nr::ReexecutionTarget{
      .workflow_node_id = "render", .node_instance_id = "ni-1", .expected_attempt_no = 1};
  if (action == "start") {
    c.node_reexecution->preflight_id = "pf-1";
    c.node_reexecution->confirmation_ref = "conf-1";
  }
  return c;
}

std::optional<coreReexecutionIntent> RxpIntent(const rt::InstanceRecord& inst) {
  const json::Value* v = inst.control_context.Find(kReexecutionPreparedKey);
  return v ? decodeReexecutionIntent(*v) : std::nullopt;
}

bool RxpStartRequest(const LoggedRequest& rq) {
  return rq.path == kRxpRoute && rq.body.find(R"("action":"start")") != std::string::npos;
}

class NodeReexecutionRestart : public ::testing::Test {
 protected:
  NodeReexecutionRestart() {
    state_ = workflowV1StatePath(rig_.cfg);
    Server& s = testing::StartReexecRig(rig_);
    s.workflowV1()->SetRunner(std::make_shared<testing::RecordingInstanceRunner>());
    rig_.cloud.OnMatch(testing::ReexecEcho());
  }

  Server& server() { return *rig_.server; }
  rt::Service& svc() { return server().workflowV1()->service(); }
  rt::InstanceRecord Instance() { return *svc().GetInstance(kRxpEngineUser, kRxpInstance); }

  testing::ReexecRunIDs Seed(const std::string& status = "succeeded", bool approval = false) {
    auto ids = testing::SeedReexecInstance(svc(), kRxpInstance, status, approval);
    rt::InstanceRecord sentinel = rt::testing::PlainInstance("ent", "u1", kRxpSentinel, 1);
    EXPECT_TRUE(svc().InsertInstance(sentinel));
    return ids;
  }
  int Control(const coreWorkflowControlRequest& c) {
    base::http::Request rq;
    base::http::Response rs;
    handleCoreNodeReexecution(server(), kRxpUser, rq, rs, Instance(), c);
    return rs.status;
  }
  // The prepared intent as the start turns it (accepted: with the cloud's receipt).
  coreReexecutionIntent StartIntent(std::string_view phase) {
    coreReexecutionIntent intent = *RxpIntent(Instance());
    intent.input.action = "start";
    intent.input.target.preflight_id = "pf-1";
    intent.input.target.confirmation_ref = "conf-1";
    intent.phase = std::string(phase);
    auto receipt = json::Decode<json::Object>(testing::ReexecEchoAnswer(*json::Encode(intent.input)));
    auto data = json::Decode<nr::ReexecutionResult>(*json::Encode(*receipt->FindObject("data")));
    intent.receipt = nr::CompactReexecutionReceipt(*data);
    return intent;
  }
  // Seeded and preflighted, then the intent saved as a start leaves it in phase.
  void SeedStartIntent(std::string_view phase, bool commit_may_have_started) {
    Seed();
    ASSERT_EQ(Control(RxpControl("preflight")), 200);
    ASSERT_TRUE(saveCoreReexecutionIntent(server(), kRxpUser, Instance(), StartIntent(phase),
                                          commit_may_have_started));
  }
  // After a restart has scanned every instance the intent is still in phase, no run was
  // added and the cloud was not asked.
  void ExpectRestartLeavesIntent(std::string_view phase) {
    const std::size_t runs = svc().NodeRuns(kRxpEngineUser, kRxpInstance)->size();
    rig_.cloud.Reset();
    auto p = Restart();
    ASSERT_NE(p, nullptr);
    auto file = WaitForState([](rt::Service& f) { return SentinelDone(f); });
    ASSERT_NE(file, nullptr) << p->Log();
    EXPECT_EQ(FileIntent(*file)->phase, phase);
    EXPECT_EQ(file->GetInstance(kRxpEngineUser, kRxpInstance)->status, "succeeded");
    EXPECT_EQ(file->NodeRuns(kRxpEngineUser, kRxpInstance)->size(), runs);
    EXPECT_EQ(rig_.cloud.Count("POST", kRxpRoute), 0u);
  }
  // Ends the in-process server (its state is in the file) and starts the binary on the
  // same runtime directory and cloud.
  std::unique_ptr<testing::AdapterProcess> Restart() {
    if (rig_.server) {
      EXPECT_TRUE(server().workflowV1()->persistWorkflowV1());
      rig_.server->Stop();
      rig_.server.reset();
    }
    auto p = testing::AdapterProcess::Start({{"TESSI_DESKTOP_RUNTIME_DIR", rig_.cfg.RuntimeDir},
                                             {"TESSI_DESKTOP_ENTERPRISE_CODE", "ent"},
                                             {"TESSI_DESKTOP_USER_ID", "u1"},
                                             {"TESSI_DESKTOP_INSTANCE_CODE", testing::kReexecDesktop},
                                             {"TESSI_DESKTOP_INSTANCE_TOKEN", "inst-tok"},
                                             {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", rig_.cloud.url()},
                                             {"TESSI_SHELL_RUNTIME_URL", rig_.shell.url()}});
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? std::move(*p) : nullptr;
  }
  // The state file once check holds for it; null after two minutes.
  std::unique_ptr<rt::Service> WaitForState(const std::function<bool(rt::Service&)>& check) {
    auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      auto file = std::make_unique<rt::Service>();
      if (file->LoadMemory(state_) && check(*file)) return file;
      std::this_thread::sleep_for(20ms);
    }
    return nullptr;
  }
  // Restarts on a cloud that is asked nothing and waits until the instance has been
  // projected and run and the scan is over; null after two minutes.
  std::unique_ptr<rt::Service> RestartUntilProjectedAndRun() {
    rig_.cloud.Reset();
    auto p = Restart();
    if (p == nullptr) return nullptr;
    auto file = WaitForState([](rt::Service& f) { return ProjectedAndRun(f) && SentinelDone(f); });
    EXPECT_NE(file, nullptr) << p->Log();
    EXPECT_EQ(rig_.cloud.Count("POST", kRxpRoute), 0u);
    return file;
  }
  static std::optional<coreReexecutionIntent> FileIntent(rt::Service& file) {
    auto inst = file.GetInstance(kRxpEngineUser, kRxpInstance);
    return inst ? RxpIntent(*inst) : std::nullopt;
  }
  static bool SentinelDone(rt::Service& file) {
    auto inst = file.GetInstance(kRxpEngineUser, kRxpSentinel);
    return inst && inst->status == "failed";
  }
  static bool Projected(rt::Service& file) {
    auto intent = FileIntent(file);
    return intent && intent->phase == kReexecutionPhaseProjected;
  }
  // Projected and taken up by a run of the instance (a projection leaves it queued).
  static bool ProjectedAndRun(rt::Service& file) {
    auto inst = file.GetInstance(kRxpEngineUser, kRxpInstance);
    return Projected(file) && inst && inst->status != rt::kStatusQueued;
  }
  // Every projected attempt written exactly once, the waiting run that of the intent.
  static void ExpectProjectedOnce(rt::Service& file, const std::string& projection) {
    std::map<std::pair<std::string, int64_t>, int> seen;
    auto runs = file.NodeRuns(kRxpEngineUser, kRxpInstance);
    for (const auto& run : *runs) ++seen[{run.node_id, run.attempt}];
    for (auto [node, attempt] :
         std::vector<std::pair<std::string, int64_t>>{{"render", 2}, {"review", 2}, {"c", 3}, {"d", 2}}) {
      EXPECT_EQ((seen[{node, attempt}]), 1) << node << "#" << attempt;
    }
    EXPECT_FALSE(seen.contains({"p", 2}));
    EXPECT_FALSE(seen.contains({"a", 2}));
    bool found = false;
    for (const auto& run : *runs) {
      if (run.node_run_id == projection) found = run.node_id == "render" && run.attempt == 2;
    }
    EXPECT_TRUE(found) << projection;
    std::size_t started = 0;
    auto events = file.Events(kRxpEngineUser, kRxpInstance, 0, 500);
    for (const auto& ev : *events) {
      started += ev.type == kEventNodeReexecutionStarted;
    }
    EXPECT_EQ(started, 1u);
  }

  testing::RemoteNodeRig rig_;
  std::string state_;
};

TEST_F(NodeReexecutionRestart, KilledWhileTheCloudHeldTheStartItSendsTheSameStartAgain) {
  Seed();
  ASSERT_EQ(Control(RxpControl("preflight")), 200);
  rig_.cloud.OnMatch([](const LoggedRequest& rq) -> std::optional<Answer> {
    if (RxpStartRequest(rq)) return Answer::Json(503, "down");
    return std::nullopt;
  });
  ASSERT_NE(Control(RxpControl("start")), 200);
  ASSERT_EQ(RxpIntent(Instance())->phase, "committing");

  // The first process sends the start; the cloud holds it; SIGKILL.
  rig_.cloud.Reset();
  rig_.cloud.OnMatch([](const LoggedRequest& rq) -> std::optional<Answer> {
    if (RxpStartRequest(rq)) return Answer::Hang();
    return std::nullopt;
  });
  auto first = Restart();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(rig_.cloud.WaitForRequests("POST", kRxpRoute, 1, 120s)) << first->Log();
  first.reset();  // SIGKILL
  auto held = WaitForState([](rt::Service& f) { return FileIntent(f).has_value(); });
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(FileIntent(*held)->phase, "committing");
  const std::string first_body = rig_.cloud.Requests("POST", kRxpRoute)[0].body;

  rig_.cloud.Reset();
  rig_.cloud.OnMatch(testing::ReexecEcho());
  auto second = Restart();
  ASSERT_NE(second, nullptr);
  auto file = WaitForState([](rt::Service& f) { return ProjectedAndRun(f); });
  ASSERT_NE(file, nullptr) << second->Log();
  auto sent = rig_.cloud.Requests("POST", kRxpRoute);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, first_body);
  ExpectProjectedOnce(*file, FileIntent(*file)->projection_node_run_id);
}

TEST_F(NodeReexecutionRestart, AnAcceptedIntentIsProjectedWithoutAskingTheCloudAgain) {
  SeedStartIntent(kReexecutionPhaseAccepted, true);
  auto file = RestartUntilProjectedAndRun();
  ASSERT_NE(file, nullptr);
  ExpectProjectedOnce(*file, FileIntent(*file)->projection_node_run_id);
}

TEST_F(NodeReexecutionRestart, APartWrittenProjectionAdoptsItsRunsAndWritesTheRest) {
  SeedStartIntent(kReexecutionPhaseAccepted, true);
  // What a pass that stopped after two runs leaves in the file.
  const rt::NodeRun waiting = testing::SaveReexecPartProjection(svc(), kRxpInstance, "review", 2);
  ASSERT_FALSE(waiting.node_run_id.empty());
  rig_.cloud.Reset();
  auto p = Restart();
  ASSERT_NE(p, nullptr);
  auto file = WaitForState([](rt::Service& f) { return Projected(f); });
  ASSERT_NE(file, nullptr) << p->Log();
  EXPECT_EQ(FileIntent(*file)->projection_node_run_id, waiting.node_run_id);
  ExpectProjectedOnce(*file, waiting.node_run_id);
  EXPECT_EQ(rig_.cloud.Count("POST", kRxpRoute), 0u);
}

TEST_F(NodeReexecutionRestart, AProjectedIntentLeavesTheInstanceToOrdinaryRecovery) {
  Seed();
  ASSERT_EQ(Control(RxpControl("preflight")), 200);
  ASSERT_EQ(Control(RxpControl("start")), 200);
  const std::string projection = RxpIntent(Instance())->projection_node_run_id;
  ASSERT_EQ(Instance().status, "queued");
  auto file = RestartUntilProjectedAndRun();
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(FileIntent(*file)->phase, "projected");
  ExpectProjectedOnce(*file, projection);
}

TEST_F(NodeReexecutionRestart, APreparedIntentStaysAsItIs) {
  Seed();
  ASSERT_EQ(Control(RxpControl("preflight")), 200);
  ExpectRestartLeavesIntent(kReexecutionPhasePrepared);
}

TEST_F(NodeReexecutionRestart, ARejectedIntentStaysAsItIs) {
  SeedStartIntent(kReexecutionPhaseRejected, false);
  ExpectRestartLeavesIntent(kReexecutionPhaseRejected);
}

TEST_F(NodeReexecutionRestart, AfterTheFlagWasSavedARejectionAtRestartDoesNotReopen) {
  Seed("waiting_approval", /*approval=*/true);
  ASSERT_EQ(Control(RxpControl("preflight")), 200);
  rig_.cloud.OnMatch([](const LoggedRequest& rq) -> std::optional<Answer> {
    if (RxpStartRequest(rq)) return Answer::Drop();
    return std::nullopt;
  });
  ASSERT_NE(Control(RxpControl("start")), 200);
  ASSERT_TRUE(RxpIntent(Instance())->commit_may_have_started);

  rig_.cloud.Reset();
  rig_.cloud.OnMatch([](const LoggedRequest& rq) -> std::optional<Answer> {
    if (RxpStartRequest(rq)) {
      return Answer::Json(409, R"({"code":409,"msg":"node_reexecution_preflight_stale","data":null})");
    }
    return std::nullopt;
  });
  auto p = Restart();
  ASSERT_NE(p, nullptr);
  auto file = WaitForState([](rt::Service& f) {
    auto events = f.Events(kRxpEngineUser, kRxpInstance, 0, 500);
    for (const auto& ev : *events) {
      if (ev.type == kEventNodeReexecutionReconciliationFailed) return true;
    }
    return false;
  });
  ASSERT_NE(file, nullptr) << p->Log();
  EXPECT_EQ(FileIntent(*file)->phase, "committing");
  auto events = file->Events(kRxpEngineUser, kRxpInstance, 0, 500);
  for (const auto& ev : *events) {
    EXPECT_NE(ev.type, rt::kReexecutionReopenedEvent);
    if (ev.type == kEventNodeReexecutionReconciliationFailed) {
      EXPECT_EQ(*ev.payload.FindString("reason"), "node_reexecution_preflight_stale");
    }
  }
  EXPECT_EQ(file->GetInstance(kRxpEngineUser, kRxpInstance)->status, "waiting_approval");
}

}  // namespace
}  // namespace veskcore::adapter
