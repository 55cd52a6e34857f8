// A leased dispatch round trip to the python3 application adapter (started as a managed
// adapter from its installed asset), beside the floor: the same POST sent straight from
// the benchmark to the same adapter with a client of its own per call, as the lease does.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "base/http/client.h"
#include "base/json/reader.h"
#include "veskcore/internal/adapter/applications/application_adapters_testing.h"

namespace {

using namespace veskcore::adapter;
using namespace veskcore::adapter::testing;

// Built on first use, torn down after the run so the adapter process is stopped and reaped.
std::unique_ptr<ManagedAdapterFixture> g_fixture;

ManagedAdapterFixture& Fixture() {
  if (!g_fixture) {
    g_fixture = std::make_unique<ManagedAdapterFixture>();
    auto out = g_fixture->host->Offer(base::Context::Background(),
                                      g_fixture->Dispatch("app.tool", R"({"mode":"echo"})", "warm"));
    if (!out || !out->status) std::fprintf(stderr, "adapter did not start\n");
  }
  return *g_fixture;
}

void BM_LeasedDispatch(benchmark::State& state) {
  ManagedAdapterFixture& fx = Fixture();
  const veskcore::tool::ToolDispatch d =
      fx.Dispatch("app.tool", R"({"mode":"echo","text":"hello"})", "bench");
  for (auto _ : state) {
    auto out = fx.host->Offer(base::Context::Background(), d);
    if (!out || !out->status) state.SkipWithError("dispatch failed");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_LeasedDispatch)->UseRealTime();

void BM_DirectHTTPFloor(benchmark::State& state) {
  ManagedAdapterFixture& fx = Fixture();
  base::json::Object start = fx.StartRecord();
  const std::string state_dir = *start.FindObject("bootstrap")->FindString("state_directory");
  const std::string token = *start.FindObject("bootstrap")->FindString("token");
  auto ready = base::json::Read(ReadFile(state_dir + "/ready.json"));
  const std::string endpoint = *ready->AsObject().FindString("endpoint") + std::string(kAdapterInvokePath);
  veskcore::tool::ToolDispatch d = fx.Dispatch("app.tool", R"({"mode":"echo","text":"hello"})", "bench");
  d.executor_ref = "application-adapter:adp";
  d.invocation_policy =
      base::json::Object{{"capability_ref", "cap.tool"}, {"deadline_at", "2099-01-01T00:00:00Z"}};
  const std::string body = base::json::Encode(d).value();
  for (auto _ : state) {
    base::http::Client client({.follow_redirects = false, .use_env_proxy = false});
    base::http::ClientRequest rq{.method = "POST", .url = endpoint, .body = body};
    rq.headers.Add("Content-Type", "application/json");
    rq.headers.Add("Authorization", "Bearer " + token);
    auto rs = client.Do(base::Context::Background(), rq);
    if (!rs || rs->status != 200) state.SkipWithError("direct call failed");
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_DirectHTTPFloor)->UseRealTime();

// The plan resolution every leased dispatch does first (capability caches on disk).
void BM_ResolveOnly(benchmark::State& state) {
  ManagedAdapterFixture& fx = Fixture();
  veskcore::capabilityrouter::ResolveRequest rq;
  rq.application_id = "app";
  rq.capability_code = "cap.tool";
  for (auto _ : state) {
    auto plan = fx.server->capabilityStore().Resolve(rq, {});
    benchmark::DoNotOptimize(plan);
  }
}
BENCHMARK(BM_ResolveOnly)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_fixture.reset();
  return 0;
}
