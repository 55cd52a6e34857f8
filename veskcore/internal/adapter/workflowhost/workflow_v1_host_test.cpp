// The background runs of the workflow host with a scripted run in place of the
// coordinator: one run per instance with a re-run for a request during it, requests that
// must not start a run, the 2-second re-poll of an instance waiting for an external task,
// cancellation, and the restart recovery over a state file.
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "veskcore/internal/adapter/core/state_paths.h"
#include "veskcore/internal/adapter/workflowhost/workflow_coordinator_runner.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_quality_repair.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/node_executor.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
using namespace std::chrono_literals;

// The fixture's configuration and its inserted instances share this owner, so a request under
// another user id counts as foreign.
const rt::Identity kID{"ent", "u1"};

// Counts runs; each run blocks until released when asked to, then answers `result`.
class ScriptedRunner final : public WorkflowInstanceRunner {
 public:
  // started_ goes up before the run blocks, so WaitStarted(1) returns while the run is still held.
  // The wait gives mu_ up between looks, which lets Release, Answer and a second run in.
  base::Status Run(const base::Context& ctx, const rt::Identity&, std::string_view) override {
    std::unique_lock lock(mu_);
    ++started_;
    cv_.notify_all();
    // The context's end is not signalled on cv_: look again now and then.
    while (!cv_.wait_for(lock, 5ms, [&] { return !hold_ || released_ > 0 || ctx.Done(); })) {
    }
    // A release is a token that one run uses up: two held runs need two Release calls, and a token
    // given before the run arrives is not lost.
    if (released_ > 0) --released_;
    ++finished_;
    cv_.notify_all();
    // An ended context wins over the scripted result, so a cancelled run reports the context's
    // error even when Answer set success.
    if (ctx.Done()) return ctx.Err();
    return result_;
  }
  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    ++released_;
    cv_.notify_all();
  }
  // The result is read as a run ends, not as it starts, so an answer set between two runs applies
  // to the later one.
  void Answer(base::Status st) {
    std::lock_guard lock(mu_);
    result_ = std::move(st);
  }
  // Counts starts since the runner was built, not runs active now. Gives false after 30 seconds of
  // real time, so a missing run fails the test and does not hang it.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return started_ >= n; });
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int released_ = 0, started_ = 0, finished_ = 0;
  base::Status result_ = base::Ok();
};

// Gives a test its own state directory, task runner, fake clock and scripted runner. The host is
// built by the test itself, through Build or directly when it needs another clock or runner.
class HostRuns : public ::testing::Test {
 protected:
  HostRuns() {
    // The process id and the test name keep parallel test processes off each other's state file; a
    // leftover directory is removed first, so the host starts with no instances.
    dir_ = std::filesystem::temp_directory_path() /
           ("workflow-host-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    cfg_.RuntimeDir = dir_.string();
    cfg_.EnterpriseCode = kID.enterprise_code;
    cfg_.UserID = kID.user_id;
  }
  ~HostRuns() override {
    // Stop the tasks before the directory goes and before the members are destroyed: a run still
    // going uses the host and ends with a write to the state file.
    tasks_.Stop();
    std::filesystem::remove_all(dir_);
  }
  void Build() {
    host_ = std::make_unique<WorkflowV1Host>(cfg_, tasks_, clock_);
    host_->SetRunner(runner_);
  }
  void Insert(const std::string& id, const std::string& status, json::Object control = {}) {
    rt::InstanceRecord r = rt::testing::PlainInstance(kID.enterprise_code, kID.user_id, id);
    r.status = status;
    r.control_context = std::move(control);
    // A failed assertion here leaves only Insert; the calling test is marked failed but goes on.
    ASSERT_TRUE(host_->service().InsertInstance(r));
  }
  bool WaitIdle() {
    // The deadline uses the steady clock because clock_ moves only when a test advances it.
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      // Registered runs and running tasks are counted apart, so both must be zero before the host
      // counts as idle.
      if (host_->activeRuns() == 0 && tasks_.running() == 0) return true;
      std::this_thread::yield();
    }
    return false;
  }

  std::filesystem::path dir_;
  Config cfg_;
  base::FakeClock clock_{rt::testing::T0()};
  TaskRunner tasks_;
  // Shared, so the restart test can hand the same runner, with its counts, to a second host.
  std::shared_ptr<ScriptedRunner> runner_ = std::make_shared<ScriptedRunner>();
  // Declared last and so destroyed first: the host keeps references to tasks_ and clock_, which
  // must outlive it.
  std::unique_ptr<WorkflowV1Host> host_;
};

TEST_F(HostRuns, ARequestDuringARunMarksExactlyOneRerun) {
  Build();
  Insert("wfi_a", "queued");
  runner_->Hold();
  host_->runWorkflowV1Async(kID, "wfi_a");
  ASSERT_TRUE(runner_->WaitStarted(1));
  host_->runWorkflowV1Async(kID, " wfi_a ");  // the same run key however the id is written
  host_->runWorkflowV1Async(kID, "wfi_a");
  EXPECT_EQ(host_->activeRuns(), 1u);
  // One token ends the first run only; the re-run then blocks on hold_ until the second Release.
  runner_->Release();
  ASSERT_TRUE(runner_->WaitStarted(2));
  runner_->Release();
  ASSERT_TRUE(WaitIdle());
  // Three requests give two runs: the first starts one, and the two made during it fold into a
  // single re-run.
  EXPECT_EQ(runner_->started(), 2);
  // Every run ends with a state-file write.
  EXPECT_TRUE(std::filesystem::exists(workflowV1StatePath(cfg_)));
}

TEST_F(HostRuns, RequestsThatMustNotStartARun) {
  Build();
  // The instance with this context is queued, a status that would otherwise run, so the committing
  // phase alone must hold it back.
  const json::Object committing =
      json::Read(
          R"({"node_reexecution_prepared":{"input":{"target":{"workflow_node_id":"s1"}},"phase":"committing"}})")
          ->AsObject();
  Insert("wfi_paused", "paused");
  Insert("wfi_done", "succeeded");
  Insert("wfi_failed", "failed");
  Insert("wfi_canceled", "canceled");
  Insert("wfi_commit", "queued", committing);
  for (const char* id :
       {"wfi_paused", "wfi_done", "wfi_failed", "wfi_canceled", "wfi_commit", "wfi_unknown"}) {
    host_->runWorkflowV1Async(kID, id);
  }
  host_->runWorkflowV1Async({"ent", "someone-else"}, "wfi_paused");
  // Nothing is waited for here, so the refusals must take effect before runWorkflowV1Async
  // returns.
  EXPECT_EQ(host_->activeRuns(), 0u);
  EXPECT_EQ(tasks_.running(), 0u);
  EXPECT_EQ(runner_->started(), 0);
}

TEST_F(HostRuns, AWaitForAnExternalTaskIsPolledAgainTwoSecondsLater) {
  Build();
  Insert("wfi_ext", "waiting_external");
  runner_->Answer(base::Fail(rt::ErrWaitingForExternalTask()));
  host_->runWorkflowV1Async(kID, "wfi_ext");
  ASSERT_TRUE(runner_->WaitStarted(1));
  // Wait for the sleeper before moving the clock: an Advance made before the re-poll sleeps would
  // not count towards its 2 seconds.
  ASSERT_TRUE(clock_.WaitForSleepers(1));  // the re-poll waits on the clock
  EXPECT_EQ(runner_->started(), 1);
  // Set before the clock moves, or the second run would report waiting again and ask for another
  // poll.
  runner_->Answer(base::Ok());
  clock_.Advance(2s);
  ASSERT_TRUE(runner_->WaitStarted(2));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(runner_->started(), 2);
}

TEST_F(HostRuns, CancellingARunEndsItWithoutARerun) {
  Build();
  Insert("wfi_c", "running");
  runner_->Hold();
  host_->runWorkflowV1Async(kID, "wfi_c");
  ASSERT_TRUE(runner_->WaitStarted(1));
  EXPECT_FALSE(host_->cancelWorkflowV1Run("ent", "wfi_other"));
  // No Release is given in this test, so the held run can end only through its cancelled context.
  // The call before it shows that another instance id finds nothing to cancel.
  EXPECT_TRUE(host_->cancelWorkflowV1Run("ent", "wfi_c"));
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(runner_->started(), 1);
}

TEST_F(HostRuns, RestartRunsQueuedRunningAndWaitingExternalOnly) {
  Build();
  for (const char* s : {"queued", "running", "waiting_external", "failed", "paused", "waiting_user"}) {
    Insert(std::string("wfi_") + s, s);
  }
  // The second host knows only what is in the state file, so the write must come before the first
  // host goes.
  ASSERT_TRUE(host_->persistWorkflowV1());
  // The task runner stops before the host is destroyed, since its tasks work on the host. The
  // restarted host then needs a runner of its own.
  tasks_.Stop();
  host_.reset();

  // A new host loads the state file.
  TaskRunner tasks;
  WorkflowV1Host restarted(cfg_, tasks, clock_);
  restarted.SetRunner(runner_);
  ASSERT_EQ(restarted.service().InstanceCount(), 6u);
  restarted.recoverWorkflowV1(WorkflowIdentity{kID.enterprise_code, kID.user_id});
  ASSERT_TRUE(runner_->WaitStarted(3));
  // WaitStarted(3) proves at least three runs; the equality after the stop shows that the failed,
  // paused and waiting_user instances added none.
  tasks.Stop();
  EXPECT_EQ(runner_->started(), 3);
  // The failed instance went through the automatic repair: not a v3 video instance, no event.
  EXPECT_TRUE(restarted.service().Events(kID, "wfi_failed", 0, 500)->empty());
  EXPECT_EQ(restarted.service().GetInstance(kID, "wfi_paused")->status, "paused");
}

TEST_F(HostRuns, NoRecoveryWithoutABoundIdentity) {
  Build();
  Insert("wfi_q", "queued");
  host_->recoverWorkflowV1(std::nullopt);
  EXPECT_EQ(tasks_.running(), 0u);
  EXPECT_EQ(runner_->started(), 0);
}

TEST(AutomaticQualityRepair, NothingForAnInstanceWithoutAV3Context) {
  base::FakeClock clock{rt::testing::T0()};
  rt::Service svc(clock);
  rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_f");
  r.status = "failed";
  ASSERT_TRUE(svc.InsertInstance(r));
  auto applied = tryAutomaticQualityRepair(svc, clock, kID, "wfi_f");
  ASSERT_TRUE(applied);
  // A successful result holding false means no repair was applied; an unknown instance is an error
  // instead, as the last check shows.
  EXPECT_FALSE(*applied);
  EXPECT_TRUE(svc.Events(kID, "wfi_f", 0, 500)->empty());
  EXPECT_EQ(tryAutomaticQualityRepair(svc, clock, kID, "wfi_none").error().text(), "workflow_not_found");
}

}  // namespace
}  // namespace veskcore::adapter

namespace veskcore::adapter {
namespace {

TEST_F(HostRuns, TheCoordinatorFailsASkillNodeOnTheStandInExecutor) {
  // Built by hand, not with Build, to run the real coordinator on the real clock; the fake one
  // would stand still here.
  host_ = std::make_unique<WorkflowV1Host>(cfg_, tasks_, base::RealClock());
  host_->SetRunner(NewWorkflowCoordinatorRunner(*host_));
  Insert("wfi_real", "queued");
  host_->runWorkflowV1Async(kID, "wfi_real");
  ASSERT_TRUE(WaitIdle());
  auto inst = host_->service().GetInstance(kID, "wfi_real");
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->status, "failed");
  auto latest = rt::LatestNodeRuns(*host_->service().NodeRuns(kID, "wfi_real"));
  ASSERT_TRUE(latest.contains("s1"));
  ASSERT_TRUE(latest.at("s1").error.has_value());
  // The executor's error must reach the node run of s1 unchanged, and s2 must have no node run
  // once s1 has failed.
  EXPECT_EQ(latest.at("s1").error->message, kErrNodeExecutorRequired);
  EXPECT_FALSE(latest.contains("s2"));
}

}  // namespace
}  // namespace veskcore::adapter
