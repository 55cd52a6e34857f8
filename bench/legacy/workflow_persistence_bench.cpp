// The workflow engine's runtime files. The start-up restore of 1,000 runtime files of 10
// steps each (module construction, which restores each one; a restore that changes
// nothing in a file leaves it as it is) beside
// reading and parsing the same files with ParseJsonDocument alone (the floor; target:
// within 1.5x). A save through the temporary file and atomic replace beside the same
// text written in place (target: within 3x).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "base/testkit/temp_dir.h"
#include "legacy/workflow/file_store.h"
#include "legacy/workflow/workflow_engine_module.h"
#include "legacy/xmbs/json_parse.h"
#include "legacy/xmbs/json_text.h"

namespace {

namespace fs = std::filesystem;
using namespace legacy;

constexpr int kFiles = 1000, kSteps = 10;

// A runtime as a save leaves it: every step waits for the user, so the restore starts
// nothing and the figure is the files' own cost.
std::string RuntimeText(int n) {
  const std::string session = "bench-" + std::to_string(n);
  Json::Value tasks(Json::arrayValue), items(Json::arrayValue);
  for (int i = 0; i < kSteps; ++i) {
    const std::string id = "s" + std::to_string(i);
    Json::Value t(Json::objectValue);
    t["step_id"] = id;
    t["skill_name"] = "trivial";
    t["execution_node"] = "localhost";
    t["auth_requirement"]["requires_user_confirmation"] = true;
    t["parameters"]["city"] = "Oslo";
    t["parameters"]["index"] = i;
    if (i > 0) t["depends_on"].append("s" + std::to_string(i - 1));
    tasks.append(t);
    Json::Value item(Json::objectValue);
    item["step_id"] = id;
    item["status"] = i == 0 ? "waiting_confirmation" : "pending";
    item["resolved_parameters"] = t["parameters"];
    item["output"] = Json::Value();
    item["audit_log"] = Json::Value();
    item["error_message"] = "";
    item["auth_granted"] = false;
    item["auth_token"] = "";
    item["state_updated_at_ms"] = "123456";
    items.append(item);
  }
  Json::Value root(Json::objectValue);
  root["session_id"] = session;
  root["socket_pid"] = 5;
  root["socket_cid"] = 7;
  root["workspace_dir"] = "./workspace/" + session;
  root["source_job_id"] = "";
  root["started_at_ms"] = "123000";
  root["deadline_ms"] = "723000";
  root["saved_at_epoch_ms"] = "1800000000000";
  root["saved_at_steady_ms"] = "123456";
  root["definition_root"]["sys_meta"]["trace_id"] = session;
  root["definition_root"]["agentic_workflow"]["workflow_id"] = "wf-bench";
  root["definition_root"]["agentic_workflow"]["tasks"] = tasks;
  root["tasks"] = items;
  return xmbs::JsonToCompactText(root);
}

struct RuntimeFiles {
  base::testkit::TempDir dir{"workflow_restore_bench"};
  fs::path runtime_dir = dir.path() / "data" / "workflow_runtime";
  RuntimeFiles() {
    fs::create_directories(runtime_dir);
    for (int n = 0; n < kFiles; ++n)
      std::ofstream(runtime_dir / ("bench-" + std::to_string(n) + ".json")) << RuntimeText(n);
  }
};

RuntimeFiles& Files() {
  static RuntimeFiles files;
  return files;
}

void BM_RestoreThousandRuntimes(benchmark::State& state) {
  RuntimeFiles& files = Files();
  for (auto _ : state) {
    workflow::WorkflowEngineConfig c;
    c.root = files.dir.path();
    auto engine = std::make_unique<workflow::CWorkflowEngineModule>(378, xmbs::XMBS_CTstring(), nullptr, c);
    if (engine->RuntimeCount() != kFiles) state.SkipWithError("not every runtime was restored");
    state.PauseTiming();
    engine.reset();
    // A start-up begins on a fresh heap: the previous engine's freed chunks are tidied
    // here, not by the next restore's first large allocation.
    ::malloc_trim(0);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RestoreThousandRuntimes)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_ReadAndParseThousandFilesFloor(benchmark::State& state) {
  RuntimeFiles& files = Files();
  for (auto _ : state) {
    int parsed = 0;
    for (const auto& entry : fs::directory_iterator(files.runtime_dir)) {
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      Json::Reader reader;
      Json::Value root;
      parsed += xmbs::ParseJsonDocument(reader, text, root, false) ? 1 : 0;
    }
    benchmark::DoNotOptimize(parsed);
  }
}
BENCHMARK(BM_ReadAndParseThousandFilesFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_SaveReplacing(benchmark::State& state) {
  base::testkit::TempDir dir{"workflow_save_bench"};
  const fs::path path = dir.path() / "one.json";
  const std::string text = RuntimeText(1);
  for (auto _ : state) {
    std::lock_guard<std::mutex> lock(workflow::StateFileLock(path));
    benchmark::DoNotOptimize(workflow::ReplaceStateFile(path, text));
  }
}
BENCHMARK(BM_SaveReplacing)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_SaveInPlace(benchmark::State& state) {
  base::testkit::TempDir dir{"workflow_save_bench"};
  const fs::path path = dir.path() / "one.json";
  const std::string text = RuntimeText(1);
  for (auto _ : state) benchmark::DoNotOptimize(workflow::WriteStateFileInPlace(path, text));
}
BENCHMARK(BM_SaveInPlace)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
