// Overhead of the skill runtime per run: a full Execute (cache reads, projection and
// integrity check, readiness, runner script check, request line, process group, result
// mapping) beside starting the same runner script directly with the same python3 and
// the same request line. The difference is what the adapter adds to a skill run.
// The interpreter is SKILLRT_BENCH_PYTHON, else /usr/bin/python3, else python3.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "base/process.h"
#include "veskcore/internal/skillruntime/python_invocation.h"
#include "veskcore/internal/skillruntime/skillruntime_testing.h"

namespace {

using namespace veskcore::skillruntime;

std::string Python() {
  if (const char* p = std::getenv("SKILLRT_BENCH_PYTHON"); p && *p) return p;
  std::error_code ec;
  if (std::filesystem::exists("/usr/bin/python3", ec)) return "/usr/bin/python3";
  return "python3";
}

constexpr const char* kSkill = "def run(name):\n    return {'greeting': 'hi ' + name}\n";
constexpr const char* kArguments = R"({"name":"bench"})";

struct Setup {
  testing::SkillFixture fx;
  veskcore::skill::Dispatch dispatch;
  explicit Setup(Config cfg) : fx(std::move(cfg)) {
    fx.AddSkill("bench", kSkill);
    dispatch = fx.Dispatch("bench", kArguments);
  }
};

Config BenchConfig() {
  Config cfg;
  cfg.PythonCommand = Python();
  return cfg;
}

void BM_ExecuteThroughRuntime(benchmark::State& state) {
  Setup s(BenchConfig());
  for (auto _ : state) {
    const Outcome out = s.fx.runtime().Execute(base::Context::Background(), s.dispatch);
    if (!out.status || out.result.status != "success") {
      state.SkipWithError("run failed");
      break;
    }
  }
}

void BM_RunnerScriptDirect(benchmark::State& state) {
  Setup s(BenchConfig());
  // One run through the runtime installs the runner script; the request line is the one
  // the runtime would write.
  (void)s.fx.runtime().Execute(base::Context::Background(), s.dispatch);
  auto skill = s.fx.runtime().resolveInstalledLocalSkill(s.dispatch);
  auto dirs = invocationDirectories(s.fx.dir(), "bench", "inv-bench");
  if (!skill || !dirs) {
    state.SkipWithError("fixture failed");
    return;
  }
  base::ProcessOptions o;
  o.program = Python();
  o.args = {"skills/vesk_runner.py"};
  o.dir = s.fx.dir().string();
  o.stdin_data = runnerRequestLine(s.dispatch, *skill, *dirs, "inv-bench", "", std::nullopt);
  for (auto _ : state) {
    auto r = base::RunProcess(o, base::Context::Background());
    if (!r || !r->Success()) {
      state.SkipWithError("run failed");
      break;
    }
  }
}

// The part of Execute that is not the interpreter: resolution and the checks before it.
void BM_ResolveOnly(benchmark::State& state) {
  Setup s(BenchConfig());
  for (auto _ : state) {
    auto skill = s.fx.runtime().syncSkill(base::Context::Background(), s.dispatch);
    benchmark::DoNotOptimize(skill);
  }
}

BENCHMARK(BM_RunnerScriptDirect)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);
BENCHMARK(BM_ExecuteThroughRuntime)->Unit(benchmark::kMillisecond)->Iterations(40)->Repetitions(3);
BENCHMARK(BM_ResolveOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
