// The workflow engine's overhead on a wide run: a 32-step fan-out workflow of a trivial
// python3 skill, posted to module 378 and timed until its workflow_finished reaches the
// shell channel, beside 32 LocalSkill calls of the same skill on 32 threads without the
// engine (the floor; target: within 1.2x). The interpreter is SKILLRT_BENCH_PYTHON,
// else /usr/bin/python3, else python3.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/reader.h>
#include <json/value.h>

#include "base/crypto.h"
#include "base/testkit/temp_dir.h"
#include "legacy/devices/host_data.h"
#include "legacy/skills/local_skill.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_text.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"

namespace {

namespace fs = std::filesystem;
using namespace legacy;

// Used for both the steps in the workflow and the threads in the floor; the two must stay equal
// for the ratio to mean anything.
constexpr int kSteps = 32;
// It accepts any keyword arguments, so it runs the same whatever parameters the caller passes.
constexpr const char* kSkill = "def run(**kw):\n    return {'status': 'ok'}\n";

std::string Python() {
  if (const char* p = std::getenv("SKILLRT_BENCH_PYTHON"); p && *p) return p;
  std::error_code ec;
  if (fs::exists("/usr/bin/python3", ec)) return "/usr/bin/python3";
  return "python3";
}

// The skill signed into the catalogue the gate reads.
struct SkillRoot {
  base::testkit::TempDir dir{"workflow_bench"};
  // Each ofstream is a temporary, flushed and closed at the end of its statement, so the files are
  // complete before an engine or LocalSkill reads them.
  SkillRoot() {
    ::setenv(skills::kPythonVariable, Python().c_str(), 1);
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "skills");
    std::ofstream(dir.path() / "skills" / "trivial.py") << kSkill;
    std::ofstream(dir.path() / "data" / "skill_workspace.json")
        << R"({"skills":[{"skill_code":"trivial","entry":"trivial.py","execute_enabled":true}]})";
    // The digest is taken from the same constant that was written to trivial.py, so an edit to
    // kSkill keeps file and manifest in step.
    std::ofstream(dir.path() / "data" / "skill_manifest.json")
        << R"({"skills":[{"skill_code":"trivial","sha256":")" + base::Sha256Hex(kSkill) + R"("}]})";
  }
};

// Stands in for the shell channel and tells when a session's workflow_finished came.
class FinishWatcher : public xmbs::XMBS_MsgQueueBase {
 public:
  FinishWatcher() : XMBS_MsgQueueBase(nullptr) {
    (void)xmbs::XMBS_RegisterModule(this, 365);
    Start();
  }
  // Stopped here and not left to the base destructor, because by then mu_, cv_ and finished_ would
  // already be gone while OnMessage could still use them.
  ~FinishWatcher() override { Stop(); }
  int OnMessage(xmbs::XMBS_CTpdu& msg) override {
    xmbs::XMBS_CTstring text;
    if (msg.GetString(workflow::kKeyPayload, &text) != 0) return 0;
    const std::string body = text.c_str();
    // A plain text search drops the other messages before the cost of parsing them.
    if (body.find("\"workflow_finished\"") == std::string::npos) return 0;
    Json::Value v;
    Json::Reader().parse(body, v);
    std::lock_guard<std::mutex> lock(mu_);
    // Session and status are stored as one string, such as bench-1:success, which is the form Wait
    // compares against.
    finished_.push_back(v["session_id"].asString() + ":" + v["payload"]["status"].asString());
    cv_.notify_all();
    return 0;
  }
  // Entries are kept, so a finish that arrives before the wait begins is still found. Whole
  // strings are compared, so bench-1 does not match bench-10. A run that ends with another status
  // never matches, and the wait then returns false after 300 seconds.
  bool Wait(const std::string& session) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(300), [&] {
      for (const auto& f : finished_)
        if (f == session + ":success") return true;
      return false;
    });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> finished_;
};

void BM_WorkflowFanOut32(benchmark::State& state) {
  SkillRoot root;
  // The watcher is registered before the engine exists and, being declared earlier, is destroyed
  // after it, so the engine has a receiver for its whole life.
  FinishWatcher shell;
  devices::SmartHostData::Instance().devvar.SetInt("self", "AssistantSocketPID", 5);
  devices::SmartHostData::Instance().devvar.SetInt("self", "AssistantSocketCID", 7);
  workflow::WorkflowEngineConfig c;
  c.root = root.dir.path();
  workflow::CWorkflowEngineModule engine(378, xmbs::XMBS_CTstring(), nullptr, c);
  std::string tasks = "[";
  // Builds steps s0 to s31 with no dependencies between them, so nothing in the definition forces
  // one to wait for another.
  for (int i = 0; i < kSteps; ++i)
    tasks += std::string(i ? "," : "") + R"({"step_id":"s)" + std::to_string(i) +
             R"(","skill_name":"trivial","execution_node":"localhost"})";
  tasks += "]";
  int run = 0;
  for (auto _ : state) {
    // Every pass needs a new session id: finished_ keeps the old entries, and a repeated id would
    // satisfy Wait at once.
    const std::string session = "bench-" + std::to_string(++run);
    xmbs::XMBS_CTpdu m;
    m.msgId = workflow::kMsgWorkflowRequest;
    m.receiver = 378;
    const std::string body = R"({"sys_meta":{"trace_id":")" + session +
                             R"("},"agentic_workflow":{"workflow_id":"wide","tasks":)" + tasks + "}}";
    m.SetString(workflow::kKeyPayload, body.c_str());
    (void)xmbs::XMBS_PostMessageToId(378, m);
    if (!shell.Wait(session)) {
      state.SkipWithError("workflow did not finish");
      break;
    }
  }
}

void BM_LocalSkillParallel32(benchmark::State& state) {
  SkillRoot root;
  skills::LocalSkillOptions options;
  options.root = root.dir.path();
  options.entry = "trivial.py";
  for (auto _ : state) {
    std::vector<std::thread> threads;
    // Shared by all the threads, hence atomic; answer and error are local to each thread, and i is
    // captured by value because the loop goes on changing it.
    std::atomic<int> failed{0};
    for (int i = 0; i < kSteps; ++i)
      threads.emplace_back([&, i] {
        Json::Value answer;
        std::string error;
        (void)skills::LocalSkill(answer, "floor", "s" + std::to_string(i), "wide", "trivial",
                                 Json::Value(Json::objectValue), "./workspace/wide", "./tmp/vesk_agent", true,
                                 120, 0, "", "", true, nullptr, error, options);
        if (!error.empty()) ++failed;
      });
    // Joining comes before the count is read and before the captured locals go out of scope.
    // Starting and joining the threads is part of the measured floor.
    for (auto& t : threads) t.join();
    if (failed.load() != 0) {
      state.SkipWithError("a skill run failed");
      break;
    }
  }
}

// Wall time is used because the skills run away from the benchmark's own thread, whose CPU time
// would miss nearly all of the work.
BENCHMARK(BM_WorkflowFanOut32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_LocalSkillParallel32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
