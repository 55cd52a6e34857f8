// Cost of the checkpoint checks made before every checkpointed skill run: grant
// validation and the link walk over a path eight levels below the runtime directory.
#include <stdlib.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "cloudcontracts/executioncheckpoint/checkpoint.h"
#include "cloudcontracts/executioncheckpoint/checkpoint_testing.h"

namespace {

namespace cp = cloudcontracts::executioncheckpoint;

void BM_ValidateRecoveryGrant(benchmark::State& state) {
  const cp::Grant g = cp::testing::Recovery();
  for (auto _ : state) benchmark::DoNotOptimize(g.Validate().has_value());
}
BENCHMARK(BM_ValidateRecoveryGrant);

void BM_PathSafeEightLevels(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "ckpt-bench-XXXXXX").string();
  const std::filesystem::path root = ::mkdtemp(tmpl.data());
  const std::filesystem::path deep = root / "workspace/demo/inv-2/checkpoints/a/b/c/d";
  std::filesystem::create_directories(deep);
  for (auto _ : state) benchmark::DoNotOptimize(cp::checkpointPathSafe(root, deep).has_value());
  std::filesystem::remove_all(root);
}
BENCHMARK(BM_PathSafeEightLevels);

}  // namespace

BENCHMARK_MAIN();
