// Restart recovery over a state file with more instances than one listing page holds, in
// every state: runs asked for exactly the queued, running and waiting-external ones,
// failed video instances repaired (or the failed repair recorded), a tracked re-execution
// taken over by its tracking and given no other handling, pending applied-change
// projections sent again, and everything else left alone; the server talks to the fake
// cloud over loopback and runs are recorded in place of the coordinator.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/core/cloud_rig_testing.h"
#include "veskcore/internal/adapter/workflowhost/bounded_capability_transport_identity.h"
#include "veskcore/internal/adapter/workflowhost/workflow_host_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_node_reexecution_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_quality_repair_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_recovery_fixture_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_exchange.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_tracking.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_change_projection.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using base::testkit::Answer;

const rt::Identity kRestartOwner{"ent", "u1"};
constexpr int kRestartPlain = 264;  // more than one page of 200

// A failed video instance whose gate failed with one repairable issue; without the gate
// run's dispatch receipt no plan can be compiled and the repair fails.
void SeedFailedVideoInstance(rt::Service& svc, const std::string& id, base::Timestamp started,
                             const std::string& gate_dispatch) {
  testing::InsertQualityRepairInstance(svc, testing::QualityRepairFailedInstance(kRestartOwner, id, started));
  testing::SaveQualityRepairGateRun(svc, kRestartOwner, id, 1, gate_dispatch,
                                    {testing::QualityRepairIssue()});
}

// A projected re-execution of `node` whose projection run failed at the cloud.
void SeedTrackedFailure(rt::Service& svc, const std::string& id, const std::string& node) {
  rt::NodeRun failed{.node_run_id = id + "_proj",
                     .instance_id = id,
                     .node_id = node,
                     .attempt = 2,
                     .status = "failed",
                     .dispatch_id = "inv-src"};
  failed.error =
      rt::ExecutionError{.code = "capability_failed", .message = std::string(kErrNodeReexecutionUnavailable)};
  ASSERT_TRUE(svc.SaveNodeRun(kRestartOwner, failed));
  testing::SetActiveReexecutions(svc, kRestartOwner, id,
                                 {{node, testing::ProjectedReexecutionIntent(id, node, failed.node_run_id)}});
}

std::vector<std::string> RestartEventTypes(const rt::Service& svc, const std::string& id) {
  std::vector<std::string> out;
  auto events = svc.Events(kRestartOwner, id, 0, 500);
  if (!events) return {"events_unreadable"};
  for (const auto& ev : *events) out.push_back(ev.type);
  return out;
}

class RestartRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = server_.workflowV1();
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(WaitTasksIdle());  // the start-up recovery over the empty store is over
    host_->SetRunner(runner_);
  }
  bool WaitTasksIdle() {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < until) {
      if (server_.tasks().running() == 0 && host_->activeRuns() == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // The state file written now and read back in place of memory: what a restart finds.
  void Restart() {
    ASSERT_TRUE(host_->persistWorkflowV1());
    ASSERT_TRUE(host_->service().LoadMemory(server_.workflowV1State()));
    host_->recoverWorkflowV1(WorkflowIdentity{kRestartOwner.enterprise_code, kRestartOwner.user_id});
  }
  rt::Service& svc() { return host_->service(); }

  testing::RemoteNodeRig rig_;
  Server& server_ = testing::StartReexecRig(rig_);
  WorkflowV1Host* host_ = nullptr;
  std::shared_ptr<testing::RecordingInstanceRunner> runner_ =
      std::make_shared<testing::RecordingInstanceRunner>();
};

TEST_F(RestartRecovery, EveryInstanceOfTheIdentityIsRecoveredAsItsStateAsks) {
  const std::vector<std::string> statuses = {"queued",
                                             "running",
                                             "waiting_external",
                                             "failed",
                                             "paused",
                                             "waiting_user",
                                             "waiting_confirmation",
                                             "waiting_approval",
                                             "succeeded",
                                             "canceled",
                                             "timed_out"};
  std::map<std::string, std::string> plain;  // id → status
  std::set<std::string> want_runs;
  // The special cases are the oldest: past the first page of the listing.
  const base::Timestamp t0 = rt::testing::T0();
  SeedFailedVideoInstance(svc(), "wfi_repair", t0, "d.1");
  SeedFailedVideoInstance(svc(), "wfi_repair_fails", t0, "");
  // Repairable, but tracked first; without a bounded start its tracking has no transport
  // identity and is refused before the cloud is asked.
  SeedFailedVideoInstance(svc(), "wfi_tracked", t0, "d.1");
  SeedTrackedFailure(svc(), "wfi_tracked", "gen");
  // Bounded starts whose tracked re-execution the cloud still runs, or has failed.
  for (const char* id : {"wfi_resumes", "wfi_refused"}) {
    ASSERT_TRUE(svc().InsertInstance(testing::ReexecInstance(id, "failed")));
    SeedTrackedFailure(svc(), id, "render");
  }
  {
    rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_projection");
    r.status = "succeeded";
    ASSERT_TRUE(svc().InsertInstance(r));
    testing::AppendAppliedChangeEvent(svc(), kRestartOwner, "wfi_projection", "chg-pending",
                                      json::Value(int64_t{3}));
  }
  for (int i = 0; i < kRestartPlain; ++i) {
    char id[24];
    std::snprintf(id, sizeof id, "wfi_plain_%03d", i);
    rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", id);
    r.status = statuses[static_cast<size_t>(i) % statuses.size()];
    r.started_at = t0.Add(std::chrono::seconds(1 + i));
    ASSERT_TRUE(svc().InsertInstance(r));
    plain[id] = r.status;
    if (r.status == "queued" || r.status == "running" || r.status == "waiting_external") want_runs.insert(id);
  }
  // Another user's instance is not this restart's.
  ASSERT_TRUE(svc().InsertInstance(rt::testing::PlainInstance("ent", "u2", "wfi_other")));
  want_runs.insert("wfi_repair");
  want_runs.insert("wfi_resumes");

  const std::string reexec(kNodeReexecutionPath);
  rig_.cloud.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (rq.path != kNodeReexecutionPath) return std::nullopt;
    const bool resumes = rq.body.find("\"wfi_resumes\"") != std::string::npos;
    return Answer::Json(200, testing::ReexecutionStatusAnswer(
                                 "render", resumes ? R"(,"status":"running")" : R"(,"status":"failed")"));
  });
  rig_.cloud.On("POST", std::string(kCoreChangeAppliedPath), Answer::Json(200, "{}"));

  Restart();
  ASSERT_TRUE(runner_->WaitRuns(want_runs.size()));
  ASSERT_TRUE(rig_.cloud.WaitForRequests("POST", std::string(kCoreChangeAppliedPath), 1));
  ASSERT_TRUE(WaitTasksIdle());

  // Each run asked for once, of exactly the instances that needed one.
  std::vector<std::string> runs = runner_->runs();
  std::sort(runs.begin(), runs.end());
  EXPECT_EQ(runs, std::vector<std::string>(want_runs.begin(), want_runs.end()));

  for (const auto& [id, status] : plain) {
    SCOPED_TRACE(id);
    EXPECT_EQ(svc().GetInstance(kRestartOwner, id)->status, status);
    EXPECT_TRUE(RestartEventTypes(svc(), id).empty());
  }
  EXPECT_EQ(svc().GetInstance({"ent", "u2"}, "wfi_other")->status, "queued");

  // Repaired and queued.
  EXPECT_EQ(svc().GetInstance(kRestartOwner, "wfi_repair")->status, "queued");
  EXPECT_EQ(RestartEventTypes(svc(), "wfi_repair"),
            (std::vector<std::string>{"quality.repair_issue_selected", "quality.repair_applied"}));
  // The failed repair recorded; the instance stays failed.
  EXPECT_EQ(svc().GetInstance(kRestartOwner, "wfi_repair_fails")->status, "failed");
  auto fails = *svc().Events(kRestartOwner, "wfi_repair_fails", 0, 500);
  ASSERT_FALSE(fails.empty());
  EXPECT_EQ(fails.back().type, kEventQualityRepairRecoveryFailed);
  EXPECT_EQ(fails.back().status, "failed");
  EXPECT_EQ(testing::StringMember(fails.back().payload, "reason"),
            "video_quality_repair_source_dispatch_receipt_required");
  // Tracked and refused, before the cloud was asked (a start without a transport identity)
  // or by the cloud: no repair in the same restart.
  for (auto [id, reason] : {std::pair{"wfi_tracked", kErrCurrentIdentityMismatch},
                            std::pair{"wfi_refused", kErrNodeReexecutionTrackingTerminal}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(svc().GetInstance(kRestartOwner, id)->status, "failed");
    auto events = *svc().Events(kRestartOwner, id, 0, 500);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, kEventNodeReexecutionTrackingRejected);
    EXPECT_EQ(testing::StringMember(events[0].payload, "reason"), reason);
  }
  // Tracked and still running at the cloud: queued again.
  EXPECT_EQ(svc().GetInstance(kRestartOwner, "wfi_resumes")->status, "queued");
  EXPECT_EQ(RestartEventTypes(svc(), "wfi_resumes"),
            std::vector<std::string>{std::string(kEventNodeReexecutionTrackingResumed)});
  EXPECT_EQ(rig_.cloud.Count("POST", reexec), 2u);
  // The pending projection went out once and is recorded.
  EXPECT_EQ(rig_.cloud.Count("POST", std::string(kCoreChangeAppliedPath)), 1u);
  EXPECT_EQ(RestartEventTypes(svc(), "wfi_projection"),
            (std::vector<std::string>{std::string(kEventChangeRequestApplied),
                                      std::string(kEventChangeRequestProjected)}));

  // The repairs reached the state file.
  rt::Service reloaded;
  ASSERT_TRUE(reloaded.LoadMemory(server_.workflowV1State()));
  EXPECT_EQ(reloaded.GetInstance(kRestartOwner, "wfi_repair")->status, "queued");
  EXPECT_EQ(RestartEventTypes(reloaded, "wfi_repair_fails").back(), kEventQualityRepairRecoveryFailed);
}

}  // namespace
}  // namespace veskcore::adapter
