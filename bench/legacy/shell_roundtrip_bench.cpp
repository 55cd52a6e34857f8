// Back-to-back shell commands on the real VeskCoreLegacyXMBS: 300 `runtime_control` round
// trips (answered by the channel, then followed by the re-sync frames the workflow engine
// and the skill module send) beside 300 `host_state` round trips (one answer, nothing
// after it). The client is a plain socket with the system's defaults, as a desktop shell
// would open it. Target: runtime_control p99 under 5 ms on loopback. p50_us and p99_us
// are counters. TESSIVA_LEGACY_BIN names another runtime binary to measure (e.g. an older
// build); by default the one beside this bench's build directory.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/startup/runtime_environment_testing.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace {

namespace sipc = veskcore::socketipc;
using Clock = std::chrono::steady_clock;

std::string RuntimeBinary() {
  if (const char* b = std::getenv("TESSIVA_LEGACY_BIN"); b != nullptr && *b != '\0') return b;
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return (exe.parent_path().parent_path() / "bin" / "VeskCoreLegacyXMBS").string();
}

// The runtime in a working directory of its own, its shell socket on a free port.
struct Runtime {
  base::testkit::TempDir dir{"shell_roundtrip_bench"};
  std::optional<base::Process> process;
  int port = 0;
  int fd = -1;
  std::optional<sipc::FdReader> in;

  Runtime() {
    const std::string program = RuntimeBinary();
    std::error_code ec;
    if (!std::filesystem::exists(program, ec)) return;
    port = base::testkit::FreePort();
    base::ProcessOptions o;
    o.program = program;
    o.args = {"--stay"};
    o.env = legacy::startup::testing::RuntimeEnvironment("127.0.0.1:" + std::to_string(port));
    o.dir = dir.path().string();
    o.stdout_fd = o.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto p = base::Process::Start(o);
    if (o.stdout_fd >= 0) ::close(o.stdout_fd);
    if (!p) return;
    process.emplace(std::move(*p));
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && (fd = base::testkit::ConnectLoopback(port)) < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (fd >= 0) in.emplace(fd, Clock::now() + std::chrono::hours(1));
  }
  ~Runtime() {
    if (fd >= 0) ::close(fd);
    if (process) {
      process->SignalGroup(SIGTERM);
      (void)process->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    }
  }
  // Sends the request and reads frames until the one holding want; frames left from the
  // previous command (re-syncs, heartbeats) are read past.
  bool RoundTrip(const std::string& request, const char* want) {
    if (!sipc::WriteAll(fd, request)) return false;
    for (;;) {
      auto f = sipc::DecodeFrame(*in);
      if (!f) return false;
      if (f->payload.find(want) != std::string::npos) return true;
    }
  }
};

void Run(benchmark::State& state, const char* body, const char* want) {
  Runtime rt;
  if (!rt.process || rt.fd < 0) {
    state.SkipWithError("VeskCoreLegacyXMBS not built or its shell socket not answering");
    return;
  }
  const std::string request = sipc::EncodeFrame(0x80, body);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!rt.RoundTrip(request, want)) {
      state.SkipWithError("round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["max_us"] = us.back();
}

void BM_RuntimeControlBackToBack(benchmark::State& state) {
  Run(state, R"({"cmd":"runtime_control","action":"cancel","job_id":"bench-job"})", "runtime_control_result");
}

void BM_HostStateBackToBack(benchmark::State& state) {
  Run(state, R"({"cmd":"host_state"})", "host_state_result");
}

BENCHMARK(BM_RuntimeControlBackToBack)->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_HostStateBackToBack)->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
