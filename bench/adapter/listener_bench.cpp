// The adapter's HTTP listener under concurrent keep-alive clients: the ready route and a
// desktop.echo invoke at 1, 16, 64 and 256 connections, each a thread of its own sending
// one request after another. Reports requests/s, p50 and p99 latency, and how many
// answers were 503 (the bound of requests in progress) or were lost (no whole answer).
// In process by default; with BENCH_LISTENER_ADDR=127.0.0.1:<port> it drives a running
// tessiadapter instead, and with BENCH_LISTENER_PID=<pid> it also reports that process's
// address space (VmSize now, VmPeak so far, in MiB) after each run.
//   build/bench/bench_listener --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/dispatch/invoke.h"

namespace {

namespace adapter = veskcore::adapter;

constexpr std::string_view kReadyRequest = "GET /orvanta/v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

std::string InvokeRequest() {
  const std::string body =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","instance_code":"desk-01",)"
      R"("task_id":"task-1","domain_code":"office","task_code":"t","tool_name":"desktop.echo",)"
      R"("executor_type":"local_skill","arguments":{"text":"hello","n":42}})";
  return "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The adapter's route table on base/http with the adapter's own options, as tessiadapter
// serves it.
class InProcessAdapter {
 public:
  InProcessAdapter() {
    char tmpl[] = "/tmp/bench-listener-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir_ = tmpl;
    adapter::Config cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir_;
    server_ = adapter::NewServer(cfg);
    http_ = std::make_unique<base::http::Server>(server_->Handler(), adapter::invokeServerOptions());
    if (!http_->Listen("127.0.0.1:0")) std::abort();
  }
  ~InProcessAdapter() {
    http_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  int port() const { return http_->port(); }

 private:
  std::string dir_;
  std::shared_ptr<adapter::Server> server_;
  std::unique_ptr<base::http::Server> http_;
};

int TargetPort() {
  if (const char* addr = std::getenv("BENCH_LISTENER_ADDR")) {
    const std::string a = addr;
    return std::atoi(a.c_str() + a.rfind(':') + 1);
  }
  static auto* server = new InProcessAdapter();  // for the whole run
  return server->port();
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{30, 0};  // a lost answer is counted, not waited for forever
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// The status of one whole answer (its head and Content-Length bytes, or everything up to
// the close for an answer without a length); 0 when none came whole. `closes` tells
// whether the server ends the connection after it.
int ReadAnswer(int fd, std::string& buf, bool& closes) {
  buf.clear();
  char chunk[8192];
  std::size_t need = std::string::npos;
  bool until_close = false;
  for (;;) {
    if (need != std::string::npos && buf.size() >= need) break;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      if (until_close && n == 0) break;
      return 0;
    }
    buf.append(chunk, static_cast<std::size_t>(n));
    if (need == std::string::npos && !until_close) {
      const auto end = buf.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      std::string head = buf.substr(0, end);
      for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      closes = head.find("\r\nconnection: close") != std::string::npos;
      const auto cl = head.find("\r\ncontent-length:");
      if (cl == std::string::npos) {
        until_close = true;
      } else {
        need = end + 4 + std::stoul(head.substr(cl + 17));
      }
    }
  }
  if (buf.size() < 12 || !buf.starts_with("HTTP/1.1 ")) return 0;
  return std::atoi(buf.c_str() + 9);
}

struct Totals {
  std::vector<double> latencies_us;
  long long refused = 0;  // 503
  long long lost = 0;     // no whole answer, or not the expected one
  double seconds = 0;
};

// `connections` clients, each sending `per_connection` requests in turn on one kept-alive
// connection (a new one after an answer that closes it).
Totals RunLoad(int port, const std::string& request, std::string_view expect, int connections,
               int per_connection) {
  std::vector<std::vector<double>> per(connections);
  std::atomic<long long> refused{0}, lost{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(connections);
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = Connect(port);
      std::string buf;
      per[c].reserve(per_connection);
      ++ready;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < per_connection; ++i) {
        if (fd < 0) fd = Connect(port);
        const auto t0 = std::chrono::steady_clock::now();
        bool closes = false;
        int status = 0;
        if (fd >= 0 && ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(request.size())) {
          status = ReadAnswer(fd, buf, closes);
        }
        if (status == 200 && buf.find(expect) != std::string::npos) {
          per[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        } else if (status == 503) {
          ++refused;
        } else {
          ++lost;
          closes = true;
        }
        if (closes && fd >= 0) {
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  while (ready < connections) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Totals t;
  t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& v : per) t.latencies_us.insert(t.latencies_us.end(), v.begin(), v.end());
  t.refused = refused;
  t.lost = lost;
  return t;
}

// "VmSize"/"VmPeak" of the driven process in MiB, -1 when unknown.
double VmMiB(const char* key) {
  const char* pid = std::getenv("BENCH_LISTENER_PID");
  if (pid == nullptr) return -1;
  std::ifstream in(std::string("/proc/") + pid + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(std::string(key) + ":"))
      return std::atof(line.c_str() + std::strlen(key) + 1) / 1024;
  }
  return -1;
}

void Run(benchmark::State& state, const std::string& request, std::string_view expect, int total) {
  // 256 client sockets and the server's own, in process.
  rlimit nofile{};
  ::getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_cur < 4096 && nofile.rlim_max >= 4096) {
    nofile.rlim_cur = 4096;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  const int port = TargetPort();
  const int connections = static_cast<int>(state.range(0));
  const int per_connection = std::max(20, total / connections);
  Totals all;
  for (auto _ : state) {
    Totals t = RunLoad(port, request, expect, connections, per_connection);
    state.SetIterationTime(t.seconds);
    all.seconds += t.seconds;
    all.refused += t.refused;
    all.lost += t.lost;
    all.latencies_us.insert(all.latencies_us.end(), t.latencies_us.begin(), t.latencies_us.end());
  }
  std::sort(all.latencies_us.begin(), all.latencies_us.end());
  const auto& l = all.latencies_us;
  state.counters["req_per_s"] = static_cast<double>(l.size()) / all.seconds;
  state.counters["p50_us"] = l.empty() ? 0 : l[l.size() / 2];
  state.counters["p99_us"] = l.empty() ? 0 : l[std::min(l.size() - 1, l.size() * 99 / 100)];
  state.counters["refused_503"] = static_cast<double>(all.refused);
  state.counters["lost"] = static_cast<double>(all.lost);
  if (const double size = VmMiB("VmSize"); size >= 0) {
    state.counters["vm_size_mib"] = size;
    state.counters["vm_peak_mib"] = VmMiB("VmPeak");
  }
  state.SetItemsProcessed(static_cast<long long>(l.size()));
}

void BM_Ready(benchmark::State& state) { Run(state, std::string(kReadyRequest), "\"ready\":true", 40000); }
void BM_EchoInvoke(benchmark::State& state) { Run(state, InvokeRequest(), "\"msg\":\"ok\"", 20000); }

BENCHMARK(BM_Ready)
    ->Name("ready")
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_EchoInvoke)
    ->Name("invoke/desktop.echo")
    ->ArgName("connections")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
