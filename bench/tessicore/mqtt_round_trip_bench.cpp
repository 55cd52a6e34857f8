// Command-to-result round trips through a real mosquitto: the native core's broker
// worker answering desktop.echo commands, driven by our own session as the client,
// and the same exchange driven by mosquitto_pub / mosquitto_sub processes.
#include <benchmark/benchmark.h>

#include "base/testkit/mosquitto_broker.h"
#include "bench/tessicore/core_on_broker.h"
#include "tessicore/manager/native_manager.h"
#include "tessicore/mqtt/mqtt_session.h"

namespace {

using bench_tessicore::CoreOnBroker;

constexpr char kCommands[] = "veskshell/local-tenant/local-desktop/commands/manager";
constexpr char kResults[] = "veskshell/local-tenant/local-desktop/results/bench";
constexpr char kCommand[] = R"({"local_run_id":"bench","skill_name":"desktop.echo","input":{"a":1}})";

void BM_CoreRoundTripOwnSession(benchmark::State& state) {
  CoreOnBroker env("bench-core");
  if (!env.core) {
    state.SkipWithError(("broker or core did not start: " + env.error).c_str());
    return;
  }
  tessicore::mqtt::NativeMqttSession client;
  tessicore::mqtt::MqttBrokerSettings settings;
  settings.port = env.broker->port();
  settings.connect.client_id = "bench-client";
  base::Status ready = client.Connect(settings);
  if (ready) ready = client.Subscribe(kResults, 0);
  if (!ready) {
    state.SkipWithError(ready.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    if (auto sent = client.Publish(kCommands, kCommand, false); !sent) {
      state.SkipWithError(sent.error().text().c_str());
      break;
    }
    auto result = client.ReceivePublish();
    if (!result || !*result) {
      state.SkipWithError(result ? "mqtt_receive_failed" : result.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize((*result)->payload);
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreRoundTripOwnSession)->UseRealTime();

void BM_CoreRoundTripMosquittoClients(benchmark::State& state) {
  CoreOnBroker env("bench-core");
  if (!env.core) {
    state.SkipWithError(("broker or core did not start: " + env.error).c_str());
    return;
  }
  auto results = base::testkit::MosquittoSubscriber::Start(env.broker->port(), kResults, 1'000'000);
  if (!results) {
    state.SkipWithError("mosquitto_sub did not subscribe");
    return;
  }
  const std::string port = std::to_string(env.broker->port());
  for (auto _ : state) {
    if (!base::testkit::RunClient("/usr/bin/mosquitto_pub",
                                  {"-h", "127.0.0.1", "-p", port, "-t", kCommands, "-m", kCommand}) ||
        results->Messages(1).size() != 1) {
      state.SkipWithError("mosquitto_pub or mosquitto_sub failed");
      break;
    }
  }
  state.counters["round_trips_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CoreRoundTripMosquittoClients)->UseRealTime();

}  // namespace
BENCHMARK_MAIN();
