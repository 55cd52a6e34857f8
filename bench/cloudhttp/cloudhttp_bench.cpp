// The cloud client's own HTTP/1.1 transport against libcurl (base/http's client) posting
// the same request to the same loopback server: one small round trip (p50/p99 counters
// in microseconds) and the pull of a 20 MiB answer. Targets: within 1.2x and 1.3x.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/http/client.h"
#include "base/http/server.h"
#include "legacy/cloudhttp/transport.h"

namespace {

const std::string kBig(20u * 1024u * 1024u, 'd');
constexpr const char* kBody = R"({"sid":"s","mobile":"m","home_id":"h"})";

base::http::Server& BenchServer() {
  static auto* srv = [] {
    auto* s = new base::http::Server([](base::http::Request& rq, base::http::Response& rs) {
      rs.headers.Add("Content-Type", "application/json");
      rs.body = rq.target == "/big" ? kBig : std::string(R"({"code":100000,"data":{"dev_list":[]}})");
    });
    if (auto st = s->Listen("127.0.0.1:0"); !st) std::abort();
    return s;
  }();
  return *srv;
}

int Port() {
  const std::string a = BenchServer().address();
  return std::stoi(a.substr(a.rfind(':') + 1));
}

// Runs one exchange per iteration and reports its p50 and p99.
template <typename F>
void Timed(benchmark::State& state, F exchange) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (!exchange()) {
      state.SkipWithError("request failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

bool OwnPost(const char* path) {
  size_t got = 0;
  int rc = legacy::cloudhttp::SendHttpPost(
      nullptr, "127.0.0.1", Port(), path, kBody, [&](const std::string& b) { got = b.size(); }, "", 5, 40);
  benchmark::DoNotOptimize(got);
  return rc == 0 && got > 0;
}

bool CurlPost(const char* path) {
  static base::http::Client client;
  base::http::Headers h;
  h.Add("Content-Type", "application/json");
  h.Add("Connection", "close");  // one request per connection, as the cloud client does
  auto rs = client.Do(base::Context(), {.method = "POST",
                                        .url = "http://127.0.0.1:" + std::to_string(Port()) + path,
                                        .headers = h,
                                        .body = kBody});
  return rs && rs->status == 200 && !rs->body.empty();
}

void BM_RoundTrip_SendHttpPost(benchmark::State& s) {
  Timed(s, [] { return OwnPost("/brivex/homeinfo/qryDev"); });
}
void BM_RoundTrip_Libcurl(benchmark::State& s) {
  Timed(s, [] { return CurlPost("/brivex/homeinfo/qryDev"); });
}
void BM_Pull20MiB_SendHttpPost(benchmark::State& s) {
  Timed(s, [] { return OwnPost("/big"); });
}
void BM_Pull20MiB_Libcurl(benchmark::State& s) {
  Timed(s, [] { return CurlPost("/big"); });
}

BENCHMARK(BM_RoundTrip_SendHttpPost)->UseRealTime();
BENCHMARK(BM_RoundTrip_Libcurl)->UseRealTime();
BENCHMARK(BM_Pull20MiB_SendHttpPost)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pull20MiB_Libcurl)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
