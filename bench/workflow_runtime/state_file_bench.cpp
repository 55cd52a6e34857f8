// The workflow state file: SaveMemory of a store with 100 and 1,000 instances beside the
// floor, writing the same bytes with write + fsync + rename + directory fsync and nothing
// else. SaveMemory adds the encoding under the read lock and the per-path writer.
//
// BM_SaveBesideFloor runs the two in pairs, alternating which goes first, and reports the
// medians of each and of the per-pair ratios, wall and thread CPU time: fsync times drift
// with whatever else the disk is doing, and a pair sees the same drift on both sides.
// The second argument changes one instance before each pair, so the save re-encodes it.
// BM_SaveBesideFloorInMemory runs the same pairs on /dev/shm: the CPU the save adds, free
// of disk noise.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace workflow::runtimev1;

const Identity kOwner{"ent", "u1"};

// A fresh directory under `under`, removed at exit.
struct TempTree {
  explicit TempTree(const fs::path& under) {
    std::string tmpl = (under / "state-file-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data())) path = tmpl;
  }
  ~TempTree() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  fs::path path;
};

// On disk, or in memory (/dev/shm) where fsync costs nothing and only the CPU is left.
fs::path BenchDir(bool in_memory) {
  static const TempTree disk(fs::temp_directory_path());
  static const TempTree memory(fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path());
  return in_memory ? memory.path : disk.path;
}

// A store with n instances, each with a few events and node runs, as a running adapter
// keeps them.
void Fill(Service& svc, int n) {
  for (int i = 0; i < n; ++i) {
    const std::string id = "wfi_" + std::to_string(i);
    InstanceRecord r = testing::PlainInstance("ent", "u1", id, 3);
    r.input = {{"topic", "instance " + std::to_string(i)}};
    (void)svc.InsertInstance(r);
    for (int e = 0; e < 4; ++e) (void)svc.AppendEvent(kOwner, {.instance_id = id, .type = "node.ready"});
    (void)svc.SaveNodeRun(kOwner, {.instance_id = id, .node_id = "s1", .status = "succeeded"});
  }
}

// A change of one instance that keeps the file's size.
void ChangeOne(Service& svc, int n, int64_t round) {
  const std::string id = "wfi_" + std::to_string(round * 7 % n);
  (void)svc.UpdateInstanceInput(kOwner, id, {{"topic", "changed " + std::to_string(round % 10)}});
}

std::string ReadAll(const fs::path& path) {
  std::string bytes(fs::file_size(path), '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  const ssize_t n = fd < 0 ? -1 : ::read(fd, bytes.data(), bytes.size());
  if (fd >= 0) ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) bytes.clear();
  return bytes;
}

// The plain durable write of bytes over path.
bool FloorWrite(const fs::path& path, const std::string& bytes) {
  const fs::path tmp = path.parent_path() / ".floor.tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
            ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  const int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ok = ok && dfd >= 0 && ::fsync(dfd) == 0;
  if (dfd >= 0) ::close(dfd);
  return ok;
}

double ThreadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Sample {
  double wall = 0;
  double cpu = 0;
};

template <class F>
Sample Measure(F&& f) {
  const double cpu0 = ThreadCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  f();
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(t1 - t0).count(), ThreadCpuSeconds() - cpu0};
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::nth_element(v, v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2));
  return v[v.size() / 2];
}

double Sum(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum;
}

void BM_SaveBesideFloor(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool change = state.range(1) != 0;
  const fs::path dir = BenchDir(state.range(2) != 0);
  if (dir.empty()) return state.SkipWithError("no directory");
  Service svc;
  Fill(svc, n);
  const fs::path save_path = dir / ("save-" + std::to_string(n)) / "u1.json";
  const fs::path floor_path = dir / ("floor-" + std::to_string(n)) / "u1.json";
  if (!svc.SaveMemory(save_path)) return state.SkipWithError("save");
  const std::string bytes = ReadAll(save_path);
  fs::create_directories(floor_path.parent_path());
  if (bytes.empty() || !FloorWrite(floor_path, bytes)) return state.SkipWithError("floor");

  std::vector<double> save_wall, save_cpu, floor_wall, floor_cpu, wall_ratio, cpu_ratio;
  int64_t round = 0;
  for (auto _ : state) {
    if (change) ChangeOne(svc, n, round);
    bool ok = true;
    auto save = [&] { ok = ok && svc.SaveMemory(save_path).has_value(); };
    auto floor = [&] { ok = ok && FloorWrite(floor_path, bytes); };
    Sample s, f;
    if (round % 2 == 0) {
      s = Measure(save);
      f = Measure(floor);
    } else {
      f = Measure(floor);
      s = Measure(save);
    }
    if (!ok) return state.SkipWithError("write");
    state.SetIterationTime(s.wall);
    save_wall.push_back(s.wall);
    save_cpu.push_back(s.cpu);
    floor_wall.push_back(f.wall);
    floor_cpu.push_back(f.cpu);
    wall_ratio.push_back(s.wall / f.wall);
    cpu_ratio.push_back(f.cpu > 0 ? s.cpu / f.cpu : 0);
    ++round;
  }
  state.counters["save_ms"] = Median(save_wall) * 1e3;
  state.counters["floor_ms"] = Median(floor_wall) * 1e3;
  state.counters["wall_ratio"] = Median(wall_ratio);
  // fsync times here fall into a few steps, so the median pair can sit on either side of
  // one; the ratio of the totals shows how often the save lands on the higher step.
  state.counters["wall_ratio_total"] = Sum(save_wall) / Sum(floor_wall);
  state.counters["save_cpu_ms"] = Median(save_cpu) * 1e3;
  state.counters["floor_cpu_ms"] = Median(floor_cpu) * 1e3;
  state.counters["cpu_ratio"] = Median(cpu_ratio);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(BM_SaveBesideFloor)
    ->ArgNames({"instances", "changed", "shm"})
    ->Args({100, 0, 0})
    ->Args({1000, 0, 0})
    ->Args({1000, 1, 0})
    ->Iterations(101)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SaveBesideFloor)
    ->Name("BM_SaveBesideFloorInMemory")
    ->ArgNames({"instances", "changed", "shm"})
    ->Args({100, 0, 1})
    ->Args({1000, 0, 1})
    ->Args({1000, 1, 1})
    ->Iterations(401)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
