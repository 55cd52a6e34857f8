// Readiness route throughput: the adapter's route table on base/http against a minimal
// Beast server that returns the same bytes, both on loopback, driven by a keep-alive
// load client with 1, 16 and 64 connections. Reports requests/s and p99 latency.
//   build/bench/bench_adapter --benchmark_counters_tabular=true
#include <utility>  // before Asio (std::exchange in Boost 1.74 with C++23)

#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include "bench/adapter/loopback_client.h"

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kReadyBody = "{\"code\":0,\"data\":{\"ready\":true},\"msg\":\"ok\"}\n";

// The smallest Beast server that answers like the adapter: a thread per connection,
// keep-alive, one fixed JSON answer.
class MinimalBeastServer {
 public:
  // With a handler, each request goes through it (to tell the route table's cost from
  // the HTTP server's); without one, the fixed answer is written directly.
  explicit MinimalBeastServer(base::http::Handler handler = {})
      : handler_(std::move(handler)), acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~MinimalBeastServer() {
    stop_ = true;
    boost::system::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  int port() const { return port_; }

 private:
  void AcceptLoop() {
    while (!stop_) {
      boost::system::error_code ec;
      tcp::socket sock(io_);
      acceptor_.accept(sock, ec);
      if (ec) return;
      std::thread([this, s = std::move(sock)]() mutable { Serve(std::move(s)); }).detach();
    }
  }
  void Serve(tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> rq;
      boost::system::error_code ec;
      bhttp::read(sock, buf, rq, ec);
      if (ec) return;
      bhttp::response<bhttp::string_body> rs{bhttp::status::ok, rq.version()};
      if (handler_) {
        base::http::Request in;
        in.method = std::string(rq.method_string());
        in.target = std::string(rq.target());
        in.path = in.target.substr(0, in.target.find('?'));
        in.raw_path = in.path;
        base::http::Response out;
        handler_(in, out);
        rs.result(out.status);
        for (const auto& [k, v] : out.headers) rs.set(k, v);
        rs.body() = std::move(out.body);
      } else {
        rs.set(bhttp::field::content_type, "application/json");
        rs.body() = kReadyBody;
      }
      rs.keep_alive(rq.keep_alive());
      rs.prepare_payload();
      bhttp::write(sock, rs, ec);
      if (ec || !rq.keep_alive()) return;
    }
  }

  base::http::Handler handler_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The adapter's route table behind the minimal Beast server.
class BeastWithRouteTable : public MinimalBeastServer {
 public:
  BeastWithRouteTable() : MinimalBeastServer(MakeTable()) {}

 private:
  static base::http::Handler MakeTable() {
    veskcore::adapter::Config cfg =
        veskcore::adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    static std::shared_ptr<veskcore::adapter::Server> server = veskcore::adapter::NewServer(cfg);
    return server->Handler();
  }
};

// The adapter's own route table on its own HTTP server.
class AdapterServer {
 public:
  AdapterServer() {
    veskcore::adapter::Config cfg =
        veskcore::adapter::LoadConfig([](std::string_view) { return std::nullopt; });
    cfg.RuntimeDir = "/nonexistent-bench-runtime";
    server_ = veskcore::adapter::NewServer(cfg);
    http_ = std::make_unique<base::http::Server>(server_->Handler());
    if (!http_->Listen("127.0.0.1:0")) std::abort();
  }
  int port() const { return http_->port(); }

 private:
  std::shared_ptr<veskcore::adapter::Server> server_;
  std::unique_ptr<base::http::Server> http_;
};

// One keep-alive request and its whole answer; false when the answer is not the body.
bool RoundTrip(int fd, std::string& buf) {
  static constexpr std::string_view kRequest = "GET /orvanta/v1/ready HTTP/1.1\r\nHost: bench\r\n\r\n";
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
    return false;
  }
  return bench::ReadAnswer(fd, buf) && buf.ends_with(kReadyBody);
}

struct LoadResult {
  double seconds = 0;
  std::vector<double> latencies_us;
  bool ok = true;
};

LoadResult RunLoad(int port, int connections, int requests_per_connection) {
  std::vector<std::vector<double>> per(connections);
  std::atomic<bool> ok{true};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&, c] {
      int fd = bench::ConnectLoopback(port);
      std::string buf;
      per[c].reserve(requests_per_connection);
      ready++;
      while (!go) std::this_thread::yield();
      for (int i = 0; i < requests_per_connection; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (!RoundTrip(fd, buf)) {
          ok = false;
          break;
        }
        per[c].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
      }
      ::close(fd);
    });
  }
  while (ready < connections) std::this_thread::yield();
  auto start = std::chrono::steady_clock::now();
  go = true;
  for (auto& t : threads) t.join();
  LoadResult r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (auto& v : per) r.latencies_us.insert(r.latencies_us.end(), v.begin(), v.end());
  r.ok = ok;
  return r;
}

template <class ServerT>
void BM_Ready(benchmark::State& state) {
  static ServerT* server = new ServerT();  // one per kind, for the whole run
  const int connections = static_cast<int>(state.range(0));
  const int total = 20000;
  const int per_connection = std::max(1, total / connections);
  std::vector<double> all;
  double seconds = 0;
  long long requests = 0;
  for (auto _ : state) {
    LoadResult r = RunLoad(server->port(), connections, per_connection);
    if (!r.ok) {
      state.SkipWithError("unexpected answer");
      return;
    }
    state.SetIterationTime(r.seconds);
    seconds += r.seconds;
    requests += static_cast<long long>(r.latencies_us.size());
    all.insert(all.end(), r.latencies_us.begin(), r.latencies_us.end());
  }
  std::sort(all.begin(), all.end());
  state.counters["req_per_s"] = static_cast<double>(requests) / seconds;
  state.counters["p50_us"] = all[all.size() / 2];
  state.counters["p99_us"] = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  state.SetItemsProcessed(requests);
}

BENCHMARK(BM_Ready<AdapterServer>)
    ->Name("ready/adapter")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_Ready<MinimalBeastServer>)
    ->Name("ready/minimal_beast")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseManualTime();
BENCHMARK(BM_Ready<BeastWithRouteTable>)
    ->Name("ready/minimal_beast_with_route_table")
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Iterations(3)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
