// Instance list and detail with 1,000 stored instances: the routes over loopback HTTP
// (guard, engine read, record encoding, envelope, socket) beside the engine call alone,
// which is their floor.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/http/server.h"
#include "base/json/record.h"
#include "bench/adapter/loopback_client.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/workflowhost/workflow_v1_host.h"
#include "workflow/runtimev1/test_fixture.h"

namespace {

namespace fs = std::filesystem;
namespace rt = workflow::runtimev1;
using veskcore::adapter::Config;

constexpr int kStored = 1000;
const rt::Identity kOwner{"ent", "u1"};

// One server with its instances and a listener, shared by every benchmark of the run.
struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("bench-workflow-instances-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    Config cfg = veskcore::adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir.string();
    cfg.EnterpriseCode = kOwner.enterprise_code;
    cfg.UserID = kOwner.user_id;
    server = veskcore::adapter::NewServer(cfg);
    rt::Service& svc = server->workflowV1()->service();
    for (int i = 0; i < kStored; ++i) {
      rt::InstanceRecord r = rt::testing::PlainInstance("ent", "u1", "wfi_" + std::to_string(100000 + i), 3);
      r.status = "succeeded";  // nothing for the start-up recovery to run
      r.started_at = r.updated_at = rt::testing::T0().Add(std::chrono::seconds(i));
      if (!svc.InsertInstance(r)) std::abort();
    }
    http = std::make_unique<base::http::Server>(server->Handler());
    if (!http->Listen("127.0.0.1:0")) std::abort();
  }
  ~Fixture() {
    http->Stop();
    http.reset();
    server.reset();
    fs::remove_all(dir);
  }
  fs::path dir;
  std::shared_ptr<veskcore::adapter::Server> server;
  std::unique_ptr<base::http::Server> http;
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

void HTTPGet(benchmark::State& state, const std::string& target) {
  Fixture& f = Shared();
  int fd = bench::ConnectLoopback(f.http->port());
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string answer;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()) ||
        !bench::ReadAnswer(fd, answer) || !answer.starts_with("HTTP/1.1 200")) {
      state.SkipWithError("request failed");
      break;
    }
    bytes += static_cast<int64_t>(answer.size());
  }
  ::close(fd);
  state.SetBytesProcessed(bytes);
}

void BM_ListRoute(benchmark::State& state) {
  HTTPGet(state, "/orvanta/v1/workflow/instances?limit=" + std::to_string(state.range(0)));
}

// The floor of the list route: the engine's listing and the encoding of its page.
void BM_ListEngine(benchmark::State& state) {
  const rt::Service& svc = Shared().server->workflowV1()->service();
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto items = svc.ListInstances(kOwner, limit);
    if (!items) {
      state.SkipWithError("list");
      break;
    }
    benchmark::DoNotOptimize(items->data());
  }
}

void BM_ListEngineEncoded(benchmark::State& state) {
  const rt::Service& svc = Shared().server->workflowV1()->service();
  const int limit = static_cast<int>(state.range(0));
  for (auto _ : state) {
    auto items = svc.ListInstances(kOwner, limit);
    auto bytes = base::json::Encode(*items);
    benchmark::DoNotOptimize(bytes->data());
  }
}

void BM_DetailRoute(benchmark::State& state) {
  HTTPGet(state, "/orvanta/v1/workflow/instances/detail?instance_id=wfi_100500");
}

void BM_DetailEngine(benchmark::State& state) {
  const rt::Service& svc = Shared().server->workflowV1()->service();
  for (auto _ : state) {
    auto inst = svc.GetInstance(kOwner, "wfi_100500");
    if (!inst) {
      state.SkipWithError("detail");
      break;
    }
    benchmark::DoNotOptimize(inst->instance_id.data());
  }
}

BENCHMARK(BM_ListRoute)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListEngine)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ListEngineEncoded)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetailRoute)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DetailEngine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
