// Hydration of one 256 MiB artifact over loopback from the fake cloud (streamed from a
// file) into the transfer cache, beside `curl -o` of the same URL as the floor. Each
// iteration downloads again (the cached file is removed between iterations, untimed).
// Counters: MiB/s, and the process's peak RSS before the first transfer and after the
// last one (in MiB), to show that memory does not follow the file size. With a digest
// announced the file is hashed while it arrives, on a thread of its own; the floor of a
// checked download is then SHA-256 itself (the SHA-256 row), beside `curl | tee | openssl dgst`.
// Uploads of the same file go to a python3 sink in another process (so its buffers do
// not count here), beside `curl -T file -X POST` (streamed too); the last row sends the body from
// memory, as uploads did before they streamed, to show what the streamed rows save.
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "base/crypto.h"
#include "base/http/client.h"
#include "base/lock_map.h"
#include "base/process.h"
#include "base/testkit/fake_artifacts.h"
#include "base/testkit/fake_cloud.h"
#include "veskcore/internal/adapter/artifacts/artifact_refs.h"
#include "veskcore/internal/adapter/artifacts/artifact_transfer.h"

namespace {

namespace fs = std::filesystem;
using namespace veskcore::adapter;

constexpr std::uint64_t kSize = std::uint64_t{256} << 20;
constexpr std::string_view kRef = "artifact://cloud/bench/big.bin";
constexpr std::string_view kRefNoDigest = "artifact://cloud/bench/big-no-digest.bin";

// Reads each upload to its end without keeping it and answers as the import route does.
constexpr const char* kSinkScript = R"(import http.server, json, os, sys
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def do_POST(self):
        left = int(self.headers.get('Content-Length', '0'))
        while left > 0:
            b = self.rfile.read(min(left, 1 << 20))
            if not b:
                break
            left -= len(b)
        body = json.dumps({'code': 0, 'msg': 'ok', 'data': {'artifact_ref': 'artifact://cloud/bench/up'}}).encode()
        self.send_response(200)
        self.send_header('Content-Type', 'application/json')
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(('127.0.0.1', 0), H)
with open(sys.argv[1] + '.tmp', 'w') as f:
    f.write(str(s.server_address[1]))
os.rename(sys.argv[1] + '.tmp', sys.argv[1])
s.serve_forever()
)";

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

  // The sink's URL, starting it on first use; "" when python3 cannot serve.
  std::string SinkUrl() {
    if (sink_url) return *sink_url;
    sink_url = "";
    const std::string script = dir + "/sink.py";
    const std::string port_file = dir + "/sink.port";
    std::ofstream(script) << kSinkScript;
    auto p = base::Process::Start({.program = "/usr/bin/python3", .args = {script, port_file}});
    if (!p) return "";
    sink.emplace(std::move(*p));
    // Waits for the port the sink wrote (bounded: a sink that never comes up skips the rows).
    for (int i = 0; i < 3000 && !fs::exists(port_file); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(port_file);
    std::string port;
    in >> port;
    if (!port.empty()) sink_url = "http://127.0.0.1:" + port;
    return *sink_url;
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
  std::optional<base::Process> sink;  // killed with the rig
  std::optional<std::string> sink_url;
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

// The floor of a checked download: curl writing the file while openssl hashes the same
// bytes in parallel (the pipes cost a copy each).
void BM_CurlHashFloor(benchmark::State& state) {
  Rig& rig = TheRig();
  auto sh = base::LookPath("sh");
  if (!sh || !base::LookPath("curl") || !base::LookPath("openssl")) {
    state.SkipWithError("sh, curl and openssl are needed for the floor");
    return;
  }
  const std::string out = rig.dir + "/curl.bin";
  const std::string url = rig.cloud.url() + "/api/v1/artifacts/content?ref=" + queryEscape(kRef);
  for (auto _ : state) {
    base::ProcessOptions o;
    o.program = *sh;
    // The URL and path are our own (no quotes in them); the arguments reach sh as data.
    o.args = {
        "-c",
        "curl -s -f -H 'Authorization: Bearer bench' \"$0\" | tee \"$1\" | openssl dgst -sha256 >/dev/null",
        url, out};
    auto r = base::RunProcess(o, base::Context::Background());
    if (!r || !r->Success()) {
      state.SkipWithError("curl | tee | openssl dgst failed");
      return;
    }
    state.PauseTiming();
    fs::remove(out);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// An upload of the 256 MiB file through the artifact transfer, streamed from the file.
void BM_UploadFromFile(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::string url = rig.SinkUrl();
  if (url.empty()) {
    state.SkipWithError("python3 sink did not start");
    return;
  }
  Config cfg = rig.cfg;
  cfg.VeskCloudBaseURL = url;
  cfg.ServiceWorker = true;
  artifacts::Transfer up(cfg, rig.client, rig.locks);
  const double rss_before = PeakRssMiB();
  for (auto _ : state) {
    auto ref = up.uploadCloudArtifactForOperation(base::Context::Background(), rig.source, "bench");
    if (!ref) {
      state.SkipWithError(ref.error().text().c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_before_MiB"] = rss_before;
  state.counters["peak_rss_after_MiB"] = PeakRssMiB();
}

// The floor of an upload: curl sending the same file to the same sink.
void BM_CurlUploadFloor(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::string url = rig.SinkUrl();
  auto curl = base::LookPath("curl");
  if (url.empty() || !curl) {
    state.SkipWithError("curl and the python3 sink are needed for the floor");
    return;
  }
  for (auto _ : state) {
    base::ProcessOptions o;
    o.program = *curl;
    o.args = {"-s",
              "-f",
              "-o",
              "/dev/null",
              "-H",
              "Expect:",
              "-X",
              "POST",
              "-T",
              rig.source,
              url + "/api/v1/artifacts/import?filename=source.bin"};
    auto r = base::RunProcess(o, base::Context::Background());
    if (!r || !r->Success()) {
      state.SkipWithError("curl upload failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The body held whole in memory: the peak grows by the file size. Runs last, since the
// peak it leaves behind would hide the others'.
void BM_UploadWholeInMemory(benchmark::State& state) {
  Rig& rig = TheRig();
  const std::string url = rig.SinkUrl();
  if (url.empty()) {
    state.SkipWithError("python3 sink did not start");
    return;
  }
  const double rss_before = PeakRssMiB();
  for (auto _ : state) {
    std::ifstream in(rig.source, std::ios::binary);
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto rs =
        rig.client.Do(base::Context::Background(),
                      {.method = "POST", .url = url + "/api/v1/artifacts/import", .body = std::move(body)});
    if (!rs || rs->status != 200) {
      state.SkipWithError("upload from memory failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  state.counters["peak_rss_before_MiB"] = rss_before;
  state.counters["peak_rss_after_MiB"] = PeakRssMiB();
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
BENCHMARK(BM_CurlHashFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);
BENCHMARK(BM_Sha256OfTheFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_CurlUploadFloor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_UploadFromFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_UploadWholeInMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
