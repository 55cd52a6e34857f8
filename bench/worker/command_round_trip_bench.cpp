// One desktop.echo command round trip: published on the broker, received by a running
// worker, dispatched through the adapter and its result callback received by the fake
// cloud. The floor is the same dispatch posted to "/orvanta/v1/skills/invoke" with the
// same callback. Each reports p50_ms and p99_ms of its iterations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/http/client.h"
#include "base/http/server.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/dispatch/invoke.h"
#include "veskcore/internal/worker/adapterexecutor/adapter_executor.h"
#include "veskcore/internal/worker/mqtt_session.h"
#include "veskcore/internal/worker/worker_loop.h"

namespace {

using base::testkit::Answer;
using base::testkit::FakeCloud;
using base::testkit::MosquittoBroker;
using namespace std::chrono_literals;
namespace worker = veskcore::worker;
namespace adapter = veskcore::adapter;

constexpr char kCallbackPath[] = "/api/v1/orvanta/results/callback";

std::string EchoDispatch(const std::string& task) {
  return R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":")" + task +
         R"(","domain_code":"desktop.local","task_code":"desktop.echo","tool_name":"desktop.echo",)"
         R"("executor_type":"local_desktop","enterprise_code":"ent","arguments":{"text":"hi"},)"
         R"("result_callback":{"protocol_version":"orvanta.ai_task_tool_result.v1","method":"POST",)"
         R"("path":"/api/v1/orvanta/results/callback"}})";
}

struct BenchAdapter {
  BenchAdapter() {
    cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir.path().string();
    cfg.VeskCloudBaseURL = cloud.url();
    cfg.CallbackMode = "async";
    cfg.EnterpriseCode = "ent";
    cfg.InstanceCode = "desk-1";
    cfg.AutoSyncOnStart = false;
    cloud.SetDefault(Answer::Json(200, "{}"));
    server = adapter::NewServer(cfg);
  }
  ~BenchAdapter() { server->Stop(); }
  base::testkit::TempDir dir{"bench-worker-rt"};
  FakeCloud cloud;
  adapter::Config cfg;
  std::shared_ptr<adapter::Server> server;
};

void Report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_WorkerEchoRoundTrip(benchmark::State& state) {
  auto started = MosquittoBroker::Start({});
  if (!started) return state.SkipWithError(started.error().text().c_str());
  auto broker = std::move(*started);
  BenchAdapter a;
  auto ex = std::make_shared<worker::AdapterExecutor>(a.server, a.cfg,
                                                      worker::processedAuthorizationChanges(), nullptr);
  std::atomic<bool> online{false};
  worker::Config wc{.EnterpriseCode = "ent",
                    .DesktopInstanceCode = "desk-1",
                    .BrokerAddr = "127.0.0.1:" + std::to_string(broker->port()),
                    .ConnectionState = [&](std::string_view s, const base::Error*) {
                      if (s == "online") online = true;
                    }};
  auto w = worker::New(std::make_shared<worker::MQTTSession>(), ex, wc);
  if (!w) return state.SkipWithError(w.error().text().c_str());
  auto ctx = base::Context::WithCancel({});
  std::thread runner([&] { (void)worker::RunForever(**w, ctx); });
  for (int i = 0; i < 6000 && !online; ++i) std::this_thread::sleep_for(10ms);
  worker::MQTTSession cloudSide;
  worker::Config pc = wc;
  pc.ClientID = "bench-cloud";
  if (auto st = cloudSide.Connect({}, pc); !st) {
    ctx.Cancel();
    runner.join();
    return state.SkipWithError(st.error().text().c_str());
  }
  std::vector<double> ms;
  size_t n = 0;
  for (auto _ : state) {
    const std::string id = "w-" + std::to_string(n);
    const std::string cmd =
        R"({"local_run_id":")" + id + R"(","skill_name":"desktop.echo","dispatch":)" + EchoDispatch(id) + "}";
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = cloudSide.Publish({}, "veskshell/ent/desk-1/commands/c", cmd); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    if (!a.cloud.WaitForRequests("POST", kCallbackPath, ++n, 60s)) {
      state.SkipWithError("no callback");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  (void)cloudSide.Close();
  ctx.Cancel();
  runner.join();
  Report(state, ms);
}
BENCHMARK(BM_WorkerEchoRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

void BM_InvokeEchoFloor(benchmark::State& state) {
  BenchAdapter a;
  base::http::Server http(a.server->ProcessHandler(), adapter::invokeServerOptions());
  if (auto st = http.Listen("127.0.0.1:0"); !st) return state.SkipWithError(st.error().text().c_str());
  const std::string url = "http://127.0.0.1:" + std::to_string(http.port()) + "/orvanta/v1/skills/invoke";
  base::http::Client client({.use_env_proxy = false});
  std::vector<double> ms;
  size_t n = 0;
  for (auto _ : state) {
    base::http::ClientRequest rq{
        .method = "POST", .url = url, .body = EchoDispatch("f-" + std::to_string(n))};
    rq.headers.Add("Content-Type", "application/json");
    auto t0 = std::chrono::steady_clock::now();
    auto rs = client.Do({}, rq);
    if (!rs) {
      state.SkipWithError(rs.error().text().c_str());
      break;
    }
    if (!a.cloud.WaitForRequests("POST", kCallbackPath, ++n, 60s)) {
      state.SkipWithError("no callback");
      break;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  http.Stop();
  Report(state, ms);
}
BENCHMARK(BM_InvokeEchoFloor)->Unit(benchmark::kMillisecond)->Iterations(200)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
