// A skill-output pipeline's read: a 100 MiB JSON-lines stream handed on in runs of at
// most 16 MiB into batches by group (ReadPipelineBatches, cursor included), beside
// parsing the same lines with ParseJsonDocument in a plain loop (the floor; target:
// within 1.3x).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <json/reader.h>
#include <json/value.h>

#include "base/testkit/temp_dir.h"
#include "legacy/workflow/pipelines.h"
#include "legacy/xmbs/json_parse.h"

namespace {

namespace fs = std::filesystem;
using namespace legacy;

constexpr size_t kStreamBytes = 100u << 20;

// The input for both benchmarks. Its path comes from PipelineSourcePath for the same source value
// that is later passed to ReadPipelineBatches, so the file is where the reader looks.
struct Stream {
  base::testkit::TempDir dir{"workflow_pipeline_bench"};
  Json::Value source{Json::objectValue};
  fs::path path;
  Stream() {
    source["skill_code"] = "producer";
    source["job_id"] = "bench";
    path = dir.path() / workflow::PipelineSourcePath(source);
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    size_t written = 0;
    // Stops after the line that reaches the target, so the file exceeds 100 MiB by less than one
    // line. i % 8 spreads the lines evenly over room0 to room7.
    for (int i = 0; written < kStreamBytes; ++i) {
      const std::string line =
          R"({"group":"room)" + std::to_string(i % 8) + R"(","seq":)" + std::to_string(i) +
          R"(,"temperature":21.5,"humidity":40,"text":"a reading from the sensor in the hall"})" + "\n";
      out << line;
      written += line.size();
    }
  }
};

// Built on first use and shared afterwards, so the file is written once, outside either timing
// loop.
Stream& TheStream() {
  static Stream s;
  return s;
}

void BM_ReadPipelineBatches(benchmark::State& state) {
  Stream& s = TheStream();
  for (auto _ : state) {
    state.PauseTiming();
    // The cursor records how far earlier reads got. Without removing it, every pass after the
    // first would start at the end of the stream and measure nothing; the removal itself is not
    // timed.
    fs::remove_all(s.dir.path() / "data" / "workflow_pipeline_cursor");
    state.ResumeTiming();
    int64_t messages = 0;
    for (;;) {
      Json::Value batches, meta;
      std::string error;
      (void)workflow::ReadPipelineBatches(s.dir.path(), "bench", s.source, batches, meta, error, 0);
      // Each call continues where the last one stopped, and an empty result ends the pass. At 16
      // MiB a run, 100 MiB needs at least seven calls plus the empty one.
      if (batches.empty()) break;
      messages += meta["message_count"].asInt();
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStreamBytes));
}
BENCHMARK(BM_ReadPipelineBatches)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

void BM_ParseLinesFloor(benchmark::State& state) {
  Stream& s = TheStream();
  for (auto _ : state) {
    std::ifstream in(s.path, std::ios::binary);
    std::string line;
    int64_t messages = 0;
    // The reader and the line buffer are reused across lines, while each line gets a fresh value,
    // which keeps the floor low.
    Json::Reader reader;
    while (std::getline(in, line)) {
      Json::Value v;
      messages += legacy::xmbs::ParseJsonDocument(reader, line, v, false) ? 1 : 0;
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStreamBytes));
}
// Wall time also counts waiting for the file, which CPU time would leave out.
BENCHMARK(BM_ParseLinesFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
