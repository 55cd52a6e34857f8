// The real runtime (VeskCoreLegacyXMBS --stay) with its shell channel, skill gate and
// python3 skills, driven by the python3 shell client: a workflow_run comes back as the
// engine's frames in order, and a shell that connects again is shown what still waits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/startup/runtime_environment_testing.h"
#include "legacy/workflow/engine_test_support.h"

namespace legacy::workflow {
namespace {

using namespace std::chrono_literals;

class WorkflowRuntimeProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::InstallSkills(dir_.path(), {"echo", "trivial", "gate", "save_scene", "strict", "env_dump",
                                         "proxy_fetch", "token_echo"});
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
    o.env = Environment();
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
  std::vector<std::string> Environment() const {
    auto env = startup::testing::RuntimeEnvironment("127.0.0.1:" + std::to_string(port_));
    env = base::EnvironmentWith(env, "TESSI_DESKTOP_PYTHON", "python3");
    for (const auto& [name, value] : extra_env_) env = base::EnvironmentWith(env, name, value);
    return env;
  }
  void TearDown() override {
    for (auto& c : clients_)
      if (c.process) (void)c.process->Wait(base::Context::WithTimeout(base::Context::Background(), 30s));
    for (auto& c : clients_) std::fclose(c.out);
    StopRuntime(SIGTERM);
  }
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
  base::ProcessOptions ClientOptions(const std::string& script, const std::string& name) {
    const std::string path = dir_.File(name + ".json");
    std::ofstream(path, std::ios::trunc) << script;
    base::ProcessOptions o;
    o.program = "/usr/bin/python3";
    o.args = {std::string(TESSIVA_SOURCE_DIR) + "/legacy/shell/testdata/shell_client.py", "127.0.0.1",
              std::to_string(port_), path};
    return o;
  }
  base::ProcessResult RunClient(const std::string& script) {
    auto r = base::RunProcess(ClientOptions(script, "script"),
                              base::Context::WithTimeout(base::Context::Background(), 240s));
    EXPECT_TRUE(r.has_value());
    return r.has_value() ? *r : base::ProcessResult{};
  }
  // A shell that stays connected beside the test; its output goes to <name>.out.
  struct Client {
    std::optional<base::Process> process;
    std::string output;
    std::FILE* out = nullptr;
  };
  Client& StartClient(const std::string& script, const std::string& name) {
    Client& c = clients_.emplace_back();
    c.output = dir_.File(name + ".out");
    c.out = std::fopen(c.output.c_str(), "w");
    base::ProcessOptions o = ClientOptions(script, name);
    o.stdout_fd = ::fileno(c.out);
    o.stderr_fd = ::fileno(c.out);
    auto p = base::Process::Start(o);
    EXPECT_TRUE(p.has_value());
    if (p.has_value()) c.process.emplace(std::move(*p));
    return c;
  }
  int FinishClient(Client& c) {
    if (!c.process) return -1;
    auto r = c.process->Wait(base::Context::WithTimeout(base::Context::Background(), 240s));
    c.process.reset();
    return r.has_value() ? r->exit_code : -1;
  }
  // How often text occurs in a file.
  static int Occurrences(const std::string& file_text, const std::string& text) {
    int n = 0;
    for (size_t at = file_text.find(text); at != std::string::npos; at = file_text.find(text, at + 1)) ++n;
    return n;
  }
  bool WaitForCount(const std::function<std::string()>& read, const std::string& text, int count) {
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
      if (Occurrences(read(), text) >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Until the shell channel has seen count connections end since this start.
  bool WaitForDisconnects(int count) {
    return WaitForCount([this] { return Log("socketclient.log"); }, "disconnected (", count);
  }

  base::testkit::TempDir dir_{"workflow_runtime"};
  std::vector<std::pair<std::string, std::string>> extra_env_;
  std::deque<Client> clients_;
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
  // Each shell binds first, once the one before it has gone, so the confirmation is its.
  const std::string bind =
      R"({"type":128,"body":{"cmd":"active_jobs"},"expect_type":83,"expect":"\"confirm_id\":\""},)";
  ASSERT_TRUE(WaitForDisconnects(1));
  const base::ProcessResult stale = RunClient(R"({"steps":[)" + bind + R"(
    {"type":84,"body":{"wf_id":"kill-1","step_id":"ask","action":"approve","confirm_id":")" +
                                              old_confirm + R"("}}]})");
  EXPECT_EQ(stale.exit_code, 0) << stale.stdout_data;
  EXPECT_TRUE(WaitForLog("workflowengine.log", "[Workflow] authorize refused step=ask reason=confirm_id"));
  ASSERT_TRUE(WaitForDisconnects(2));
  const base::ProcessResult approve = RunClient(R"({"steps":[)" + bind + R"(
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

// A step that is not a pipeline reaches its skill and the cloud with its parameters
// unchanged: a python3 skill whose run() takes exactly x runs, and the cloud step's
// post to the fake cloud's task route carries exactly the parameters it was given.
TEST_F(WorkflowRuntimeProcess, AStepThatIsNotAPipelineKeepsItsParameters) {
  using base::testkit::Answer;
  base::testkit::FakeCloud cloud;
  cloud.SetDefault(Answer::Json(200, R"({"code":100001,"msg":"not here"})"));
  cloud.OnMatch([](const base::testkit::LoggedRequest& rq) -> std::optional<Answer> {
    if (!rq.path.ends_with("/api/v1/vesk/workflow/task/execute")) return std::nullopt;
    return Answer::Json(200, R"({"code":200,"status":"accepted"})");
  });
  StopRuntime(SIGTERM);
  const auto ini = dir_.path() / "data" / "Hostserver.ini";
  std::string text = testing::ReadWholeFile(ini);
  ASSERT_NE(text.find("Serverport=80\n"), std::string::npos) << text;
  text.replace(text.find("Serverport=80\n"), 14, "Serverport=" + std::to_string(cloud.port()) + "\n");
  std::ofstream(ini, std::ios::trunc) << text;
  StartRuntime();

  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"plain-1","target_gateway_id":"gw-1"},
      "agentic_workflow":{"workflow_id":"wf-plain","tasks":[
        {"step_id":"local","skill_name":"strict","execution_node":"localhost","parameters":{"x":7}},
        {"step_id":"remote","skill_name":"remote_skill","skill_domain":"home","execution_node":"vesk_cloud",
         "depends_on":["local"],"parameters":{"p":1}}]}},
     "expect_type":82,"expect":"\"event\":\"task_success\"","timeout":120},
    {"expect_type":82,"expect":"\"event\":\"task_waiting_for_cloud\"","timeout":120}
  ]})");
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data << Log("workflowengine.log");
  EXPECT_NE(r.stdout_data.find(R"("output":{"data":{"x":7},"status":"ok"})"), std::string::npos)
      << r.stdout_data;
  std::vector<base::testkit::LoggedRequest> posts;
  for (const auto& rq : cloud.Requests())
    if (rq.path.ends_with("/api/v1/vesk/workflow/task/execute")) posts.push_back(rq);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"("parameters":{"p":1})"), std::string::npos) << posts[0].body;
  EXPECT_EQ(testing::ParseText(posts[0].body), testing::ParseText(R"({"request_type":"workflow_task_execute",
    "gateway_id":"gw-1","trace_id":"plain-1","workflow_id":"wf-plain",
    "task":{"step_id":"remote","skill_domain":"home","skill_name":"remote_skill","parameters":{"p":1}}})"))
      << posts[0].body;
}

// The confirm_id in the last frame of a client's output that carries one.
std::string ConfirmIdIn(const std::string& output) { return LastMemberText(output, "confirm_id"); }

// Shell A runs a workflow whose step waits for the user and stays connected. Shell B,
// binding while A is open, is shown the step without its confirm_id, and neither B's
// approval without an id nor one with A's id has any effect; A's own approval runs the
// step once.
TEST_F(WorkflowRuntimeProcess, AConfirmationIsAnsweredOnlyByTheShellItWasSentTo) {
  const std::string go = dir_.File("go-a");
  Client& a = StartClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"two-1"},
      "agentic_workflow":{"workflow_id":"wf-two","tasks":[
        {"step_id":"ask","skill_name":"echo","execution_node":"localhost",
         "auth_requirement":{"requires_user_confirmation":true},"parameters":{"n":1}}]}},
     "expect_type":83,"expect":"\"cmd\":\"workflow_confirm\"","timeout":120},
    {"wait_file":")" + go + R"("},
    {"type":84,"body":{"wf_id":"two-1","step_id":"ask","action":"approve"},
     "expect_type":82,"expect":"\"event\":\"task_authorized\""},
    {"expect_type":82,"expect":"\"event\":\"task_success\"","timeout":120},
    {"expect_type":82,"expect":"\"status\":\"success\",\"trace_id\":\"two-1\"","timeout":60}
  ]})",
                          "shell-a");
  ASSERT_TRUE(WaitForCount([&] { return testing::ReadWholeFile(a.output); }, "STEP 0 ok", 1))
      << testing::ReadWholeFile(a.output);
  const std::string id = ConfirmIdIn(testing::ReadWholeFile(a.output));
  ASSERT_EQ(id.size(), 32u);

  const base::ProcessResult b = RunClient(R"({"steps":[
    {"type":84,"body":{"wf_id":"two-1","step_id":"ask","action":"approve"},
     "expect_type":83,"expect":"\"step_id\":\"ask\""},
    {"type":84,"body":{"wf_id":"two-1","step_id":"ask","action":"approve","confirm_id":")" +
                                          id + R"("},
     "expect_type":83,"expect":"\"step_id\":\"ask\""},
    {"type":84,"body":{"wf_id":"two-1","step_id":"ask","action":"save_scene",
      "injected_parameters":{"n":99}},"expect_type":83,"expect":"\"step_id\":\"ask\""},
    {"type":128,"body":{"cmd":"active_jobs"},"expect_type":83,"expect":"\"step_id\":\"ask\""}
  ]})");
  EXPECT_EQ(b.exit_code, 0) << b.stdout_data;
  EXPECT_EQ(b.stdout_data.find("confirm_id"), std::string::npos) << b.stdout_data;
  EXPECT_EQ(b.stdout_data.find("task_authorized"), std::string::npos) << b.stdout_data;
  EXPECT_EQ(b.stdout_data.find("task_ui_action_received"), std::string::npos) << b.stdout_data;
  ASSERT_TRUE(WaitForCount([this] { return Log("workflowengine.log"); },
                           "[Workflow] authorize refused step=ask reason=connection", 3));

  std::ofstream(go) << "go";
  EXPECT_EQ(FinishClient(a), 0) << testing::ReadWholeFile(a.output);
  const std::string out = testing::ReadWholeFile(a.output);
  EXPECT_EQ(Occurrences(out, "\"event\":\"task_authorized\""), 1) << out;
  EXPECT_EQ(Occurrences(out, "\"event\":\"task_success\""), 1) << out;
  EXPECT_NE(out.find("\"data\":{\"n\":1}"), std::string::npos) << out;  // echo's, with A's value
  EXPECT_EQ(Occurrences(Log("workflowengine.log"), "[Workflow] dispatch local step=ask"), 1);
}

// After shell A closes, the waiting confirmation goes, with its id, to the next shell
// that binds (B); a third shell C, binding while B is open, cannot answer it, and B can.
TEST_F(WorkflowRuntimeProcess, AfterItsShellClosesAConfirmationGoesToTheNextShellThatBinds) {
  const base::ProcessResult a = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"next-1"},
      "agentic_workflow":{"workflow_id":"wf-next","tasks":[
        {"step_id":"ask","skill_name":"echo","execution_node":"localhost",
         "auth_requirement":{"requires_user_confirmation":true},"parameters":{"n":2}}]}},
     "expect_type":83,"expect":"\"cmd\":\"workflow_confirm\"","timeout":120}
  ]})");
  ASSERT_EQ(a.exit_code, 0) << a.stdout_data;
  const std::string first_id = ConfirmIdIn(a.stdout_data);
  ASSERT_EQ(first_id.size(), 32u);
  ASSERT_TRUE(WaitForDisconnects(1));

  const std::string go = dir_.File("go-b");
  Client& b = StartClient(R"({"steps":[
    {"type":128,"body":{"cmd":"active_jobs"},"expect_type":83,"expect":"\"confirm_id\":\""},
    {"wait_file":")" + go + R"("},
    {"type":84,"body":{"wf_id":"next-1","step_id":"ask","action":"approve"},
     "expect_type":82,"expect":"\"event\":\"task_authorized\""},
    {"expect_type":82,"expect":"\"event\":\"task_success\"","timeout":120},
    {"expect_type":82,"expect":"\"status\":\"success\",\"trace_id\":\"next-1\"","timeout":60}
  ]})",
                          "shell-b");
  ASSERT_TRUE(WaitForCount([&] { return testing::ReadWholeFile(b.output); }, "STEP 0 ok", 1))
      << testing::ReadWholeFile(b.output);
  EXPECT_EQ(ConfirmIdIn(testing::ReadWholeFile(b.output)), first_id);

  const base::ProcessResult c = RunClient(R"({"steps":[
    {"type":84,"body":{"wf_id":"next-1","step_id":"ask","action":"approve"},
     "expect_type":83,"expect":"\"step_id\":\"ask\""},
    {"type":84,"body":{"wf_id":"next-1","step_id":"ask","action":"approve","confirm_id":")" +
                                          first_id + R"("},
     "expect_type":83,"expect":"\"step_id\":\"ask\""}
  ]})");
  EXPECT_EQ(c.exit_code, 0) << c.stdout_data;
  EXPECT_EQ(c.stdout_data.find("confirm_id"), std::string::npos) << c.stdout_data;
  ASSERT_TRUE(WaitForCount([this] { return Log("workflowengine.log"); },
                           "[Workflow] authorize refused step=ask reason=connection", 2));

  std::ofstream(go) << "go";
  EXPECT_EQ(FinishClient(b), 0) << testing::ReadWholeFile(b.output);
  const std::string out = testing::ReadWholeFile(b.output);
  EXPECT_EQ(Occurrences(out, "\"event\":\"task_success\""), 1) << out;
  EXPECT_EQ(Occurrences(Log("workflowengine.log"), "[Workflow] dispatch local step=ask"), 1);
}

// The runtime started with secrets in its environment: a python3 skill that dumps
// os.environ sees only the allow-listed variables and the runner's own, and no value
// holds a secret.
TEST_F(WorkflowRuntimeProcess, ASkillSeesNoSecretOfTheRuntimeEnvironment) {
  StopRuntime(SIGTERM);
  const std::pair<std::string, std::string> secrets[] = {
      {"TESSI_LEGACY_ACCESS_KEY", "E2E-ACCESS-KEY-7f3a"},
      {"TESSI_DESKTOP_TOKEN", "E2E-DESKTOP-TOKEN-19"},
      {"TESSI_MQTT_PASSWORD", "E2E-MQTT-PASSWORD-88"},
      {"TESSI_CLOUD_SESSION_ID", "E2E-SESSION-ID-42"},
      {"TESSI_NATIVE_CORE_TOKEN", "E2E-NATIVE-TOKEN-5"},
      {"GITHUB_TOKEN", "E2E-GITHUB-TOKEN-6"},
      {"PYTHONPATH", "/e2e-python-path"},
  };
  for (const auto& s : secrets) extra_env_.push_back(s);
  // The interpreter itself: a launcher found on PATH may add variables of its own.
  extra_env_.emplace_back("TESSI_DESKTOP_PYTHON", "/usr/bin/python3");
  StartRuntime();
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"env-1"},
      "agentic_workflow":{"workflow_id":"wf-env","tasks":[
        {"step_id":"dump","skill_name":"env_dump","execution_node":"localhost"}]}},
     "expect_type":82,"expect":"\"event\":\"task_success\"","timeout":120}
  ]})");
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data;
  Json::Value env;
  std::istringstream lines(r.stdout_data);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("RECV 82 ", 0) != 0) continue;
    const Json::Value f = testing::ParseText(line.substr(8));
    if (f["event"].asString() == "task_success") env = f["payload"]["output"]["data"]["env"];
  }
  ASSERT_TRUE(env.isObject()) << r.stdout_data;
  EXPECT_TRUE(env.isMember("PATH"));
  EXPECT_FALSE(env["TESSI_SKILL_HTTP_PROXY_TOKEN"].asString().empty());
  const std::set<std::string> allowed = {"PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TMPDIR"};
  for (const std::string& name : env.getMemberNames()) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(allowed.count(name) != 0 || name.rfind("LC_", 0) == 0 || name.rfind("TESSI_SKILL_", 0) == 0);
  }
  for (const auto& [name, value] : secrets) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(env.isMember(name));
    EXPECT_EQ(r.stdout_data.find(value), std::string::npos);
  }
}

// The skill HTTP proxy, reached by a python3 skill with its run's token, fetching from
// the fake cloud on loopback: a request without allowed_domains is bounded by the
// skill's manifest only, one naming the host is served, and one with an empty list is
// refused and never reaches the cloud.
TEST_F(WorkflowRuntimeProcess, TheSkillProxyRefusesARequestWithAnEmptyDomainList) {
  base::testkit::FakeCloud cloud;
  cloud.SetDefault(base::testkit::Answer::Text(200, "fetched"));
  const auto manifest_path = dir_.path() / "data" / "skill_manifest.json";
  Json::Value manifest = testing::ParseText(testing::ReadWholeFile(manifest_path));
  for (Json::Value& m : manifest["skills"]) {
    if (m["skill_code"].asString() != "proxy_fetch") continue;
    m["allowed_domains"].append("127.0.0.1");
    m["block_private_ip"] = false;
  }
  std::ofstream(manifest_path, std::ios::trunc) << xmbs::JsonToCompactText(manifest);
  const std::string url = cloud.url() + "/probe/";
  const base::ProcessResult r = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"proxy-1"},
      "agentic_workflow":{"workflow_id":"wf-proxy","tasks":[
        {"step_id":"absent","skill_name":"proxy_fetch","execution_node":"localhost",
         "parameters":{"url":")" + url + R"(absent"}},
        {"step_id":"listed","skill_name":"proxy_fetch","execution_node":"localhost",
         "parameters":{"url":")" + url + R"(listed","allowed_domains":["127.0.0.1"]}},
        {"step_id":"empty","skill_name":"proxy_fetch","execution_node":"localhost",
         "parameters":{"url":")" + url + R"(empty","allowed_domains":[]}}]}},
     "expect_type":82,"expect":"\"status\":\"success\",\"trace_id\":\"proxy-1\"","timeout":180}
  ]})");
  ASSERT_EQ(r.exit_code, 0) << r.stdout_data;
  std::map<std::string, Json::Value> replies;
  std::istringstream lines(r.stdout_data);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("RECV 82 ", 0) != 0) continue;
    const Json::Value f = testing::ParseText(line.substr(8));
    if (f["event"].asString() == "task_success")
      replies[f["payload"]["step_id"].asString()] = f["payload"]["output"]["data"]["reply"];
  }
  const std::pair<const char*, const char*> cases[] = {
      {"absent", "success"}, {"listed", "success"}, {"empty", "failed"}};
  for (const auto& [step, status] : cases) {
    SCOPED_TRACE(step);
    EXPECT_EQ(replies[step]["status"].asString(), status) << replies[step].toStyledString();
    EXPECT_EQ(cloud.Count("GET", std::string("/probe/") + step), std::string(status) == "success" ? 1u : 0u);
  }
  EXPECT_EQ(replies["absent"]["body"].asString(), "fetched");
  EXPECT_EQ(replies["empty"]["error_code"].asString(), "proxy_domain_not_whitelisted");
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

// Every file under the working directory's log folders (this start's and the earlier ones').
std::string AllLogs(const std::filesystem::path& root) {
  std::string all;
  for (const auto& dir : std::filesystem::directory_iterator(root)) {
    if (dir.path().filename().string().rfind("log", 0) != 0 || !dir.is_directory()) continue;
    for (const auto& f : std::filesystem::recursive_directory_iterator(dir.path()))
      if (f.is_regular_file()) all += testing::ReadWholeFile(f.path());
  }
  return all;
}

// The token a shell gives with a UI action is masked from then on: the step's skill hands
// it back under a name that says nothing, and neither the shell's frames nor any log show
// it; after a kill and restart the restored step holds it again and the replay to a new
// shell masks it too.
TEST_F(WorkflowRuntimeProcess, AShellsAuthTokenShowsInNoLogAndNoFrameBeforeOrAfterARestart) {
  const std::string token = "shell-auth-token-5f1e77";
  const base::ProcessResult first = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"workflow_run","sys_meta":{"trace_id":"tok-1"},
      "agentic_workflow":{"workflow_id":"wf-tok","tasks":[
        {"step_id":"form","skill_name":"token_echo","execution_node":"localhost"},
        {"step_id":"ask","skill_name":"trivial","execution_node":"localhost","depends_on":["form"],
         "auth_requirement":{"requires_user_confirmation":true}}]}},
     "expect_type":83,"expect":"\"cmd\":\"workflow_confirm\"","timeout":120},
    {"type":84,"body":{"wf_id":"tok-1","step_id":"form","action":"refresh",
      "injected_parameters":{"auth_token":")" +
                                              token + R"("}},
     "expect_type":82,"expect":"\"event\":\"task_ui_action_received\""},
    {"expect_type":82,"expect":"\"seen\":\"token ***\"","timeout":120}
  ]})");
  ASSERT_EQ(first.exit_code, 0) << first.stdout_data << first.stderr_data;
  ASSERT_TRUE(WaitForLog("workflowengine.log", "\"seen\":\"token ***\""));

  StopRuntime(SIGKILL);
  StartRuntime();
  ASSERT_TRUE(WaitForLog("workflowengine.log", "[Workflow] restored runtime session=tok-1 workflow=wf-tok"));
  const base::ProcessResult again = RunClient(R"({"steps":[
    {"type":128,"body":{"cmd":"active_jobs"},"expect_type":81,"expect":"\"seen\":\"token ***\""},
    {"expect_type":83,"expect":"\"step_id\":\"ask\""},
    {"type":84,"body":{"wf_id":"tok-1","step_id":"ask","action":"reject"},
     "expect_type":82,"expect":"\"status\":\"failed\",\"trace_id\":\"tok-1\"","timeout":60}
  ]})");
  EXPECT_EQ(again.exit_code, 0) << again.stdout_data << again.stderr_data;
  for (const std::string* text : {&first.stdout_data, &again.stdout_data})
    EXPECT_EQ(text->find(token), std::string::npos) << *text;
  const std::string logs = AllLogs(dir_.path());
  EXPECT_EQ(logs.find(token), std::string::npos);
  EXPECT_NE(logs.find("\"seen\":\"token ***\""), std::string::npos);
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
