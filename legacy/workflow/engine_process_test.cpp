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
    testing::InstallSkills(dir_.path(), {"echo", "trivial"});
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
    out_ = std::fopen(dir_.File("stdout.txt").c_str(), "w");
    o.stdout_fd = ::fileno(out_);
    o.stderr_fd = ::fileno(out_);
    auto p = base::Process::Start(o);
    ASSERT_TRUE(p.has_value());
    runtime_.emplace(std::move(*p));
    ASSERT_TRUE(WaitForLog("socketclient.log", "listening on"));
  }
  void TearDown() override {
    if (runtime_) {
      runtime_->SignalGroup(SIGTERM);
      (void)runtime_->Wait(base::Context::WithTimeout(base::Context::Background(), 30s));
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  std::string Log(const char* name) { return testing::ReadWholeFile(dir_.path() / "log" / name); }
  bool WaitForLog(const char* name, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + 60s;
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

}  // namespace
}  // namespace legacy::workflow
