// One cloud "general/control" command from a python3 paho publisher to the manager's
// message handler: through mosquitto, the cloud session, the routing and the command table
// to a bus module at 362 (BM_GeneralControlToManager). The floor is a paho round trip
// through the same broker: the same publisher's message reaching a paho subscriber in the
// same python process (BM_PahoRoundTripFloor). Each iteration sends one command, driven
// through a FIFO; p50 and p99 are reported per run. Target: p50 within 1.5x of the floor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/testkit/child_process.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"
#include "bench/legacy/mqtt_bench_session.h"
#include "legacy/mqtt/mqtt_client.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/process_state.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads a topic per line from the FIFO and publishes one command on it; a subscriber on
// "bench/floor/#" prints "got" for each message it receives.
constexpr const char* kPublisher = R"(
import sys, paho.mqtt.client as mqtt
port, fifo = int(sys.argv[1]), sys.argv[2]
def on_message(c, u, m):
    print("got", flush=True)
sub = mqtt.Client(client_id="bench-floor-sub", protocol=mqtt.MQTTv311)
sub.on_message = on_message
sub.connect("127.0.0.1", port, 30)
sub.subscribe("bench/floor/#", qos=0)
sub.loop_start()
pub = mqtt.Client(client_id="bench-pub", protocol=mqtt.MQTTv311)
pub.connect("127.0.0.1", port, 30)
pub.loop_start()
import time
time.sleep(0.5)
print("ready", flush=True)
payload = '{"cmd_type":"general","cmd":"control","dev_id":3,"luminance":40,"msg_id":"b1"}'
with open(fifo) as f:
    for line in f:
        pub.publish(line.strip(), payload, qos=0)
)";

class Manager : public legacy::xmbs::XMBS_MsgQueueBase {
 public:
  Manager() : XMBS_MsgQueueBase(nullptr) {
    legacy::xmbs::XMBS_RegisterModule(this, legacy::xmbs::kModuleIdManager);
    Start();
  }
  ~Manager() override {
    Stop();
    UnregisterModule();
  }
  int OnMessage(legacy::xmbs::XMBS_CTpdu& m) override {
    if (m.msgId != 0x402D002C) return 0;
    std::lock_guard lock(mu_);
    ++count_;
    cv_.notify_all();
    return 0;
  }
  bool WaitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

struct Bench {
  std::unique_ptr<base::testkit::MosquittoBroker> broker;
  base::testkit::TempDir dir{"bench-mqtt-cmd"};
  std::unique_ptr<base::testkit::ChildProcess> peer;
  int fd = -1;
  std::string error;
  Bench() {
    auto started = base::testkit::MosquittoBroker::Start({});
    if (!started) {
      error = started.error().text();
      return;
    }
    broker = std::move(*started);
    const std::string script = dir.File("publisher.py");
    std::ofstream(script) << kPublisher;
    const std::string fifo = dir.File("commands");
    ::mkfifo(fifo.c_str(), 0600);
    peer = base::testkit::ChildProcess::Start("/usr/bin/python3",
                                              {script, std::to_string(broker->port()), fifo});
    if (peer) fd = ::open(fifo.c_str(), O_WRONLY);
    auto line = peer ? peer->ReadStdoutLine(std::chrono::seconds(60)) : std::nullopt;
    if (!line || *line != "ready") error = "publisher did not start";
  }
  void Send(const std::string& topic) {
    const std::string line = topic + "\n";
    (void)!::write(fd, line.data(), line.size());
  }
};

Bench& Shared() {
  // One broker and publisher for the whole run, stopped when the program ends (leaked
  // ones outlived it).
  static Bench b;
  return b;
}

void Report(benchmark::State& state, std::vector<double> us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_GeneralControlToManager(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  const auto old = std::filesystem::current_path();
  bench_legacy::PrepareCloudSession(b.dir.path(), b.broker->port());
  // The module's log as the runtime writes it: a real file at the runtime's level.
  legacy::xmbs::XMBS_TraceLog log(b.dir.File("mqttclient.log").c_str(), 1,
                                  legacy::xmbs::kTraceLogDefaultLimit);
  Manager manager;
  std::vector<double> us;
  {
    legacy::mqtt::Mqttclient session(360, legacy::xmbs::XMBS_CTstring("MQTTClient"), &log);
    if (!bench_legacy::StartCloudSession(session, *b.broker)) {
      state.SkipWithError("the session did not come up");
    }
    int n = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      b.Send("bench/cloud/in");
      if (!manager.WaitFor(++n)) {
        state.SkipWithError("the command did not reach the manager");
        break;
      }
      const double s = std::chrono::duration<double>(Clock::now() - t0).count();
      state.SetIterationTime(s);
      us.push_back(s * 1e6);
    }
  }
  std::filesystem::current_path(old);
  Report(state, us);
}

void BM_PahoRoundTripFloor(benchmark::State& state) {
  Bench& b = Shared();
  if (!b.error.empty()) {
    state.SkipWithError(b.error.c_str());
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    b.Send("bench/floor/in");
    auto line = b.peer->ReadStdoutLine(std::chrono::seconds(30));
    if (!line || *line != "got") {
      state.SkipWithError("the floor subscriber missed a message");
      break;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(s);
    us.push_back(s * 1e6);
  }
  Report(state, us);
}

BENCHMARK(BM_GeneralControlToManager)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);
BENCHMARK(BM_PahoRoundTripFloor)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
