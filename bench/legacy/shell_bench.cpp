// One shell command round trip on the legacy shell channel (a runtime_control without a
// target, which the channel answers itself with "runtime_control_target_required")
// beside the adapter's framed socket answering "health" (the peer; it answers one
// command per connection). Target: p50 within 1.2x of the peer. p50_us and p99_us are
// reported as counters; the shell is measured on a kept connection and, like the peer,
// with a connection per command.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/shell/socket_comm_module.h"
#include "legacy/xmbs/channel_record.h"
#include "veskcore/internal/socketipc/frame/frame.h"

namespace {

namespace sipc = veskcore::socketipc;
using Clock = std::chrono::steady_clock;

// With TCP_NODELAY, so each small frame goes out at once.
int Connect(int port) {
  const int fd = base::testkit::ConnectLoopback(port);
  const int on = 1;
  if (fd >= 0) (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// One frame out, one frame back.
bool RoundTrip(int fd, const std::string& request, const char* want) {
  if (!sipc::WriteAll(fd, request)) return false;
  sipc::FdReader in(fd, Clock::now() + std::chrono::seconds(30));
  for (;;) {
    auto f = sipc::DecodeFrame(in);
    if (!f) return false;
    if (f->payload.find("\"heartbeat\"") != std::string::npos) continue;
    return f->payload.find(want) != std::string::npos;
  }
}

void Report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

struct Shell {
  // The trace log renames its file to ".bak" when it opens, so it gets a file of its own.
  std::string trace_path =
      (std::filesystem::temp_directory_path() / ("shell_bench_" + std::to_string(::getpid()) + ".log"))
          .string();
  legacy::xmbs::XMBS_TraceLog log{trace_path.c_str(), 0, 1 << 30};
  std::unique_ptr<legacy::shell::CSocketCommModule> module;
  int port = 0;
  Shell() {
    module = std::make_unique<legacy::shell::CSocketCommModule>(365, legacy::xmbs::XMBS_CTstring(""), &log);
    legacy::xmbs::ChannelRecord r;
    r.section = "bench.shell";
    r.kind = "SOCKET";
    r.pid = 39280;
    r.settings["socket.endpoint"] = "server";
    r.settings["socket.bind"] = "127.0.0.1:0";
    r.settings["socket.hb_interval_ms"] = "15000";
    r.settings["socket.hb_timeout_ms"] = "360000";
    module->AddPort(r);
    port = module->ListeningPort(39280);
  }
  ~Shell() {
    module->StopAll();
    std::error_code ec;
    std::filesystem::remove(trace_path, ec);
    std::filesystem::remove(trace_path + ".bak", ec);
  }
};

const std::string kShellRequest =
    sipc::EncodeFrame(legacy::shell::kFrameNamedCommand, R"({"cmd":"runtime_control","action":"cancel"})");
const char* kShellAnswer = "runtime_control_target_required";

void BM_ShellRuntimeControlKeptConnection(benchmark::State& state) {
  Shell shell;
  const int fd = Connect(shell.port);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!RoundTrip(fd, kShellRequest, kShellAnswer)) {
      state.SkipWithError("shell round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::close(fd);
  Report(state, us);
}

void BM_ShellRuntimeControlConnectionPerCommand(benchmark::State& state) {
  Shell shell;
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int fd = Connect(shell.port);
    const bool ok = fd >= 0 && RoundTrip(fd, kShellRequest, kShellAnswer);
    if (fd >= 0) ::close(fd);
    if (!ok) {
      state.SkipWithError("shell round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
}

// The real tessiadapter beside this bench's binary directory, its socket on a free port.
struct Adapter {
  base::testkit::TempDir dir{"shell_bench_adapter"};
  std::optional<base::Process> process;
  int port = 0;
  Adapter() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string program = (exe.parent_path().parent_path() / "bin" / "tessiadapter").string();
    if (!std::filesystem::exists(program, ec)) return;
    port = base::testkit::FreePort();
    base::ProcessOptions o;
    o.program = program;
    auto env = base::EnvironmentWithout(base::CurrentEnvironment(), {"TESSI_DESKTOP_TOKEN"});
    env = base::EnvironmentWith(env, "TESSI_DESKTOP_ADDR",
                                "127.0.0.1:" + std::to_string(base::testkit::FreePort()));
    env = base::EnvironmentWith(env, "TESSI_DESKTOP_SOCKET_ADDR", "127.0.0.1:" + std::to_string(port));
    env = base::EnvironmentWith(env, "TESSI_DESKTOP_RUNTIME_DIR", dir.path().string());
    env = base::EnvironmentWith(env, "TESSI_DESKTOP_AUTO_SYNC", "0");
    o.env = env;
    o.dir = dir.path().string();
    o.stdout_fd = o.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto p = base::Process::Start(o);
    if (o.stdout_fd >= 0) ::close(o.stdout_fd);  // the child has its own copy
    if (!p) return;
    process.emplace(std::move(*p));
    // Ready when its socket answers.
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && !Health()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  bool Health() const {
    const int fd = Connect(port);
    if (fd < 0) return false;
    const bool ok =
        RoundTrip(fd, sipc::EncodeFrame(sipc::kDefaultPacketType, R"({"cmd":"health"})"), "health_result");
    ::close(fd);
    return ok;
  }
  ~Adapter() {
    if (process) {
      process->SignalGroup(SIGTERM);
      (void)process->Wait(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(20)));
    }
  }
};

void BM_AdapterSocketHealth(benchmark::State& state) {
  Adapter adapter;
  if (!adapter.process || !adapter.Health()) {
    state.SkipWithError("tessiadapter not built or not answering");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!adapter.Health()) {
      state.SkipWithError("health round trip failed");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  Report(state, us);
}

BENCHMARK(BM_AdapterSocketHealth)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_ShellRuntimeControlConnectionPerCommand)->Unit(benchmark::kMicrosecond)->Iterations(2000);
BENCHMARK(BM_ShellRuntimeControlKeptConnection)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
