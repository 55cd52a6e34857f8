// Hydration of one 256 MiB artifact over loopback from the fake cloud (streamed from a
// file) into the transfer cache, beside `curl -o` of the same URL as the floor. Each
// iteration downloads again (the cached file is removed between iterations, untimed).
// Counters: MiB/s, and the process's peak RSS before the first download and after the
// last one (in MiB), to show that memory does not follow the file size. With a digest
// announced the file is hashed once more after it is written; the SHA-256 row shows that
// share on its own.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/http/client.h"
#include "base/lock_map.h"
#include "base/process.h"
#include "base/testkit/fake_artifacts.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/artifact_refs.h"
#include "veskcore/internal/adapter/artifact_transfer.h"

namespace {

namespace fs = std::filesystem;
using namespace veskcore::adapter;

constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
constexpr std::string_view kRef = "artifact://cloud/bench/big.bin";
constexpr std::string_view kRefNoDigest = "artifact://cloud/bench/big-no-digest.bin";

double PeakRssMiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

struct Rig {
  Rig() {
    char tmpl[] = "/tmp/tessiva-artifacts-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    source = dir + "/source.bin";
    {
      std::ofstream out(source, std::ios::binary);
      std::string chunk(1 << 20, '\0');
      for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((i * 131) ^ (i >> 7));
      for (std::uint64_t n = 0; n < kSize; n += chunk.size())
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    store.Put(std::string(kRef), {.file = source, .content_type = "application/octet-stream"});
    store.Put(std::string(kRefNoDigest), {.file = source, .send_digest = false});
    cfg.VeskCloudBaseURL = cloud.url();
    cfg.InstanceToken = "bench";
    cfg.RuntimeDir = dir + "/runtime";
    transfer = std::make_unique<artifacts::Transfer>(cfg, client, locks);
  }
  ~Rig() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir, source;
  base::testkit::FakeCloud cloud;
  base::testkit::FakeArtifacts store{cloud};
  Config cfg;
  base::http::Client client;
  base::LockMap<> locks;
  std::unique_ptr<artifacts::Transfer> transfer;
};

Rig& TheRig() {
  static Rig rig;  // removes its directory at exit
  return rig;
}

void Hydrate(benchmark::State& state, std::string_view ref) {
  Rig& rig = TheRig();
  const double rss_before = PeakRssMiB();
  for (auto _ : state) {
    auto path = rig.transfer->downloadCloudArtifact(base::Context::Background(), std::string(ref));
    if (!path) {
      state.SkipWithError(path.error().text().c_str());
      return;
    }
    state.PauseTiming();
    if (fs::file_size(*path) != kSize) state.SkipWithError("short download");
    fs::remove(*path);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_before_MiB"] = rss_before;
  state.counters["peak_rss_after_MiB"] = PeakRssMiB();
}

void BM_HydrateWithDigest(benchmark::State& state) { Hydrate(state, kRef); }
void BM_HydrateWithoutDigest(benchmark::State& state) { Hydrate(state, kRefNoDigest); }

// The floor: curl writing the same bytes to a file.
void BM_CurlFloor(benchmark::State& state) {
  Rig& rig = TheRig();
  auto curl = base::LookPath("curl");
  if (!curl) {
    state.SkipWithError("curl is needed for the floor");
    return;
  }
  const std::string out = rig.dir + "/curl.bin";
  const std::string url = rig.cloud.url() + "/api/v1/artifacts/content?ref=" + queryEscape(kRef);
  for (auto _ : state) {
    base::ProcessOptions o;
    o.program = *curl;
    o.args = {"-s", "-f", "-o", out, "-H", "Authorization: Bearer bench", url};
    auto r = base::RunProcess(o, base::Context::Background());
    if (!r || !r->Success()) {
      state.SkipWithError("curl failed");
      return;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// What the digest check adds: SHA-256 of the same file read from the page cache.
void BM_Sha256OfTheFile(benchmark::State& state) {
  Rig& rig = TheRig();
  std::string buf(1 << 20, '\0');
  for (auto _ : state) {
    std::ifstream in(rig.source, std::ios::binary);
    base::Sha256Hasher h;
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      h.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    benchmark::DoNotOptimize(h.Finish());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_CurlFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_HydrateWithDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_HydrateWithoutDigest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Sha256OfTheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
