// The workflow state file under concurrent changes, on disk: how many times the file is
// replaced and how long a change waits until it is written.
//
// BM_ConcurrentCompletions: 1, 8 or 32 threads finish instances of a store holding 100,
// 1,000 or 5,000 instances (node run, event, status, then SaveMemory, as a coordinator's
// last checkpoint does). Reports the file's replacements per second (counted by inotify,
// so the figure does not depend on the code under test), replacements per completion and
// the time each completion took, mean, median and 90th percentile.
//
// BM_RestartRecovery: a state file of 670 instances (about 12.8 MB), 486 of them fresh
// starts, loaded into a new store; every running instance then runs on a thread of its own
// with a checkpoint that saves the file, and is saved once more after its run, as the
// adapter resumes them after a restart. host_lock=1 puts one mutex around every save, as
// the adapter's persistence lock did. Reports the seconds until the last run ended, and
// the answer times of durable prepared starts made meanwhile, one every 100 ms.
//
// BM_ConcurrentStarts: 1, 8 or 32 threads make durable prepared starts over that store of
// 670 instances, with nothing else running; the answer time of each start.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <latch>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace {

namespace fs = std::filesystem;
using namespace workflow::runtimev1;
using Clock = std::chrono::steady_clock;

const Identity kOwner{"ent", "u1"};
const Identity kStarter{"ent-1", "user-1"};  // the identity of the prepared-start fixture
constexpr int kSkills = 4;
// Output text of each skill node: a finished instance then takes about 19 KB of the file,
// what the adapter's instances took where 670 of them made 12.8 MB.
constexpr size_t kOutputBytes = 2600;

// A fresh directory under the temporary directory, removed at exit.
struct TempTree {
  TempTree() {
    std::string tmpl = (fs::temp_directory_path() / "state-commit-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

const fs::path& Dir() {
  static const TempTree tree;
  return tree.path;
}

class PayloadExecutor final : public NodeExecutor {
 public:
  NodeExecutionOutcome Execute(const base::Context&, NodeExecutionRequest request) override {
    NodeExecutionOutcome out;
    out.result.dispatch_id = std::move(request.existing_dispatch_id);
    std::string text;
    text.reserve(kOutputBytes);
    while (text.size() < kOutputBytes)
      text += "scene " + std::to_string(text.size()) + " of the storyboard; ";
    out.result.output = json::Object{{"summary", json::Value(std::move(text))}};
    return out;
  }
};

std::string InstanceID(int i) { return "wfi_" + std::to_string(100000 + i); }

// A store of n instances, the first `fresh` of them just started (entry node ready, as a
// prepared start leaves them), the others run to their end.
bool Fill(Service& svc, int n, int fresh) {
  PayloadExecutor executor;
  const Coordinator c{.service = &svc, .executor = &executor};
  for (int i = 0; i < n; ++i) {
    InstanceRecord r = testing::PlainInstance("ent", "u1", InstanceID(i), kSkills);
    r.status = "running";
    r.started_at = r.updated_at = testing::T0().Add(std::chrono::seconds(i));
    r.input = {{"topic", json::Value("instance " + std::to_string(i))}};
    if (!svc.InsertInstance(r)) return false;
    if (!svc.RecordNodeRun(
            kOwner, {.instance_id = r.instance_id, .node_id = "start", .attempt = 1, .status = "ready"}) ||
        !svc.RecordEvent(kOwner,
                         {.instance_id = r.instance_id, .type = "instance.created", .status = "running"}) ||
        !svc.RecordEvent(
            kOwner,
            {.instance_id = r.instance_id, .node_id = "start", .type = "node.ready", .status = "ready"})) {
      return false;
    }
    if (i >= fresh && !c.Run(base::Context::Background(), kOwner, r.instance_id)) return false;
  }
  return true;
}

// The state file of n instances (fresh of them just started), made once per run.
const fs::path& Template(int n, int fresh) {
  static std::mutex mu;
  static std::map<std::pair<int, int>, fs::path> made;
  std::lock_guard lock(mu);
  auto [it, inserted] = made.try_emplace({n, fresh});
  if (inserted) {
    Service svc;
    const fs::path path = Dir() / ("template-" + std::to_string(n) + "-" + std::to_string(fresh)) / "u1.json";
    if (Fill(svc, n, fresh) && svc.SaveMemory(path)) it->second = path;
  }
  return it->second;
}

// Counts the replacements of one file: every atomic replace ends in a rename onto it. The
// renames away are watched too: the kernel merges an event into an identical one still
// unread, and each rename's away event comes between two onto the file.
class ReplaceCounter {
 public:
  explicit ReplaceCounter(const fs::path& file) : name_(file.filename().string()) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0) ::inotify_add_watch(fd_, file.parent_path().c_str(), IN_MOVED_TO | IN_MOVED_FROM);
  }
  ~ReplaceCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Replacements since the last call; call often enough that the kernel's queue (16,384
  // events by default, two a replacement) does not overflow.
  int64_t Take() {
    int64_t n = 0;
    alignas(inotify_event) char buf[64 * 1024];
    for (;;) {
      const ssize_t got = ::read(fd_, buf, sizeof buf);
      if (got <= 0) break;
      for (ssize_t at = 0; at < got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
        if (ev->mask & IN_Q_OVERFLOW) overflowed_ = true;
        if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && name_ == ev->name) ++n;
        at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return n;
  }
  bool overflowed() const { return overflowed_; }

 private:
  std::string name_;
  int fd_ = -1;
  bool overflowed_ = false;
};

// The prepared-start fixture is valid at T0: the stores that take starts read this clock.
const base::Clock& StartClock() {
  static const base::FakeClock clock(testing::T0());
  return clock;
}

// The video contracts the prepared-start fixture's instances are checked with.
const workflow::testing::ScriptedVideoContracts& Video() {
  static const workflow::testing::ScriptedVideoContracts video;
  return video;
}

// Durable starts of the fixture's prepared start, each under its own start request id,
// until `stop` is set or `count` are made, `pause` between two; their answer times in
// seconds.
std::vector<double> StartLoop(Service& svc, const fs::path& path, const std::string& tag, int count,
                              const std::atomic<bool>* stop, std::atomic<bool>& failed,
                              std::chrono::milliseconds pause = {}) {
  static const workflow::PreparedWorkflowStartRecord prepared = testing::PreparedVideoRecord();
  std::vector<double> took;
  for (int k = 0; k < count && !(stop && stop->load()); ++k) {
    workflow::PreparedWorkflowStartRecord record = prepared;
    record.start_request_id = "start-" + tag + "-" + std::to_string(k);
    const auto t0 = Clock::now();
    if (auto st = svc.StartPreparedWorkflowDurable(kStarter, record.workflow_definition, record, path); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().text().c_str());
      failed = true;
      break;
    }
    took.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  return took;
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// Completions in all, so that each case writes a comparable amount.
int CompletionsFor(int instances) { return instances <= 100 ? 384 : instances <= 1000 ? 192 : 96; }

void BM_ConcurrentCompletions(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const int instances = static_cast<int>(state.range(1));
  const fs::path& source = Template(instances, 0);
  if (source.empty()) return state.SkipWithError("fill");
  const int per_thread = std::max(1, CompletionsFor(instances) / threads);
  int64_t writes = 0, completions = 0;
  double seconds = 0;
  std::vector<double> latencies;
  uintmax_t bytes = 0;
  for (auto _ : state) {
    Service svc;
    if (!svc.LoadMemory(source)) return state.SkipWithError("load");
    const fs::path path =
        Dir() / ("completions-" + std::to_string(threads) + "-" + std::to_string(instances)) / "u1.json";
    if (!svc.SaveMemory(path)) return state.SkipWithError("first save");
    ReplaceCounter counter(path);
    if (!counter.ok()) return state.SkipWithError("inotify");
    std::vector<std::vector<double>> took(threads);
    std::atomic<bool> failed{false};
    std::latch go(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        go.arrive_and_wait();
        for (int k = 0; k < per_thread; ++k) {
          const std::string id = InstanceID((t + threads * k) % instances);
          const auto t0 = Clock::now();
          bool ok =
              svc.RecordNodeRun(
                     kOwner, {.instance_id = id, .node_id = "end", .attempt = 1 + k, .status = "succeeded"})
                  .has_value();
          ok = ok && svc.RecordEvent(kOwner,
                                     {.instance_id = id, .type = "instance.succeeded", .status = "succeeded"})
                         .has_value();
          ok = ok && svc.UpdateInstance(kOwner, id, "succeeded",
                                        json::Object{{"round", json::Value(int64_t{k})}}, std::nullopt)
                         .has_value();
          ok = ok && svc.SaveMemory(path).has_value();
          took[t].push_back(std::chrono::duration<double>(Clock::now() - t0).count());
          if (!ok) failed = true;
        }
      });
    }
    const auto start = Clock::now();
    go.arrive_and_wait();
    for (auto& th : pool) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(elapsed);
    if (failed) return state.SkipWithError("completion");
    writes += counter.Take();
    if (counter.overflowed()) return state.SkipWithError("inotify queue overflowed");
    seconds += elapsed;
    completions += static_cast<int64_t>(threads) * per_thread;
    for (auto& v : took) latencies.insert(latencies.end(), v.begin(), v.end());
    bytes = fs::file_size(path);
  }
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["writes_per_s"] = static_cast<double>(writes) / seconds;
  state.counters["writes_per_completion"] = static_cast<double>(writes) / static_cast<double>(completions);
  state.counters["completions_per_s"] = static_cast<double>(completions) / seconds;
  state.counters["ms_per_completion"] = Mean(latencies) * 1e3;
  state.counters["median_ms"] = Percentile(latencies, 0.5) * 1e3;
  state.counters["p90_ms"] = Percentile(latencies, 0.9) * 1e3;
}

BENCHMARK(BM_ConcurrentCompletions)
    ->ArgNames({"threads", "instances"})
    ->ArgsProduct({{1, 8, 32}, {100, 1000, 5000}})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

constexpr int kRestartInstances = 670;
constexpr int kRestartRunning = 486;

void BM_RestartRecovery(benchmark::State& state) {
  const bool host_lock = state.range(0) != 0;
  const fs::path& source = Template(kRestartInstances, kRestartRunning);
  if (source.empty()) return state.SkipWithError("fill");
  const uintmax_t loaded_bytes = fs::file_size(source);
  int64_t writes = 0;
  uintmax_t bytes = 0;
  std::vector<double> starts;
  for (auto _ : state) {
    Service svc(StartClock(), Video());
    if (!svc.LoadMemory(source)) return state.SkipWithError("load");
    const fs::path path = Dir() / ("restart-" + std::to_string(host_lock)) / "u1.json";
    if (!svc.SaveMemory(path)) return state.SkipWithError("first save");
    ReplaceCounter counter(path);
    if (!counter.ok()) return state.SkipWithError("inotify");
    std::mutex persist;
    auto save = [&]() -> base::Status {
      if (!host_lock) return svc.SaveMemory(path);
      std::lock_guard lock(persist);
      return svc.SaveMemory(path);
    };
    PayloadExecutor executor;
    const Coordinator c{.service = &svc, .executor = &executor, .checkpoint = save};
    std::atomic<int> failed{0};
    std::atomic<bool> done{false};
    // Drains the counter while the runs go on: thousands of renames would overflow it.
    std::thread drain([&] {
      while (!done) {
        writes += counter.Take();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    const auto start = Clock::now();
    std::vector<std::thread> runs;
    for (int i = 0; i < kRestartRunning; ++i) {
      runs.emplace_back([&, i] {
        if (!c.Run(base::Context::Background(), kOwner, InstanceID(i))) ++failed;
        if (!save()) ++failed;
      });
    }
    // A user starting a workflow every 100 ms while the store recovers (at most 100, so
    // the file stays the size of the fault's); the adapter's start takes no persistence lock.
    std::atomic<bool> start_failed{false};
    std::thread starter([&] {
      starts = StartLoop(svc, path, "restart-" + std::to_string(host_lock), 100, &done, start_failed,
                         std::chrono::milliseconds(100));
    });
    for (auto& th : runs) th.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    done = true;
    starter.join();
    drain.join();
    if (start_failed) return state.SkipWithError("start");
    writes += counter.Take();
    state.SetIterationTime(elapsed);
    if (failed) return state.SkipWithError("run");
    if (counter.overflowed()) return state.SkipWithError("inotify queue overflowed");
    for (int i = 0; i < kRestartRunning; ++i) {
      auto inst = svc.GetInstance(kOwner, InstanceID(i));
      if (!inst || inst->status != kStatusSucceeded) return state.SkipWithError("instance not succeeded");
    }
    bytes = fs::file_size(path);
  }
  state.counters["loaded_mb"] = static_cast<double>(loaded_bytes) / 1e6;
  state.counters["file_mb"] = static_cast<double>(bytes) / 1e6;
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["starts"] = static_cast<double>(starts.size());
  state.counters["start_median_ms"] = Percentile(starts, 0.5) * 1e3;
  state.counters["start_p90_ms"] = Percentile(starts, 0.9) * 1e3;
}

void BM_ConcurrentStarts(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const fs::path& source = Template(kRestartInstances, kRestartRunning);
  if (source.empty()) return state.SkipWithError("fill");
  const int per_thread = std::max(2, 96 / threads);
  std::vector<double> latencies;
  int64_t writes = 0;
  for (auto _ : state) {
    Service svc(StartClock(), Video());
    if (!svc.LoadMemory(source)) return state.SkipWithError("load");
    const fs::path path = Dir() / ("starts-" + std::to_string(threads)) / "u1.json";
    if (!svc.SaveMemory(path)) return state.SkipWithError("first save");
    ReplaceCounter counter(path);
    if (!counter.ok()) return state.SkipWithError("inotify");
    std::atomic<bool> failed{false};
    std::vector<std::vector<double>> took(threads);
    std::latch go(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        go.arrive_and_wait();
        took[t] = StartLoop(svc, path, std::to_string(t), per_thread, nullptr, failed);
      });
    }
    const auto start = Clock::now();
    go.arrive_and_wait();
    for (auto& th : pool) th.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (failed) return state.SkipWithError("start");
    writes += counter.Take();
    for (auto& v : took) latencies.insert(latencies.end(), v.begin(), v.end());
  }
  state.counters["writes_per_start"] = static_cast<double>(writes) / static_cast<double>(latencies.size());
  state.counters["median_ms"] = Percentile(latencies, 0.5) * 1e3;
  state.counters["p90_ms"] = Percentile(latencies, 0.9) * 1e3;
}

BENCHMARK(BM_ConcurrentStarts)
    ->ArgNames({"threads"})
    ->Arg(1)
    ->Arg(8)
    ->Arg(32)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

BENCHMARK(BM_RestartRecovery)
    ->ArgNames({"host_lock"})
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
