// Instance service reads and updates with the snapshot check on every read, for chain
// definitions of 10, 100 and 1,000 nodes, beside the check alone and a cache lookup keyed
// by the record's content (its record JSON's SHA-256), which is what a cache that keeps
// the check's guarantee would have to pay on every read.
#include <benchmark/benchmark.h>

#include <set>

#include "base/crypto.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/snapshot_check.h"
#include "workflow/runtimev1/test_fixture.h"

namespace {

using namespace workflow::runtimev1;

constexpr int kListed = 20;
const Identity kOwner{"ent", "u1"};

InstanceRecord Instance(int nodes, const std::string& id) {
  return testing::PlainInstance("ent", "u1", id, nodes - 2);
}

void BM_GetInstance(benchmark::State& state) {
  Service svc;
  if (!svc.InsertInstance(Instance(static_cast<int>(state.range(0)), "wfi_a"))) state.SkipWithError("insert");
  for (auto _ : state) benchmark::DoNotOptimize(svc.GetInstance(kOwner, "wfi_a"));
}

void BM_ListInstances(benchmark::State& state) {
  Service svc;
  for (int i = 0; i < kListed; ++i) {
    if (!svc.InsertInstance(Instance(static_cast<int>(state.range(0)), "wfi_" + std::to_string(i)))) {
      state.SkipWithError("insert");
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(svc.ListInstances(kOwner, 50));
  state.SetItemsProcessed(state.iterations() * kListed);
}

void BM_UpdateInstance(benchmark::State& state) {
  Service svc;
  if (!svc.InsertInstance(Instance(static_cast<int>(state.range(0)), "wfi_a"))) state.SkipWithError("insert");
  int i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(svc.UpdateInstance(kOwner, "wfi_a", (++i % 2) ? "running" : "failed", {}, {}));
  }
}

void BM_SnapshotCheckOnly(benchmark::State& state) {
  const InstanceRecord r = Instance(static_cast<int>(state.range(0)), "wfi_a");
  for (auto _ : state) {
    benchmark::DoNotOptimize(ValidateInstanceSnapshot(&r, workflow::UnavailableProductionVideoContracts()));
  }
}

// What a content-keyed cache costs per read before it can answer: the record's JSON
// and its digest. A hit skips the check; the key is still computed every time.
void BM_ContentKeyedCacheHit(benchmark::State& state) {
  const InstanceRecord r = Instance(static_cast<int>(state.range(0)), "wfi_a");
  std::set<std::string> passed;
  for (auto _ : state) {
    auto bytes = base::json::Encode(r);
    const std::string key = base::Sha256(*bytes);
    if (!passed.contains(key)) {
      if (ValidateInstanceSnapshot(&r, workflow::UnavailableProductionVideoContracts())) passed.insert(key);
    }
    benchmark::DoNotOptimize(key);
  }
}

void BM_RecordCopy(benchmark::State& state) {
  const InstanceRecord r = Instance(static_cast<int>(state.range(0)), "wfi_a");
  for (auto _ : state) {
    InstanceRecord copy = r;
    benchmark::DoNotOptimize(copy);
  }
}

BENCHMARK(BM_GetInstance)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ListInstances)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_UpdateInstance)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_SnapshotCheckOnly)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_ContentKeyedCacheHit)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(BM_RecordCopy)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
