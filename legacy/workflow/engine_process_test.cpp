// The real runtime (VeskCoreLegacyXMBS --stay) with its shell channel, skill gate and
// python3 skills, driven by the python3 shell client: a workflow_run comes back as the
// engine's frames in order, and a shell that connects again is shown what still waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/workflow/engine_test_support.h"

namespace legacy::workflow {
namespace {

using namespace std::chrono_literals;

class WorkflowRuntimeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallSkills(dir_.path(), {"echo", "trivial", "gate", "save_scene"});
    StartRuntime();
  }
  void StartRuntime() {
    // Each start rewrites its logs: the last run's are kept beside them.
    std::error_code ec;
    std::filesystem::rename(dir_.path() / "log", dir_.path() / ("log." + std::to_string(++starts_)), ec);
    port_ = base::testkit::FreePort();
    ASSERT_NE(port_, 0);
    base::ProcessOptions o;
    o.program = std::string(TESSIVA_BIN_DIR) + "/VeskCoreLegacyXMBS";
    o.args = {"--stay"};
    auto env = base::EnvironmentWithout(base::CurrentEnvironment(),
                                        {"TESSI_DESKTOP_ENTERPRISE_CODE", "TESSI_DESKTOP_INSTANCE_CODE",
                                         "TESSI_DESKTOP_USER_ID", "TESSI_DESKTOP_SYNC_OWNER"});
    env = base::EnvironmentWith(env, "TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:" + std::to_string(port_));
    o.env = base::EnvironmentWith(env, "TESSI_DESKTOP_PYTHON", "python3");
    o.dir = dir_.path().string();
    out_ = std::fopen(dir_.File("stdout.txt").c_str(), "a");
    o.stdout_fd = ::fileno(out_);
    o.stderr_fd = ::fileno(out_);
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p.has_value());
    runtime_.emplace(std::move(*p));
    ASSERT_TRUE(WaitForLog("socketclient.log", "listening on"))
        << testing::ReadWholeFile(dir_.File("stdout.txt")) << Log("veskcore_legacy_xmbs_main.log");
  }
  void TearDown() override { StopRuntime(SIGTERM); }
  void StopRuntime(int signal) {
    if (runtime_) {
      runtime_->SignalGroup(signal);
      (void)runtime_->Wait(base::Context::WithTimeout(base::Context::Background(), 30s));
      runtime_.reset();
    }
    if (out_ != nullptr) std::fclose(out_);
    out_ = nullptr;
  }
  std::string Log(const char* name) { return testing::ReadWholeFile(dir_.path() / "log" / name); }
  bool WaitForLog(const char* name, const std::string& text, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (Log(name).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  base::ProcessResult RunClient(const std::string& script) {
    const std::string path = dir_.File("script.json");
    std::ofstream(path) << script;
    base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/shell/testdata/shell_client.py", "127.0.0.1",
              std::to_string(port_), path};
    auto r = base::RunProcess(o, base::Context::WithTimeout(base::Context::Background(), 240s));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }

  base::testkit::TempDir dir_{"workflow_runtime"};
  uint16_t port_ = 0;
  int starts_ = 0;
  std::FILE* out_ = nullptr;
  std::optional<base::Process> runtime_;
};

// Each expectation consumes frames up to the one it names, so the script passes only
// when the frames come in this order. The bare status frame has no cmd, so its first
// member is socket_cid.
TEST_F(WorkflowRuntimeProcess, AWorkflowRunComesBackAsTheEngineFramesInOrder) {
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"e2e-1"},
      "agentic_workflow":{"workflow_id":"wf-e2e","tasks":[
        {"step_id":"a","skill_name":"echo","execution_node":"localhost","parameters":{"city":"Oslo"}}]}},
     "expect_type":81,"expect":"\"cmd\":\"workflow_sync\""},
    {"expect_type":81,"expect":"\"cmd\":\"workflow_snapshot\""},
    {"expect_type":82,"expect":"\"event\":\"task_queued\",\"payload\":\"a\""},
    {"expect_type":82,"expect":"{\"socket_cid\":"},
    {"expect_type":82,"expect":"\"event\":\"task_running\""},
    {"expect_type":82,"expect":"\"event\":\"task_success\"","timeout":120},
    {"expect_type":82,"expect":"\"status\":\"success\",\"trace_id\":\"e2e-1\""}
  ]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_NE(r.stdout_data.find("\"city\":\"Oslo\""), std::string::npos) << r.stdout_data;
  const std::string main_log = Log("veskcore_legacy_xmbs_main.log");
  EXPECT_EQ(main_log.find("workflow engine module (378) not built"), std::string::npos) << main_log;
  const std::string engine = Log("workflowengine.log");
  EXPECT_NE(engine.find("[Workflow] start id=378 name=000000WorkflowClient"), std::string::npos) << engine;
  EXPECT_NE(engine.find("[Workflow] accepted workflow=wf-e2e trace=e2e-1 tasks=1"), std::string::npos);
}

// The shell connects again (a new connection) while a step waits for the user: its
// first bound command re-synchronises it and it receives the snapshot and the pending
// confirmation.
TEST_F(WorkflowRuntimeProcess, AReconnectedShellIsShownTheSnapshotAndThePendingConfirmation) {
  const base::ProcessResult first = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"e2e-2"},
      "agentic_workflow":{"workflow_id":"wf-ask","tasks":[
        {"step_id":"a","skill_name":"trivial","execution_node":"localhost"},
        {"step_id":"ask","skill_name":"trivial","execution_node":"localhost","depends_on":["a"],
         "auth_requirement":{"requires_user_confirmation":true},"parameters":{"pw":"${a.output}"}}]}},
     "expect_type":83,"expect":"\"cmd\":\"workflow_confirm\"","timeout":120}
  ]})");
  ASSERT_EQ(first.exit_code, 0) << first.stdout_data << first.stderr_data;
  const base::ProcessResult again = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"active_jobs"},"expect_type":81,"expect":"\"cmd\":\"workflow_snapshot\""},
    {"expect_type":83,"expect":"\"step_id\":\"ask\""}
  ]})");
  EXPECT_EQ(again.exit_code, 0) << again.stdout_data << again.stderr_data;
  EXPECT_NE(again.stdout_data.find("\"status\":\"waiting_confirmation\""), std::string::npos)
      << again.stdout_data;
  EXPECT_NE(again.stdout_data.find("\"pw\":\"${a.output}\""), std::string::npos) << again.stdout_data;
  EXPECT_TRUE(WaitForLog("workflowengine.log", "[Workflow] replay runtimes to shell"));
}

// The value of a member in the last received frame that has it, from the client's output.
std::string LastMemberText(const std::string& output, const std::string& member) {
  const std::string key = "\"" + member + "\":\"";
  const size_t at = output.rfind(key);
  if (at == std::string::npos) return {};
  const size_t begin = at + key.size();
  return output.substr(begin, output.find('"', begin) - begin);
}

// SIGKILL in the middle of a run, with a python3 skill held on a file the test owns
// and a step waiting for the user: after the start, the held step is failed by the
// restart and its dependent cancelled, the confirmation waits under a new id which a
// re-synchronising shell receives, and only that id grants it.
TEST_F(WorkflowRuntimeProcess, AKilledRuntimeResumesItsWorkflowAtTheNextStart) {
  const std::string release = dir_.File("release"), pid_file = dir_.File("held.pid");
  const base::ProcessResult first = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"kill-1"},
      "agentic_workflow":{"workflow_id":"wf-kill","tasks":[
        {"step_id":"a","skill_name":"trivial","execution_node":"localhost"},
        {"step_id":"ask","skill_name":"echo","execution_node":"localhost","depends_on":["a"],
         "auth_requirement":{"requires_user_confirmation":true},"parameters":{"n":1}},
        {"step_id":"held","skill_name":"gate","execution_node":"localhost","depends_on":["a"],
         "parameters":{"release":")" + release +
                                              R"(","pid_file":")" + pid_file + R"("}},
        {"step_id":"after","skill_name":"echo","execution_node":"localhost","depends_on":["held"]}]}},
     "expect_type":83,"expect":"\"cmd\":\"workflow_confirm\"","timeout":120}
  ]})");
  ASSERT_EQ(first.exit_code, 0) << first.stdout_data << first.stderr_data;
  const std::string old_confirm = LastMemberText(first.stdout_data, "confirm_id");
  ASSERT_EQ(old_confirm.size(), 32u) << first.stdout_data;
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (!std::filesystem::exists(pid_file) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(pid_file));
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "data" / "workflow_runtime" / "kill-1.json"));

  StopRuntime(SIGKILL);
  std::ofstream(release) << "go";  // the orphaned skill may leave now
  StartRuntime();
  ASSERT_TRUE(
      WaitForLog("workflowengine.log", "[Workflow] restored runtime session=kill-1 workflow=wf-kill"));
  const base::ProcessResult again = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"active_jobs"},"expect_type":81,"expect":"\"cmd\":\"workflow_snapshot\""},
    {"expect_type":83,"expect":"\"step_id\":\"ask\""}
  ]})");
  ASSERT_EQ(again.exit_code, 0) << again.stdout_data << again.stderr_data;
  EXPECT_NE(again.stdout_data.find("core_restarted_during_execution"), std::string::npos)
      << again.stdout_data;
  const std::string confirm = LastMemberText(again.stdout_data, "confirm_id");
  ASSERT_EQ(confirm.size(), 32u) << again.stdout_data;
  EXPECT_NE(confirm, old_confirm);

  // The old process's id grants nothing; the current one does, and the run ends failed.
  const base::ProcessResult stale = RunClient(R"({"steps":[
    {"type":84,"body":{"wf_id":"kill-1","step_id":"ask","action":"approve","confirm_id":")" +
                                              old_confirm + R"("}}]})");
  EXPECT_EQ(stale.exit_code, 0) << stale.stdout_data;
  EXPECT_TRUE(WaitForLog("workflowengine.log", "[Workflow] authorize refused step=ask reason=confirm_id"));
  const base::ProcessResult approve = RunClient(R"({"steps":[
    {"type":84,"body":{"wf_id":"kill-1","step_id":"ask","action":"approve","confirm_id":")" +
                                                confirm + R"("},
     "expect_type":82,"expect":"\"event\":\"task_authorized\""},
    {"expect_type":82,"expect":"\"event\":\"task_success\"","timeout":120},
    {"expect_type":82,"expect":"\"status\":\"failed\",\"trace_id\":\"kill-1\"","timeout":60}
  ]})");
  EXPECT_EQ(approve.exit_code, 0) << approve.stdout_data << approve.stderr_data;
  const auto gone = std::chrono::steady_clock::now() + 60s;
  while (std::filesystem::exists(dir_.path() / "data" / "workflow_runtime" / "kill-1.json") &&
         std::chrono::steady_clock::now() < gone)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "workflow_runtime" / "kill-1.json"));
}

// A UI action re-runs a finished step with the user's values through the action's own
// skill; a reject from the shell fails the waiting step and ends the run.
TEST_F(WorkflowRuntimeProcess, AUiActionRerunsAStepAndARejectEndsTheRun) {
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"ui-1"},
      "agentic_workflow":{"workflow_id":"wf-ui","tasks":[
        {"step_id":"form","skill_name":"echo","execution_node":"localhost","parameters":{"name":"hall"}},
        {"step_id":"ask","skill_name":"trivial","execution_node":"localhost","depends_on":["form"],
         "auth_requirement":{"requires_user_confirmation":true}}]}},
     "expect_type":83,"expect":"\"cmd\":\"workflow_confirm\"","timeout":120},
    {"type":84,"body":{"wf_id":"ui-1","step_id":"form","action":"save_scene",
      "injected_parameters":{"scene_name":"Evening"}},
     "expect_type":82,"expect":"\"event\":\"task_ui_action_received\""},
    {"expect_type":82,"expect":"\"scene_name\":\"Evening\"","timeout":120},
    {"type":84,"body":{"wf_id":"ui-1","step_id":"ask","action":"reject"},
     "expect_type":82,"expect":"\"event\":\"task_failed\""},
    {"expect_type":82,"expect":"\"status\":\"failed\",\"trace_id\":\"ui-1\"","timeout":60}
  ]})");
  EXPECT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  EXPECT_NE(r.stdout_data.find("\"name\":\"hall\""), std::string::npos) << r.stdout_data;
  EXPECT_NE(r.stdout_data.find("scene saved"), std::string::npos) << r.stdout_data;
}

// Files that name the working directory as their workspace, or a session "..": both
// runs end at the start and the sentinel beside them stays.
class WorkflowRuntimeHostileFiles : public WorkflowRuntimeProcess {
 protected:
  void SetUp() override {
    const auto dir = dir_.path() / "data" / "workflow_runtime";
    std::filesystem::create_directories(dir);
    std::ofstream(dir_.path() / "sentinel") << "keep";
    std::ofstream(dir / "dot.json") << R"({"session_id":"dot","workspace_dir":"."})"
                                    << "\n";
    std::ofstream(dir / "up.json") << R"({"session_id":"..","workspace_dir":"/"})"
                                   << "\n";
    WorkflowRuntimeProcess::SetUp();
  }
};

TEST_F(WorkflowRuntimeHostileFiles, BothRunsEndAndNothingOutsideTheirWorkspaceIsRemoved) {
  ASSERT_TRUE(WaitForLog("workflowengine.log", "[Workflow] cleanup workspace=./workspace/_.. ec=0"));
  ASSERT_TRUE(WaitForLog("workflowengine.log", "[Workflow] cleanup workspace=./workspace/dot ec=0"));
  EXPECT_EQ(testing::ReadWholeFile(dir_.path() / "sentinel"), "keep");
  EXPECT_TRUE(std::filesystem::is_directory(dir_.path() / "skills"));
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "log" / "workflowengine.log"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "data" / "workflow_runtime" / "dot.json"));
}

// A job file placed in ./data/cron_jobs, saved as fired in the minute the runtime starts:
// the guard holds the first seconds, the job does not fire again in its saved minute,
// fires in the next one, and its run's end is written back onto the file.
class WorkflowRuntimeCron : public WorkflowRuntimeProcess {
 protected:
  void SetUp() override {
    saved_minute_ = EpochNowMs() / 60000;
    const auto dir = dir_.path() / "data" / "cron_jobs";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "every.json")
        << R"({"job_id":"every","is_active":true,"last_trigger_epoch_minute":")" << saved_minute_
        << R"(","definition_root":{"workflow_trigger":{"trigger_type":"cron","trigger_rule":"* * * * *"},
          "agentic_workflow":{"workflow_id":"every","tasks":[
            {"step_id":"a","skill_name":"trivial","execution_node":"localhost"}]}}})"
        << "\n";
    WorkflowRuntimeProcess::SetUp();
  }
  int64_t saved_minute_ = 0;
};

TEST_F(WorkflowRuntimeCron, AJobFiresInTheFirstMinuteAfterTheGuardThatItHasNotFiredIn) {
  EXPECT_TRUE(WaitForLog("workflowengine.log", "[WorkflowCron] restored job=every active=1 rule=* * * * *"));
  EXPECT_TRUE(WaitForLog("workflowengine.log", "[WorkflowCron] startup guard active"));
  ASSERT_TRUE(WaitForLog("workflowengine.log", "[WorkflowCron] matched job=every", 150s));
  EXPECT_EQ(Log("workflowengine.log")
                .find("matched job=every rule=* * * * * minute=" + std::to_string(saved_minute_)),
            std::string::npos);
  const std::string log = Log("workflowengine.log");
  EXPECT_LT(log.find("[WorkflowCron] startup guard released"), log.find("[WorkflowCron] matched job=every"));
  ASSERT_TRUE(WaitForLog("workflowengine.log", "[WorkflowCron] update runtime state job=every", 120s));
  const auto until = std::chrono::steady_clock::now() + 120s;
  Json::Value job;
  while (std::chrono::steady_clock::now() < until) {
    job = testing::ParseText(testing::ReadWholeFile(dir_.path() / "data" / "cron_jobs" / "every.json"));
    if (job["last_run_status"].asString() == "success") break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(job["last_run_status"].asString(), "success") << job.toStyledString();
  EXPECT_NE(job["last_run_finished_ms"].asString(), "0");
  EXPECT_GT(std::stoll(job["last_trigger_epoch_minute"].asString()), saved_minute_);
}

// The shell's schedule_upsert of a "skill_pipeline" job whose source stream a python3
// producer appends to for a minute: over three firings every message reaches the skill
// once, each batch one group, its messages in the order written.
TEST_F(WorkflowRuntimeProcess, AScheduledPipelineHandsOnEveryAppendedMessageOnce) {
  const auto stream =
      dir_.path() / "data" / "skill_runtime" / "outputs" / "producer" / "p1" / "messages.jsonl";
  std::filesystem::create_directories(stream.parent_path());
  std::ofstream(stream).close();
  const int count = 600;
  base::ProcessOptions o;
  o.program = "/usr/bin/python3";
  o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/workflow/testdata/append_lines.py", stream.string(),
            std::to_string(count), "3", "60"};
  auto producer = base::Process::Start(o);
  ASSERT_TRUE(producer.has_value());
  const std::string success = R"({"expect_type":82,"expect":"\"event\":\"task_success\"","timeout":150})";
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"schedule_upsert","payload":{"job_id":"feed","task_name":"Feed",
      "task_type":"skill_pipeline","cron":"* * * * *","target":{"skill_code":"echo"},
      "source":{"skill_code":"producer","job_id":"p1","output_name":"messages"}}},
     "expect_type":82,"expect":"\"event\":\"cron_job_saved\""},)" +
                                          success + "," + success + "," + success + "]}");
  (void)producer->Wait(base::Context::WithTimeout(base::Context::Background(), 120s));
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << r.stderr_data;
  ASSERT_TRUE(std::filesystem::exists(stream.string() + ".done")) << "the producer did not finish";
  std::set<int> seen;
  int duplicates = 0, disorder = 0, mixed = 0;
  std::istringstream lines(r.stdout_data);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("RECV 82 ", 0) != 0) continue;
    const Json::Value f = testing::ParseText(line.substr(8));
    if (f["event"].asString() != "task_success") continue;
    for (const Json::Value& b : f["payload"]["output"]["data"]["batches"]) {
      int last = -1;
      for (const Json::Value& m : b["messages"]) {
        const int seq = m["seq"].asInt();
        duplicates += seen.insert(seq).second ? 0 : 1;
        disorder += seq < last ? 1 : 0;
        mixed += m["group"] != b["group"] ? 1 : 0;
        last = seq;
      }
    }
  }
  EXPECT_EQ(static_cast<int>(seen.size()), count);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(disorder, 0);
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace legacy::workflow
