// MCP "tools/call" latency of desktop.echo run at once, one client on one keep-alive
// loopback connection: the adapter's /mcp ("tessi_dispatch", background false) beside the
// MCP SDK's own McpServer over its Streamable HTTP transport in Node (the peer, installed
// by scripts/npm-peers into <build dir>/npm/mcp). Reports p50 and p99 per call.
//   build/bench/bench_mcp --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/process.h"
#include "base/testkit/temp_dir.h"
#include "bench/adapter/loopback_client.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"

namespace {

namespace adapter = veskcore::adapter;
namespace fs = std::filesystem;

// Sends one prepared HTTP request over and over on a single connection and times each answer,
// first against the adapter inside this process and then against a Node process. Request builds
// the two messages once at program start, with a Content-Length taken from the body. Both
// benchmarks bring up their server on first use, keep it in a static, and pass its port to
// Measure, which does the timing and turns the samples into counters.
std::string Request(const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Accept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kOurs = Request(
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"tessi_dispatch","arguments":)"
    R"({"tool_name":"desktop.echo","arguments":{"text":"hello"},"enterprise_code":"ENT-1","background":false}}})");
const std::string kPeer = Request(
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"desktop.echo","arguments":{"text":"hello"}}})");

using bench::ReadAnswer;

// Calls on one connection; the p50/p99 of the per-call times become counters.
void Measure(benchmark::State& state, int port, const std::string& request, std::string_view expect) {
  int fd = bench::ConnectLoopback(port);
  std::string buf;
  std::vector<double> micros;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // A short write counts as a failed call, as does an answer without the expected text, so an
    // error reply cannot pass as a fast call. MSG_NOSIGNAL makes a closed connection show up as a
    // failed send instead of ending the program with SIGPIPE.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()) ||
        !ReadAnswer(fd, buf) || buf.find(expect) == std::string::npos) {
      state.SkipWithError("call failed");
      break;
    }
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  // With 3000 sorted samples this picks index 2970, and the p50 line picks index 1500. The min
  // keeps the index inside the vector.
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_AdapterToolsCallEcho(benchmark::State& state) {
  // Made before the server, so it goes after it when the program ends.
  static const base::testkit::TempDir dir("bench-mcp");
  // The lookup answers nullopt for whatever name it is asked, so settings in the caller's
  // environment do not reach the benchmark.
  adapter::Config cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
  cfg.RuntimeDir = dir.path().string();
  static auto server = adapter::NewServer(cfg);
  static base::http::Server http(server->Handler(), {});
  static const bool listening = static_cast<bool>(http.Listen("127.0.0.1:0"));
  if (!listening) return state.SkipWithError("listen failed");
  // The raw literal keeps its backslashes: the text looked for has escaped quotes, as JSON has
  // when it is carried inside a JSON string.
  Measure(state, http.port(), kOurs, R"(\"status\":\"success\")");
}

// The peer process, started once; its folder goes after it when the program ends.
struct Peer {
  std::unique_ptr<base::testkit::TempDir> work = std::make_unique<base::testkit::TempDir>("bench-mcp");
  std::optional<base::Process> process;
  int port = 0;
  std::string error;
};

Peer& StartPeer() {
  // The lambda runs once per program. A failed start is kept in error, so later calls report the
  // same failure without trying again.
  static Peer peer = [] {
    Peer p;
    // The modules are found from the running binary, not the working directory:
    // build/bench/bench_mcp leads to build/bench/../npm/mcp/node_modules.
    fs::path exe = fs::read_symlink("/proc/self/exe");
    fs::path modules = exe.parent_path() / ".." / "npm" / "mcp" / "node_modules";
    if (!fs::exists(modules / "@modelcontextprotocol" / "sdk")) {
      p.error = "MCP SDK missing at " + modules.string() + ": run scripts/npm-peers <build dir>";
      return p;
    }
    const fs::path& work = p.work->path();
    fs::copy_file(fs::path(TESSIVA_SOURCE_DIR) / "bench/mcp/peer_server.mjs", work / "peer_server.mjs");
    // Node looks for packages by name in node_modules folders from the script's own directory
    // upwards, so the link has to sit beside the copied script.
    fs::create_directory_symlink(modules, work / "node_modules");
    int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto started =
        base::Process::Start({.program = "node",
                              .args = {(work / "peer_server.mjs").string(), (work / "port").string()},
                              .stdout_fd = devnull,
                              .stderr_fd = devnull});
    ::close(devnull);
    if (!started) {
      p.error = started.error().text();
      return p;
    }
    p.process.emplace(std::move(*started));
    // Waits for the script to write its port, at most 600 tries 50 ms apart, about 30 seconds. A
    // missing or still empty file fails the read and leads to another try.
    for (int i = 0; i < 600 && p.port == 0; ++i) {
      std::ifstream in(work / "port");
      if (!(in >> p.port)) {
        p.port = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (p.port == 0) p.error = "peer did not start";
    return p;
  }();
  return peer;
}

void BM_SdkPeerToolsCallEcho(benchmark::State& state) {
  Peer& peer = StartPeer();
  if (!peer.error.empty()) return state.SkipWithError(peer.error.c_str());
  Measure(state, peer.port, kPeer, R"("text":"hello")");
}

// The fixed count gives both sides the same number of samples, so their percentiles are taken at
// the same positions.
BENCHMARK(BM_AdapterToolsCallEcho)->Iterations(3000)->UseRealTime();
BENCHMARK(BM_SdkPeerToolsCallEcho)->Iterations(3000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
