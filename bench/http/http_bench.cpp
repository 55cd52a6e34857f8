// Requests per second of a trivial route on base/http's server over loopback, with a
// keep-alive load client of raw sockets at 1, 16 and 64 connections (one benchmark
// thread per connection), and the same route through base/http's own client.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "base/http/client.h"
#include "base/http/server.h"

namespace {

constexpr std::string_view kRequest = "GET /ping HTTP/1.1\r\nHost: bench\r\n\r\n";

base::http::Server& BenchServer() {
  static auto* srv = [] {
    auto* s = new base::http::Server([](base::http::Request& rq, base::http::Response& rs) {
      rs.headers.Add("Content-Type", "application/json");
      rs.body = "{\"code\":0,\"msg\":\"ok\"}\n";
    });
    if (auto st = s->Listen("127.0.0.1:0"); !st) std::abort();
    return s;
  }();
  return *srv;
}

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One keep-alive connection per benchmark thread; each iteration is one request and
// its whole answer (the answer size is fixed, so a byte count frames it).
void BM_ServerKeepAlive(benchmark::State& state) {
  auto& srv = BenchServer();
  int fd = Connect(srv.port());
  if (fd < 0) {
    state.SkipWithError("connect failed");
    return;
  }
  // Learn the answer size once.
  std::string first;
  char buf[4096];
  ::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL);
  while (first.find(
             "\n", first.find("\r\n\r\n") == std::string::npos ? first.size() : first.find("\r\n\r\n") + 4) ==
         std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    first.append(buf, static_cast<std::size_t>(n));
  }
  const std::size_t answer_size = first.size();
  for (auto _ : state) {
    if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size())) {
      state.SkipWithError("send failed");
      break;
    }
    std::size_t got = 0;
    while (got < answer_size) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got != answer_size) {
      state.SkipWithError("short answer");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerKeepAlive)->Threads(1)->Threads(16)->Threads(64)->UseRealTime();

// The same route through base::http::Client (libcurl), one shared client.
void BM_ClientToServer(benchmark::State& state) {
  static base::http::Client client;
  auto& srv = BenchServer();
  const std::string url = "http://" + srv.address() + "/ping";
  for (auto _ : state) {
    auto rs = client.Do(base::Context(), {.url = url});
    if (!rs || rs->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(rs->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientToServer)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
