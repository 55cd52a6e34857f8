// The parent validators of managed execution checkpoints over the server's workflow engine
// (the ordinary check and the re-execution check, as tables), and a checkpointed python3
// skill run through the server's skill runtime that stops once its parent instance is
// cancelled.
#include "veskcore/internal/adapter/workflowhost/managed_checkpoint_parent.h"

#include <signal.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/testkit/fake_cloud.h"
#include "cloudcontracts/executioncheckpoint/checkpoint.h"
#include "cloudcontracts/executioncheckpoint/checkpoint_testing.h"
#include "veskcore/internal/adapter/workflowhost/workflow_reexecution_intent.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_executor_testing.h"
#include "workflow/runtimev1/test_fixture.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
namespace rt = workflow::runtimev1;
namespace ckpt = cloudcontracts::executioncheckpoint;
using testing::ExecutorFixture;
using namespace std::chrono_literals;

// Turns a status into one comparable word, so a table can name the expected result as plain text:
// "ok" for success, otherwise the error's own text.
std::string StatusText(const base::Status& st) { return st ? "ok" : st.error().text(); }

// An instance of the chain definition (application "app.video", nodes s1, s2) in the engine.
void InsertParent(ExecutorFixture& fx, const std::string& id, const std::string& status,
                  const std::vector<rt::NodeRun>& runs, json::Object control = {}) {
  rt::InstanceRecord r =
      rt::testing::PlainInstance(skillruntime::testing::kEnterprise, skillruntime::testing::kUser, id, 2);
  // The status is set on the record before it is inserted, so the instance enters the engine
  // already in the state a row asks for, without passing through any transition.
  r.status = status;
  r.control_context = std::move(control);
  // A failed ASSERT here ends this helper only, because it returns void; the test that called it
  // goes on to its own expectation.
  auto inserted = fx.host().service().InsertInstance(r);
  ASSERT_TRUE(inserted) << inserted.error().text();
  // Each run is taken by value, since the table rows are const and the run still needs the id of
  // the instance it belongs to. RunOf leaves that id unset.
  for (rt::NodeRun run : runs) {
    run.instance_id = id;
    ASSERT_TRUE(fx.host().service().SaveNodeRun(fx.identity(), run));
  }
}

// run_id stays empty in the ordinary check, which finds a run by node and dispatch. The
// re-execution table passes it, because there the run's own id is compared with the intent.
rt::NodeRun RunOf(std::string node, int64_t attempt, std::string status, std::string dispatch,
                  std::string run_id = "") {
  return {.node_run_id = std::move(run_id),
          .node_id = std::move(node),
          .attempt = attempt,
          .status = std::move(status),
          .dispatch_id = std::move(dispatch)};
}

// All rows share one engine. Each row gets an instance id of its own, so the runs saved for one
// row cannot satisfy or spoil the next.
TEST(CheckpointParent, ActiveWhileTheGrantingNodeRuns) {
  ExecutorFixture fx;
  struct Case {
    const char* name;
    std::string status;
    std::vector<rt::NodeRun> runs;
    bool formal;
    std::string application;
    std::string want;
  };
  // Three refusals are kept apart. A wrong application is a mismatch, an instance outside its
  // active states is inactive, and a node run that does not fit is a dispatch mismatch, whether
  // its dispatch or its status is the reason. "waiting" is accepted for a run but not for an
  // instance. With attempts 1 (gov-1) and 2 (gov-9) on s1, attempt 2 hides attempt 1, so gov-1 is
  // refused although its run still says running.
  const Case cases[] = {
      {"running instance, waiting run",
       "running",
       {RunOf("s1", 1, "waiting", "gov-1")},
       false,
       "app.video",
       "ok"},
      {"queued instance, queued run",
       "queued",
       {RunOf("s1", 1, "queued", "gov-1")},
       false,
       "app.video",
       "ok"},
      {"waiting_external instance",
       "waiting_external",
       {RunOf("s1", 1, "waiting_external", "gov-1")},
       false,
       "app.video",
       "ok"},
      {"instance status waiting is not active",
       "waiting",
       {RunOf("s1", 1, "waiting", "gov-1")},
       false,
       "app.video",
       "execution_checkpoint_parent_inactive"},
      {"canceled instance",
       "canceled",
       {RunOf("s1", 1, "running", "gov-1")},
       false,
       "app.video",
       "execution_checkpoint_parent_inactive"},
      {"failed instance without formal recovery",
       "failed",
       {RunOf("s1", 1, "failed", "gov-1")},
       false,
       "app.video",
       "execution_checkpoint_parent_inactive"},
      {"failed instance, formal recovery, failed run",
       "failed",
       {RunOf("s1", 1, "failed", "gov-1")},
       true,
       "app.video",
       "ok"},
      {"formal recovery, succeeded run",
       "failed",
       {RunOf("s1", 1, "succeeded", "gov-1")},
       true,
       "app.video",
       "execution_checkpoint_parent_dispatch_mismatch"},
      {"another dispatch",
       "running",
       {RunOf("s1", 1, "running", "gov-2")},
       false,
       "app.video",
       "execution_checkpoint_parent_dispatch_mismatch"},
      {"only the latest attempt counts",
       "running",
       {RunOf("s1", 1, "running", "gov-1"), RunOf("s1", 2, "running", "gov-9")},
       false,
       "app.video",
       "execution_checkpoint_parent_dispatch_mismatch"},
      {"another application",
       "running",
       {RunOf("s1", 1, "running", "gov-1")},
       false,
       "app.other",
       "execution_checkpoint_parent_mismatch"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter is raised before use, so the first row is wfi_parent_1. The cancelled-context
    // check after the loop relies on that name.
    const std::string id = "wfi_parent_" + std::to_string(++n);
    InsertParent(fx, id, c.status, c.runs);
    // The enterprise and user literals have to equal the fixture constants that InsertParent
    // stores the instance under; otherwise the rows that expect "ok" would fail.
    EXPECT_EQ(StatusText(managedCheckpointParentActive(fx.server(), base::Context::Background(), "ENT-1",
                                                       "user-7", c.application, id, "gov-1", c.formal)),
              c.want);
  }
  // An unknown instance gives the same answer as an instance of another application, not the
  // inactive error.
  EXPECT_EQ(StatusText(managedCheckpointParentActive(fx.server(), base::Context::Background(), "ENT-1",
                                                     "user-7", "app.video", "wfi_unknown", "gov-1", false)),
            "execution_checkpoint_parent_mismatch");
  // wfi_parent_1 is the running instance that passed in the first row, so the cancelled context is
  // the one thing left that can refuse it. The context's own error comes back, not a parent error.
  base::Context done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  EXPECT_EQ(StatusText(managedCheckpointParentActive(fx.server(), done, "ENT-1", "user-7", "app.video",
                                                     "wfi_parent_1", "gov-1", false)),
            "context canceled");
}

// A re-execution grant of node s1 ("node-1", source attempt 1) and its prepared intent.
ckpt::Grant ReexecGrant(const std::string& instance) {
  // The fixture grant already holds the source and re-execution parts that IntentFor dereferences.
  // Only the application and the instance are replaced, to match what InsertParent stores.
  ckpt::Grant g = ckpt::testing::Reexec();
  g.application_id = "app.video";
  g.workflow_instance_id = instance;
  return g;
}

// Builds the intent from the grant itself, so the two agree on all that is copied here and a row's
// change introduces the single difference it is about.
coreReexecutionIntent IntentFor(const ckpt::Grant& g, std::string phase) {
  coreReexecutionIntent intent;
  intent.input.workflow_instance_id = g.workflow_instance_id;
  // Rows that expect the intent's own run give their NodeRun this same id.
  intent.input.node_run_id = "wfn_target";
  intent.input.invocation_id = g.governed_invocation_id;
  // The expected attempt is the one being re-executed, taken from the grant's source. The rows put
  // the new run at attempt 2, one after source attempt 1.
  intent.input.target = {.reuse_checkpoint = true,
                         .workflow_node_id = "s1",
                         .node_instance_id = g.node_instance_id,
                         .expected_attempt_no = g.source->attempt_no,
                         .preflight_id = g.reexecution->preflight_id,
                         .confirmation_ref = g.reexecution->confirmation_ref};
  intent.phase = std::move(phase);
  // The receipt names the graph run and the revision. The revision number is compared too, except
  // when it is 0, as one row below shows.
  intent.receipt.run_id = g.graph_run_id;
  intent.receipt.revision_id = g.reexecution->revision_id;
  intent.receipt.revision_no = g.reexecution->revision_no;
  return intent;
}

// Each row stores an intent in an instance of its own and asks the validator about the grant. A
// passing row and its refused neighbours differ in one condition: phase, run, instance status, or
// a field of the intent or the grant.
TEST(CheckpointReexecutionParent, ActiveOnlyForThePreparedIntentAndItsRun) {
  ExecutorFixture fx;
  struct Case {
    const char* name;
    std::string status;
    std::string phase;
    std::vector<rt::NodeRun> runs;
    // The change receives both sides, so a row can alter either the stored intent or the grant
    // that is presented against it.
    std::function<void(coreReexecutionIntent&, ckpt::Grant&)> change;
    std::string want;
  };
  auto none = [](coreReexecutionIntent&, ckpt::Grant&) {};
  // Every refusal carries this one text, so a failing row does not tell which condition refused.
  // That is why a row should change one thing only.
  const std::string inactive = "execution_checkpoint_reexecution_parent_inactive";
  // The phase decides which run must be the target. For accepted and committing it is wfn_target,
  // the intent's node run; for projected it is the run named by projection_node_run_id, here
  // wfn_proj. The prepared phase is refused even with a matching run. An instance that succeeded
  // or was canceled is refused as well.
  const Case cases[] = {
      {"accepted, the intent's run",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       none,
       "ok"},
      {"committing, the intent's run",
       "queued",
       "committing",
       {RunOf("s1", 2, "queued", "gov-1", "wfn_target")},
       none,
       "ok"},
      {"accepted, a partial projection of an outer node",
       "running",
       "accepted",
       {RunOf("s1", 3, "waiting", "gov-1", "wfn_next")},
       [](auto& i, auto&) {
         // The latest run of s1 is wfn_next at attempt 3, not the intent's wfn_target. It still
         // passes because the intent lists s1 as an outer node with wfn_target at attempt 2, and
         // the later run carries the same dispatch gov-1.
         i.outer_nodes = {{.node_id = "s1", .node_run_id = "wfn_target", .attempt_no = 2}};
       },
       "ok"},
      {"committing takes no partial projection",
       "running",
       "committing",
       {RunOf("s1", 3, "waiting", "gov-1", "wfn_next")},
       [](auto& i, auto&) {
         // The same data as in the accepted row above; the phase alone turns the answer around.
         i.outer_nodes = {{.node_id = "s1", .node_run_id = "wfn_target", .attempt_no = 2}};
       },
       inactive},
      {"accepted, run of another dispatch",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-9", "wfn_target")},
       none,
       inactive},
      {"accepted while waiting for an approval the intent lacks",
       "waiting_approval",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       none,
       inactive},
      {"accepted with the approval",
       "waiting_approval",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       [](auto& i, auto&) {
         // The approval holds an empty node list, so its presence in the intent is enough for an
         // instance in waiting_approval.
         i.approval = json::Object{{"nodes", json::Array{}}};
       },
       "ok"},
      {"projected, the projection's run",
       "running",
       "projected",
       {RunOf("s1", 2, "queued", "gov-1", "wfn_proj")},
       [](auto& i, auto&) { i.projection_node_run_id = "wfn_proj"; },
       "ok"},
      {"projected while the instance succeeded",
       "succeeded",
       "projected",
       {RunOf("s1", 2, "queued", "gov-1", "wfn_proj")},
       [](auto& i, auto&) { i.projection_node_run_id = "wfn_proj"; },
       inactive},
      {"prepared phase",
       "running",
       "prepared",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       none,
       inactive},
      {"no checkpoint reuse",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       [](auto& i, auto&) { i.input.target.reuse_checkpoint = false; },
       inactive},
      {"an operation intent",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       [](auto& i, auto&) { i.input.operation = "governance_migration"; },
       inactive},
      {"another preflight",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       [](auto&, auto& g) { g.reexecution->preflight_id = "pf-2"; },
       inactive},
      {"receipt revision number 0 matches any",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       [](auto& i, auto&) { i.receipt.revision_no = 0; },
       "ok"},
      {"another revision number",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       [](auto& i, auto&) { i.receipt.revision_no = 5; },
       inactive},
      {"instance canceled",
       "canceled",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       none,
       inactive},
      {"a grant without a re-execution part",
       "running",
       "accepted",
       {RunOf("s1", 2, "running", "gov-1", "wfn_target")},
       [](auto&, auto& g) { g.reexecution.reset(); },
       inactive},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "wfi-reexec-" + std::to_string(++n);
    ckpt::Grant grant = ReexecGrant(id);
    // The intent is built before the change runs. The row that resets the grant's re-execution
    // part depends on this order, since IntentFor reads through that part.
    coreReexecutionIntent intent = IntentFor(grant, c.phase);
    c.change(intent, grant);
    // The validator finds the intent in the instance's control context under the prepared key, so
    // it has to be in place when the instance is inserted.
    InsertParent(fx, id, c.status, c.runs,
                 json::Object{{std::string(kReexecutionPreparedKey), json::ToValue(intent).value()}});
    EXPECT_EQ(
        StatusText(managedCheckpointReexecutionParentActive(fx.server(), base::Context::Background(), grant)),
        c.want);
  }
}

// Runs the whole path: the grant is resolved from the fake cloud, the parent check passes, a real
// process starts, the parent is cancelled, and the periodic check has to end the process.
TEST(CheckpointedSkill, StopsOnceItsParentInstanceIsCancelled) {
  base::testkit::FakeCloud cloud;
  ExecutorFixture fx(cloud.url());
  // Skill, application and instance are set to what this test creates. The governed invocation
  // stays as the fixture has it and becomes the dispatch of the parent's run below.
  ckpt::Grant grant = ckpt::testing::FirstAttempt();
  grant.skill_code = "sleeper";
  grant.application_id = "app.video";
  grant.workflow_instance_id = "wfi-ckpt";
  // The answer is registered before the skill runs, because resolving the checkpoint is part of
  // Execute.
  cloud.On("POST", std::string(ckpt::kResolvePath),
           base::testkit::Answer::Json(200, R"({"code":0,"data":)" + json::Encode(grant).value() + "}"));
  InsertParent(fx, "wfi-ckpt", "running", {RunOf("s1", 1, "running", grant.governed_invocation_id)});

  // The skill writes its process id here. That shows the test that the process has started, and
  // which process to look for afterwards.
  const std::filesystem::path pid_file = fx.dir() / "ckpt.pid";
  skill::Dispatch d = fx.skills().Dispatch("sleeper", R"({"pid_file":")" + pid_file.string() + R"("})");
  // Application, invocation and checkpoint reference are copied from the grant so that the
  // dispatch describes the same work the resolved grant does.
  d.application_code = grant.application_id;
  d.invocation_id = grant.target.invocation_id;
  d.execution_checkpoint_ref = grant.reference;
  // Written by the thread and read by the test, with no lock: it must not be touched before the
  // join.
  SkillOutcome out;
  std::thread run([&] { out = fx.server().services().skills->Execute(base::Context::Background(), {}, d); });
  // Started: the parent check at resolution passed (no "parent_authority_unavailable").
  for (auto until = std::chrono::steady_clock::now() + 60s;
       skillruntime::testing::ReadText(pid_file).empty() && std::chrono::steady_clock::now() < until;) {
    // The wait ends after 60 seconds at the latest. An empty file is not reported here but after
    // the join, together with the run's own error.
    std::this_thread::sleep_for(10ms);
  }
  const std::string pid_text = skillruntime::testing::ReadText(pid_file);
  // The control route's cancel: the instance leaves its active states.
  const bool canceled = fx.host()
                            .service()
                            .UpdateInstance(fx.identity(), "wfi-ckpt", "canceled", std::nullopt, std::nullopt)
                            .has_value();
  // Joined before any ASSERT. A failed ASSERT returns from the test, and destroying a thread that
  // is still joinable would terminate the whole process; this is why the pid text and the result
  // of the cancel are held in variables first.
  run.join();
  ASSERT_FALSE(pid_text.empty()) << "the skill never started: " << out.result.error_code
                                 << (out.status ? "" : out.status.error().text());
  ASSERT_TRUE(canceled);
  const pid_t pid = std::stoi(pid_text);
  ASSERT_TRUE(out.status) << out.status.error().text();
  EXPECT_EQ(out.result.status, "canceled");
  // The error code is the parent validator's text, which shows that the run was ended by the
  // parent check and not by some other cancellation.
  EXPECT_EQ(out.result.error_code, "execution_checkpoint_parent_inactive");
  // On Linux the state letter follows the command name in parentheses. An empty text means the
  // process is gone; ") Z" means it has exited and only waits to be reaped. Both count as stopped.
  const std::string stat = skillruntime::testing::ReadText("/proc/" + std::to_string(pid) + "/stat");
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

}  // namespace
}  // namespace veskcore::adapter
