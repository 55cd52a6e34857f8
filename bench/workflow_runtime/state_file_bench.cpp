// The workflow state file: SaveMemory of a store with 100 and 1,000 instances beside the
// floor, writing the same bytes with write + fsync + rename + directory fsync and nothing
// else. SaveMemory adds the encoding under the read lock and the per-path writer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace workflow::runtimev1;

const Identity kOwner{"ent", "u1"};

fs::path BenchDir() {
  static const fs::path dir = [] {
    std::string tmpl = (fs::temp_directory_path() / "state-file-bench-XXXXXX").string();
    return fs::path(::mkdtemp(tmpl.data()) ? tmpl : fs::temp_directory_path().string());
  }();
  return dir;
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

void BM_SaveMemory(benchmark::State& state) {
  Service svc;
  Fill(svc, static_cast<int>(state.range(0)));
  const fs::path path = BenchDir() / "save" / "u1.json";
  for (auto _ : state) {
    if (!svc.SaveMemory(path)) state.SkipWithError("save");
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(fs::file_size(path)));
}

// The floor: the bytes SaveMemory wrote, written the plain durable way.
void BM_WriteFsyncRenameFloor(benchmark::State& state) {
  Service svc;
  Fill(svc, static_cast<int>(state.range(0)));
  const fs::path dir = BenchDir() / "floor";
  const fs::path path = dir / "u1.json";
  if (!svc.SaveMemory(path)) state.SkipWithError("save");
  std::string bytes;
  {
    const int fd = ::open(path.c_str(), O_RDONLY);
    bytes.resize(fs::file_size(path));
    if (::read(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      state.SkipWithError("read");
    ::close(fd);
  }
  const fs::path tmp = dir / ".u1.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write");
    }
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) state.SkipWithError("rename");
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::fsync(dfd);
    ::close(dfd);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

BENCHMARK(BM_SaveMemory)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WriteFsyncRenameFloor)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
