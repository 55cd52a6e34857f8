// Cloud messages routed per second: a python3 paho publisher sends a burst of skill
// payloads to mosquitto; the cloud session receives them, routes each one on its
// message thread and posts it to a bus module, which counts them (BM_SessionRoutes).
// The floor is mosquitto_sub receiving the same burst from the same broker
// (BM_MosquittoSubFloor). Target: the session's rate at least 0.7x of the floor's.
// Time runs from the publisher's first message to the last one counted.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "base/testkit/child_process.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "bench/legacy/mqtt_bench_session.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/process_state.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBurst = 2000;

// Publishes the burst at QoS 0 as fast as the client goes; "start" before the first.
constexpr const char* kPublisher = R"(
import sys, paho.mqtt.client as mqtt
port, topic, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
c = mqtt.Client(client_id="bench-pub", protocol=mqtt.MQTTv311)
c.connect("127.0.0.1", port, 30)
c.loop_start()
print("start", flush=True)
info = None
for i in range(n):
    info = c.publish(topic, '{"skill_id":"bench","n":%d}' % i, qos=0)
info.wait_for_publish()
c.disconnect()
c.loop_stop()
)";

class Counter : public legacy::xmbs::XMBS_MsgQueueBase {
 public:
  explicit Counter(uint32_t id) : XMBS_MsgQueueBase(nullptr) {
    legacy::xmbs::XMBS_RegisterModule(this, id);
    Start();
  }
  ~Counter() override {
    Stop();
    UnregisterModule();
  }
  int OnMessage(legacy::xmbs::XMBS_CTpdu&) override {
    std::lock_guard lock(mu_);
    ++count_;
    if (count_ >= want_) cv_.notify_all();
    return 0;
  }
  void Expect(int n) {
    std::lock_guard lock(mu_);
    count_ = 0;
    want_ = n;
  }
  bool Wait() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(120), [&] { return count_ >= want_; });
  }

 private:
  std::mutex mu_;  // guards count_, want_
  std::condition_variable cv_;
  int count_ = 0, want_ = 0;
};

struct Bench {
  std::unique_ptr<base::testkit::MosquittoBroker> broker;
  base::testkit::TempDir dir{"bench-mqtt"};
  std::string script;
  std::string error;
  Bench() {
    auto started = base::testkit::MosquittoBroker::Start({});
    if (!started) {
      error = started.error().text();
      return;
    }
    broker = std::move(*started);
    script = dir.File("publisher.py");
    std::ofstream(script) << kPublisher;
  }
  // Starts the publisher and returns once it is about to send.
  std::unique_ptr<base::testkit::ChildProcess> Publish(const std::string& topic) {
    auto p = base::testkit::ChildProcess::Start(
        "/usr/bin/python3", {script, std::to_string(broker->port()), topic, std::to_string(kBurst)});
    if (!p) return nullptr;
    auto line = p->ReadStdoutLine(std::chrono::seconds(60));
    if (!line || *line != "start") return nullptr;
    return p;
  }
};

Bench& Shared() {
  // One broker for the whole run, stopped when the program ends (a leaked one outlived it).
  static Bench b;
  return b;
}

void BM_SessionRoutes(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.broker) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const auto old = std::filesystem::current_path();
  bench_legacy::PrepareCloudSession(b.dir.path(), b.broker->port());
  // The module's log as the runtime writes it: a real file at the runtime's level.
  legacy::xmbs::XMBS_TraceLog log(b.dir.File("mqttclient.log").c_str(), 1,
                                  legacy::xmbs::kTraceLogDefaultLimit);
  Counter skills(legacy::xmbs::kModuleIdSkillCall);
  {
    legacy::mqtt::Mqttclient session(360, legacy::xmbs::XMBS_CTstring("MQTTClient"), &log);
    if (!bench_legacy::StartCloudSession(session, *b.broker)) {
      state.SkipWithError("the session did not come up");
    }
    for (auto _ : state) {
      skills.Expect(kBurst);
      auto pub = b.Publish("bench/cloud/in");
      if (!pub) {
        state.SkipWithError("publisher did not start");
        break;
      }
      const auto t0 = Clock::now();
      if (!skills.Wait()) {
        state.SkipWithError("not every message was routed");
        break;
      }
      state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
      (void)pub->Wait(std::chrono::seconds(60));
    }
  }
  std::filesystem::current_path(old);
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(kBurst) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_MosquittoSubFloor(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.broker) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  for (auto _ : state) {
    auto sub = base::testkit::MosquittoSubscriber::Start(b.broker->port(), "bench/floor/in", kBurst);
    auto pub = sub ? b.Publish("bench/floor/in") : nullptr;
    if (!pub) {
      state.SkipWithError("subscriber or publisher did not start");
      break;
    }
    const auto t0 = Clock::now();
    const auto got = sub->Messages(kBurst, std::chrono::seconds(120));
    if (static_cast<int>(got.size()) != kBurst) {
      state.SkipWithError("mosquitto_sub missed messages");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - t0).count());
    (void)pub->Wait(std::chrono::seconds(60));
  }
  state.counters["msgs_per_s"] =
      benchmark::Counter(static_cast<double>(kBurst) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_SessionRoutes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_MosquittoSubFloor)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
