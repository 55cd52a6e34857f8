// The dispatch path's costs: desktop.echo invoke throughput and p99 latency over
// loopback keep-alive connections (without a key, and with a fresh idempotency key per
// request so each run also writes its record), and one durable background job save
// beside the floor: a raw write + fsync + rename of the same bytes.
//   build/bench/bench_dispatch --benchmark_counters_tabular=true
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include "bench/adapter/loopback_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/json/record.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/idempotency.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/success_result.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"
#include "veskcore/internal/adapter/dispatch/invoke.h"

namespace {

namespace adapter = veskcore::adapter;

std::string TempDir() {
  char tmpl[] = "/tmp/bench-dispatch-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  return tmpl;
}

std::string EchoBody(const std::string& key) {
  std::string body =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1","instance_code":"desk-01",)"
      R"("task_id":"task-1","domain_code":"office","task_code":"t","tool_name":"desktop.echo",)"
      R"("executor_type":"local_skill","arguments":{"text":"hello","n":42})";
  if (!key.empty()) body += R"(,"idempotency_key":")" + key + "\"";
  return body + "}";
}

class InvokeServer {
 public:
  InvokeServer() : dir_(TempDir()) {
    adapter::Config cfg = adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = dir_;
    server_ = adapter::NewServer(cfg);
    http_ = std::make_unique<base::http::Server>(server_->Handler(), adapter::invokeServerOptions());
    if (!http_->Listen("127.0.0.1:0")) std::abort();
  }
  int port() const { return http_->port(); }

 private:
  std::string dir_;
  std::shared_ptr<adapter::Server> server_;
  std::unique_ptr<base::http::Server> http_;
};

bool RoundTrip(int fd, const std::string& body, std::string& buf) {
  std::string rq = "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, rq.data(), rq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(rq.size())) return false;
  return bench::ReadAnswer(fd, buf) && buf.find("\"msg\":\"ok\"") != std::string::npos;
}

void BM_EchoInvoke(benchmark::State& state) {
  static InvokeServer* server = new InvokeServer();
  static std::atomic<long long> key_seq{0};
  const int connections = static_cast<int>(state.range(0));
  const bool with_key = state.range(1) != 0;
  const int per_connection = 4000 / connections;
  std::vector<double> all;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(connections);
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < connections; ++c) {
      threads.emplace_back([&, c] {
        int fd = bench::ConnectLoopback(server->port());
        std::string buf;
        for (int i = 0; i < per_connection && ok; ++i) {
          std::string body = EchoBody(with_key ? "k-" + std::to_string(key_seq++) : "");
          auto t0 = std::chrono::steady_clock::now();
          if (!RoundTrip(fd, body, buf)) ok = false;
          per[c].push_back(
              std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
        ::close(fd);
      });
    }
    for (auto& t : threads) t.join();
    if (!ok) {
      state.SkipWithError("unexpected answer");
      return;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(s);
    seconds += s;
    for (auto& v : per) all.insert(all.end(), v.begin(), v.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = static_cast<double>(all.size()) / seconds;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.SetItemsProcessed(static_cast<long long>(all.size()));
}
BENCHMARK(BM_EchoInvoke)
    ->Name("invoke/desktop.echo")
    ->ArgNames({"connections", "with_key"})
    ->Args({16, 0})
    ->Args({16, 1})
    ->Iterations(3)
    ->UseManualTime();

adapter::BackgroundJobRecord SampleJob() {
  adapter::BackgroundJobRecord rec;
  rec.schema = std::string(adapter::kBackgroundJobSchema);
  rec.job_id = "job-bench-1";
  rec.status = "running";
  rec.fingerprint = "sha256:" + std::string(64, 'a');
  rec.dispatch = base::json::Decode<veskcore::tool::ToolDispatch>(EchoBody("job-bench-1")).value();
  rec.result = adapter::successResult(rec.dispatch, base::json::Object{{"echo", "hello"}});
  rec.attempts = 1;
  rec.max_attempts = 2;
  rec.retry_on_restart = true;
  rec.created_at = rec.updated_at = adapter::nowStamp();
  return rec;
}

void BM_JobSave(benchmark::State& state) {
  adapter::Config cfg;
  cfg.RuntimeDir = TempDir();
  const adapter::BackgroundJobRecord rec = SampleJob();
  for (auto _ : state) {
    if (!adapter::saveBackgroundJob(cfg, rec)) {
      state.SkipWithError("save failed");
      break;
    }
  }
  std::filesystem::remove_all(cfg.RuntimeDir);
}
BENCHMARK(BM_JobSave)->Name("job_save/durable");

// The floor: the same bytes written to a temporary file, fsync'd and renamed over; with
// dir_sync, also the directory flush that makes the rename itself durable.
template <bool dir_sync>
void BM_RawWriteFsyncRename(benchmark::State& state) {
  const std::string dir = TempDir();
  std::string bytes = base::json::EncodeIndented(SampleJob()).value() + "\n";
  const std::string tmp = dir + "/job.json.tmp";
  const std::string target = dir + "/job.json";
  for (auto _ : state) {
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0) {
      state.SkipWithError("write failed");
      break;
    }
    ::close(fd);
    if (std::rename(tmp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("rename failed");
      break;
    }
    if constexpr (dir_sync) {
      int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      ::fsync(dfd);
      ::close(dfd);
    }
  }
  state.counters["bytes"] = static_cast<double>(bytes.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_RawWriteFsyncRename<false>)->Name("job_save/floor_write_fsync_rename");
BENCHMARK(BM_RawWriteFsyncRename<true>)->Name("job_save/floor_plus_dir_fsync");

}  // namespace

BENCHMARK_MAIN();
