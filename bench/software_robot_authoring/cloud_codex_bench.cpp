// One short turn of the Codex client over the cloud bridge against a floor: one plain
// libcurl POST of the same body to the same FakeCloud per request line (turn/start
// alone, as the bridge sends it), with base/json's reader on the answer. Target: the
// bridge's turn latency within 1.2 of the floor's. Times are wall-clock.
// The bridge answers the client's requests on the caller's thread, as the floor posts, so
// both show about two context switches per turn. Two references beside them show what a
// hand-off between threads costs here: the floor's POST made by a waiting thread that the
// caller wakes and waits for (what a task per line with the client's reader cost), and made
// from a fresh thread each time. The run ends with the ratios of the medians.
// "own_us" is a turn's wall time outside the HTTP call (for the floor: its reader), the
// part this code spends; it moves far less with the machine's load than the ratio does.
// On a shared machine, run many short interleaved repetitions:
//   --benchmark_repetitions=40 --benchmark_min_time=0.05 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "apps/marrowfin/domain/software_robot_authoring/cloud_codex.h"
#include "base/http/client.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_cloud.h"

namespace {

namespace sra = apps::marrowfin::domain::software_robot_authoring;
namespace j = base::json;

constexpr const char* kShortTurnScript = R"({"methods":{"turn/start":{"steps":[{"respond":{}},
  {"notify":"item/completed","params":{"turnId":"${turnId}","item":{"type":"agentMessage","id":"m1","text":"done"}}},
  {"notify":"thread/tokenUsage/updated","params":{"turnId":"${turnId}","tokenUsage":{"last":{"inputTokens":5,"totalTokens":9}}}},
  {"notify":"turn/completed","params":{"turn":{"id":"${turnId}","status":"completed"}}}]}}})";

// Context switches of the whole process so far (every thread's, voluntary or not).
int64_t ProcessSwitches() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw + u.ru_nivcsw;
}

// Reports the context switches per iteration beside the time: a hand-off shows there
// whatever the machine's load.
class SwitchCounter {
 public:
  explicit SwitchCounter(benchmark::State& state) : state_(state), start_(ProcessSwitches()) {}
  ~SwitchCounter() {
    if (state_.iterations() > 0)
      state_.counters["switches"] =
          static_cast<double>(ProcessSwitches() - start_) / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  int64_t start_;
};

struct Cloud {
  base::testkit::FakeCloud cloud;
  std::shared_ptr<base::http::Client> http = std::make_shared<base::http::Client>();
  // Wall time spent inside the HTTP call itself, so a turn's own work can be told apart.
  std::chrono::steady_clock::duration posting{};
  Cloud() {
    auto server = base::testkit::FakeAppServer::FromScript(kShortTurnScript);
    base::testkit::ServeCloudCodexRpc(cloud,
                                      std::shared_ptr<base::testkit::FakeAppServer>(std::move(*server)));
  }
  base::Result<std::string> Post(const base::Context& ctx, const std::string& body) {
    const auto start = std::chrono::steady_clock::now();
    auto rs = http->Do(ctx, {.method = "POST",
                             .url = cloud.url() + std::string(sra::kCloudCodexRpcPath),
                             .headers = {{"Content-Type", "application/json"}},
                             .body = body});
    posting += std::chrono::steady_clock::now() - start;
    if (!rs) return base::Fail(rs.error());
    return rs->body;
  }
  sra::CloudPostFunc PostFunc() {
    return [this](const base::Context& ctx, std::string_view, const j::Value& request, j::Value& response) {
      auto body = j::Write(request);
      if (!body) return base::Status(base::Fail(body.error()));
      auto rs = Post(ctx, *body);
      if (!rs) return base::Status(base::Fail(rs.error()));
      auto v = j::Read(*rs);
      if (!v) return base::Status(base::Fail(sra::kCloudResponseInvalid));
      response = std::move(*v);
      return base::Ok();
    };
  }
};

// Reports "own_us" for the loop that ran since it was made: its wall time per iteration
// less the time inside the HTTP call.
class OwnTime {
 public:
  OwnTime(benchmark::State& state, Cloud& cloud)
      : state_(state), cloud_(cloud), start_(std::chrono::steady_clock::now()) {
    cloud_.posting = {};
  }
  ~OwnTime() {
    if (state_.iterations() == 0) return;
    const auto own = std::chrono::steady_clock::now() - start_ - cloud_.posting;
    state_.counters["own_us"] =
        std::chrono::duration<double, std::micro>(own).count() / static_cast<double>(state_.iterations());
  }

 private:
  benchmark::State& state_;
  Cloud& cloud_;
  std::chrono::steady_clock::time_point start_;
};

void BM_BridgeShortTurn(benchmark::State& state) {
  Cloud cloud;
  auto client = sra::newCloudCodexClient(cloud.PostFunc());
  const auto ctx = base::Context::Background();
  if (!client || !(*client)->Initialize(ctx)) return state.SkipWithError("initialize failed");
  auto thread = (*client)->StartThread(ctx, {.WorkingDirectory = "/tmp"});
  if (!thread) return state.SkipWithError("thread failed");
  SwitchCounter switches(state);
  // The turn's time outside the HTTP call: the client's and the bridge's own work.
  OwnTime own(state, cloud);
  for (auto _ : state) {
    auto turn = (*client)->RunTurn(ctx, *thread, "go");
    if (!turn || turn->Status != "completed") return state.SkipWithError("turn failed");
  }
}
BENCHMARK(BM_BridgeShortTurn)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_FloorPlainPost(benchmark::State& state) {
  Cloud cloud;
  const auto ctx = base::Context::Background();
  const std::string body =
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})";
  SwitchCounter switches(state);
  OwnTime own(state, cloud);
  for (auto _ : state) {
    auto rs = cloud.Post(ctx, body);
    if (!rs || !j::Read(*rs)) return state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_FloorPlainPost)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor's POST from a fresh thread each time, as the bridge posts each line.
void BM_FloorPostFromNewThread(benchmark::State& state) {
  Cloud cloud;
  const auto ctx = base::Context::Background();
  const std::string body =
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})";
  SwitchCounter switches(state);
  for (auto _ : state) {
    bool ok = false;
    std::thread([&] {
      auto rs = cloud.Post(ctx, body);
      ok = rs && j::Read(*rs);
    }).join();
    if (!ok) return state.SkipWithError("post failed");
  }
}
BENCHMARK(BM_FloorPostFromNewThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor's POST by one waiting thread: the caller wakes it and waits for its answer.
void BM_FloorPostViaWaitingThread(benchmark::State& state) {
  Cloud cloud;
  const auto ctx = base::Context::Background();
  const std::string body =
      R"({"id":3,"jsonrpc":"2.0","method":"turn/start","params":{"input":[{"text":"go","type":"text"}],"threadId":"thread-1"}})";
  std::mutex mu;  // guards asked, answered, ok, stop
  std::condition_variable cv;
  int64_t asked = 0, answered = 0;
  bool ok = true, stop = false;
  std::thread poster([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return stop || asked > answered; });
      if (stop) return;
      lock.unlock();
      auto rs = cloud.Post(ctx, body);
      const bool good = rs && j::Read(*rs);
      lock.lock();
      ok = ok && good;
      ++answered;
      cv.notify_all();
    }
  });
  SwitchCounter switches(state);
  for (auto _ : state) {
    std::unique_lock lock(mu);
    ++asked;
    cv.notify_all();
    cv.wait(lock, [&] { return answered == asked; });
    if (!ok) {
      lock.unlock();
      state.SkipWithError("post failed");
      break;
    }
  }
  {
    std::lock_guard lock(mu);
    stop = true;
  }
  cv.notify_all();
  poster.join();
}
BENCHMARK(BM_FloorPostViaWaitingThread)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The console output followed by the ratios to the floor.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Aggregate && !median) continue;
      Seen& s = seen_[r.run_name.function_name];
      if (median || !s.median) s = {r.GetAdjustedRealTime(), median};
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    auto get = [&](const char* name) {
      auto it = seen_.find(name);
      return it == seen_.end() ? 0.0 : it->second.time;
    };
    const double floor = get("BM_FloorPlainPost");
    if (floor <= 0) return;
    if (double t = get("BM_BridgeShortTurn"); t > 0)
      std::printf("\nbridge short turn / floor: %.2f (target <= 1.20)\n", t / floor);
    if (double t = get("BM_FloorPostViaWaitingThread"); t > 0)
      std::printf("floor through a waiting thread / floor: %.2f\n", t / floor);
    if (double t = get("BM_FloorPostFromNewThread"); t > 0)
      std::printf("floor from a new thread / floor: %.2f\n", t / floor);
  }

 private:
  struct Seen {
    double time = 0;
    bool median = false;
  };
  std::map<std::string, Seen> seen_;
};

}  // namespace

int main(int argc, char** argv) {
  bool console = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--benchmark_format=") && arg != "--benchmark_format=console") console = false;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (console) {
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  return 0;
}
