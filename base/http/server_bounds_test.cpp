// The server's bounds: bodies that stall or trickle are cut, requests are handled up to a
// bound and beyond it wait for a place (a connection that waits for its head, its body or
// its next request holds neither a thread nor a place), open connections make room for
// newer ones, what the connections hold is bounded, answers to a client that reads
// nothing are cut, refusals are counted in one log line, and accepted sockets send small
// answers at once (TCP_NODELAY).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/http/server_testing.h"
#include "base/log.h"

namespace base::http::bounds_test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kRefused =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable";

using testing::RawConn;
using testing::StartServer;

// Reads give up after 20 s: a bound under test closes well before.
constexpr auto kReadLimit = 20s;

std::string Get(const std::string& path, bool close = true) {
  return "GET " + path + " HTTP/1.1\r\nHost: x\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

// Threads of this process. ThreadSanitizer starts one of its own with the first thread a
// process makes, so one is made (and joined) first.
std::size_t Threads() {
  static const bool kWarmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)kWarmed;
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits (bounded) until a logged message holds text.
bool Logged(const LogCapture& log, std::string_view text) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(10ms)) {
    for (const auto& m : log.Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

using testing::Gate;

TEST(ServerBodyLimitTest, ABodyThatStopsComingIsCutAtTheStallLimit) {
  struct Case {
    const char* name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"declared length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"},
      {"after some chunks", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n"},
  };
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.body_stall_timeout = 200ms;
  auto srv = StartServer([&](Request&, Response&) { ++calls; }, opts);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn p(srv->port(), kReadLimit);
    p.Send(c.request);
    EXPECT_EQ(p.ReadAll(), "");
    EXPECT_TRUE(p.closed_by_peer());  // by the server, not by the read limit
  }
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerBodyLimitTest, ABodyStillComingIsReadPastTheStallLimit) {
  ServerOptions opts;
  opts.body_stall_timeout = 1s;
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = rq.body; }, opts);
  RawConn p(srv->port(), kReadLimit);
  const std::string body = "0123456789abcde";
  p.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n");
  // 1.5 s in all, a byte every 100 ms: slow, never stalled.
  for (char c : body) {
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(p.Send(std::string(1, c)));
  }
  EXPECT_EQ(p.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 15\r\nConnection: close\r\n\r\n" + body);
}

TEST(ServerBodyLimitTest, AWholeBodyHasALimitOfItsOwn) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.body_stall_timeout = std::nullopt;  // only the whole-body limit can end it
  opts.body_timeout = 300ms;
  auto srv = StartServer([&](Request&, Response&) { ++calls; }, opts);
  RawConn p(srv->port(), kReadLimit);
  p.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n");
  // A byte every 50 ms would take 5 s; the server ends it first.
  std::thread trickle([&] {
    for (int i = 0; i < 100 && p.Send("x"); ++i) std::this_thread::sleep_for(50ms);
  });
  EXPECT_EQ(p.ReadAll(), "");
  EXPECT_TRUE(p.closed_by_peer());
  trickle.join();
  EXPECT_EQ(calls.load(), 0);
}

TEST(ServerBodyLimitTest, Defaults) {
  const ServerOptions defaults;
  EXPECT_EQ(defaults.body_stall_timeout, std::chrono::milliseconds(30s));
  EXPECT_EQ(defaults.body_timeout, std::chrono::milliseconds(10min));
  EXPECT_EQ(defaults.header_timeout, std::chrono::milliseconds(30s));
  EXPECT_EQ(defaults.idle_timeout, std::chrono::milliseconds(5min));
  EXPECT_EQ(defaults.max_connections, 128u);
  EXPECT_EQ(defaults.max_open_connections, 16384u);
  EXPECT_EQ(defaults.max_buffered_bytes, std::size_t{256} << 20);
  EXPECT_EQ(defaults.queue_timeout, std::chrono::milliseconds(5s));
  EXPECT_EQ(defaults.write_stall_timeout, std::chrono::milliseconds(30s));
}

TEST(ServerBoundTest, ARequestOverTheBoundIsAnswered503AndCounted) {
  LogCapture log;
  Gate gate;
  ServerOptions opts;
  opts.max_connections = 2;
  opts.queue_timeout = std::nullopt;  // no wait for a place
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        if (rq.path == "/hold") gate.Enter();
        rs.body = "ok";
      },
      opts);
  const auto open_on_exit = gate.OpenOnExit();
  // Connections that have sent nothing are not served yet, so they leave the bound alone.
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<RawConn>(srv->port(), kReadLimit));
  RawConn a(srv->port(), kReadLimit), b(srv->port());
  a.Send(Get("/hold"));
  b.Send(Get("/hold"));
  ASSERT_TRUE(gate.WaitInside(2));
  for (int i = 0; i < 2; ++i) {
    RawConn over(srv->port(), kReadLimit);
    over.Send(Get("/"));
    EXPECT_EQ(over.ReadAll(), kRefused);
    EXPECT_TRUE(over.closed_by_peer());
  }
  gate.Open();
  EXPECT_THAT(a.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(b.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  // Their threads gave their places back before their sockets closed.
  RawConn after(srv->port(), kReadLimit);
  after.Send(Get("/"));
  EXPECT_THAT(after.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  // The waiting ones are served too, once they speak.
  silent[0]->Send(Get("/"));
  EXPECT_THAT(silent[0]->ReadAll(), StartsWith("HTTP/1.1 200 OK"));

  // The loop tells of a refusal before it serves a later connection.
  std::vector<std::string> lines;
  for (const auto& m : log.Messages()) {
    if (m.starts_with("http: refused ")) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(" at the bound of 2 requests in progress"));
}

// Over the bound a request waits for a place: it is served once one frees, and answered
// 503 when none frees within the wait.
TEST(ServerBoundTest, ARequestOverTheBoundWaitsForAPlace) {
  for (const bool frees : {true, false}) {
    SCOPED_TRACE(frees ? "a place frees" : "none frees");
    LogCapture log;
    Gate gate;
    ServerOptions opts;
    opts.max_connections = 1;
    opts.queue_timeout = frees ? std::chrono::milliseconds(60s) : std::chrono::milliseconds(300ms);
    auto srv = StartServer(
        [&](Request& rq, Response& rs) {
          if (rq.path == "/hold") gate.Enter();
          rs.body = "ok";
        },
        opts);
    const auto open_on_exit = gate.OpenOnExit();
    RawConn held(srv->port(), kReadLimit), waits(srv->port(), kReadLimit);
    held.Send(Get("/hold"));
    ASSERT_TRUE(gate.WaitInside(1));
    waits.Send(Get("/"));
    if (frees) {
      // Once the request in progress is answered, the waiting one has its place.
      gate.Open();
      EXPECT_THAT(held.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
      EXPECT_THAT(waits.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
    } else {
      EXPECT_EQ(waits.ReadAll(), kRefused);
      gate.Open();
      EXPECT_THAT(held.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
      RawConn after(srv->port(), kReadLimit);
      after.Send(Get("/"));
      EXPECT_THAT(after.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
      EXPECT_TRUE(Logged(log, " at the bound of 1 requests in progress"));
    }
  }
}

// A handler that blocks holds nobody back: beside each of the two loops one handler
// thread computes at once, and a request that finds both places held by handlers that
// block is served once they have held them for the step-aside time, long before its wait
// for a place would end with a 503. Its connection is the second loop's, open before the
// others block, so that no accept wakes the first loop meanwhile: that loop, which steps
// the blocked ones aside, is asleep when they begin.
TEST(ServerBoundTest, HandlersThatBlockGiveTheirComputingPlacesUp) {
  Gate gate;
  ServerOptions opts;
  opts.event_loops = 2;
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        if (rq.path == "/hold") gate.Enter();
        rs.body = "ok";
      },
      opts);
  const auto open_on_exit = gate.OpenOnExit();
  // Accepted connections go to the loops in turn.
  RawConn first(srv->port(), kReadLimit), second(srv->port(), kReadLimit), third(srv->port(), kReadLimit),
      quick(srv->port(), kReadLimit);
  ASSERT_TRUE(first.Send(Get("/hold")));
  ASSERT_TRUE(gate.WaitInside(1));
  ASSERT_TRUE(second.Send(Get("/hold")));
  ASSERT_TRUE(gate.WaitInside(2));
  ASSERT_TRUE(quick.Send(Get("/")));
  EXPECT_THAT(quick.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  // And a third handler that blocks gets in the same way.
  ASSERT_TRUE(third.Send(Get("/hold")));
  EXPECT_TRUE(gate.WaitInside(3));
  gate.Open();
  for (RawConn* c : {&first, &second, &third}) EXPECT_THAT(c->ReadAll(), StartsWith("HTTP/1.1 200 OK"));
}

// What holds no request in progress holds no place and no thread: connections that wait
// for their next request, for the rest of a head or for a body's next bytes. With two
// places and many of each waiting, every new request is served, and each of the waiting
// ones is served once it is whole. A request may wait a moment for a thread that has just
// answered (it is busy until it gives its place up); a place held by a waiting connection
// would keep it waiting past the read limit.
TEST(ServerBoundTest, WaitingConnectionsHoldNoPlace) {
  ServerOptions opts;
  opts.max_connections = 2;
  opts.queue_timeout = std::chrono::minutes(1);
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = "ok:" + rq.body; }, opts);
  constexpr int kEach = 20;
  std::vector<std::unique_ptr<RawConn>> kept, heads, bodies;
  for (int i = 0; i < kEach; ++i) {
    kept.push_back(std::make_unique<RawConn>(srv->port(), kReadLimit));
    kept.back()->Send(Get("/", false));
    ASSERT_THAT(kept.back()->ReadUntil("ok:"), StartsWith("HTTP/1.1 200 OK"));
    heads.push_back(std::make_unique<RawConn>(srv->port(), kReadLimit));
    heads.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n");
    bodies.push_back(std::make_unique<RawConn>(srv->port(), kReadLimit));
    bodies.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 4\r\n\r\nab");
  }
  const std::size_t threads = Threads();
  for (int i = 0; i < 5; ++i) {
    RawConn fresh(srv->port(), kReadLimit);
    fresh.Send(Get("/"));
    EXPECT_THAT(fresh.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  }
  EXPECT_LE(Threads(), threads + 2);
  for (int i = 0; i < kEach; ++i) {
    kept[i]->Send(Get("/"));
    EXPECT_THAT(kept[i]->ReadAll(), StartsWith("HTTP/1.1 200 OK"));
    heads[i]->Send("Connection: close\r\n\r\n");
    EXPECT_THAT(heads[i]->ReadAll(), StartsWith("HTTP/1.1 200 OK"));
    bodies[i]->Send("cd");
    EXPECT_THAT(bodies[i]->ReadAll(), HasSubstr("\r\n\r\nok:abcd"));
  }
}

TEST(ServerBoundTest, RefusalsWithinAMinuteShareOneLine) {
  LogCapture log;
  Gate gate;
  ServerOptions opts;
  opts.max_connections = 1;
  opts.queue_timeout = std::nullopt;
  auto srv = StartServer(
      [&](Request&, Response& rs) {
        gate.Enter();
        rs.body = "ok";
      },
      opts);
  const auto open_on_exit = gate.OpenOnExit();
  RawConn held(srv->port(), kReadLimit);
  held.Send(Get("/"));
  ASSERT_TRUE(gate.WaitInside(1));
  for (int i = 0; i < 20; ++i) {
    RawConn over(srv->port(), kReadLimit);
    over.Send(Get("/"));
    EXPECT_EQ(over.ReadAll(), kRefused);
  }
  gate.Open();
  EXPECT_THAT(held.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  // Served after the refusals, so every line they would bring is written by then: the
  // first refusal is told at once, the other 19 wait for the minute to pass.
  RawConn after(srv->port(), kReadLimit);
  after.Send(Get("/"));
  EXPECT_THAT(after.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  std::vector<std::string> lines;
  for (const auto& m : log.Messages()) {
    if (m.starts_with("http: refused ")) lines.push_back(m);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("http: refused 1 connection since the last count"));
}

// At the bound of open connections the oldest one without a whole head (silent, or a
// head begun) is closed to make room for a newcomer; one whose request is in progress
// never is, and with every open one in progress the newcomer is closed.
TEST(ServerBoundTest, AtTheOpenBoundTheOldestWithoutAWholeHeadMakesRoom) {
  LogCapture log;
  Gate gate;
  ServerOptions opts;
  opts.max_open_connections = 3;
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        if (rq.path == "/hold") gate.Enter();
        rs.body = rq.path;
      },
      opts);
  const auto open_on_exit = gate.OpenOnExit();
  RawConn silent(srv->port(), kReadLimit);
  RawConn begun(srv->port(), kReadLimit);
  begun.Send("GET /begun HTTP/1.1\r\n");
  RawConn begun_later(srv->port(), kReadLimit);
  begun_later.Send("GET /begun HTTP/1.1\r\nHost: x\r\n");
  // Each newcomer is served (and holds its place), and the oldest waiting one is closed
  // for it.
  std::vector<std::unique_ptr<RawConn>> busy;
  int inside = 0;
  for (RawConn* gone : {&silent, &begun, &begun_later}) {
    busy.push_back(std::make_unique<RawConn>(srv->port(), kReadLimit));
    busy.back()->Send(Get("/hold"));
    ASSERT_TRUE(gate.WaitInside(++inside));
    EXPECT_EQ(gone->ReadAll(), "");
    EXPECT_TRUE(gone->closed_by_peer());
  }
  // Three requests in progress fill the bound: a newcomer finds nothing to close.
  RawConn over(srv->port(), kReadLimit);
  over.Send(Get("/over"));
  EXPECT_EQ(over.ReadAll(), "");
  EXPECT_TRUE(over.closed_by_peer());
  gate.Open();
  for (auto& b : busy) EXPECT_THAT(b->ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  // The first is told at once, the rest when the minute is over.
  EXPECT_TRUE(Logged(log, "1 closed without a whole head to make room"));
}

// The bytes the connections hold for heads and bodies have a total: a connection that
// would pass it is answered 503 and closed, the others go on.
TEST(ServerBoundTest, WhatTheConnectionsHoldHasATotal) {
  ServerOptions opts;
  opts.max_buffered_bytes = 1 << 20;
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = std::to_string(rq.body.size()); }, opts);
  RawConn small(srv->port(), kReadLimit);
  small.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 6\r\n\r\nabc");
  RawConn large(srv->port(), kReadLimit);
  const std::string body(2 << 20, 'x');
  std::thread sender([&] {
    large.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  EXPECT_EQ(large.ReadAll(), kRefused);
  sender.join();
  small.Send("def");
  EXPECT_EQ(small.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\n6");
}

// An answer the client takes no byte of is cut at the write-stall limit: the handler's
// stream learns the client is gone, and its thread and place are free again.
TEST(ServerBoundTest, AnAnswerTheClientDoesNotReadIsCut) {
  std::atomic<bool> failed{false};
  Gate streaming;  // entered by the stream, never held
  streaming.Open();
  ServerOptions opts;
  opts.max_connections = 1;
  opts.write_stall_timeout = 300ms;
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        if (rq.path != "/big") {
          rs.body = "ok";
          return;
        }
        rs.stream = [&](ResponseStream& out) {
          streaming.Enter();
          const std::string piece(1 << 20, 'x');
          for (int i = 0; i < 256; ++i) {
            if (!out.Write(piece)) {
              failed = true;
              return;
            }
          }
        };
      },
      opts);
  RawConn reader_less(srv->port(), kReadLimit);
  reader_less.Send(Get("/big"));  // and never reads
  // Its loop may read it after a newer connection's request: the one place is its first.
  ASSERT_TRUE(streaming.WaitInside(1));
  RawConn after(srv->port(), kReadLimit);
  after.Send(Get("/"));
  EXPECT_THAT(after.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_TRUE(failed.load());
}

TEST(ServerBoundTest, AConnectionThatHasSentNothingHoldsNoThread) {
  auto srv = StartServer([](Request&, Response& rs) { rs.body = "ok"; }, {});
  const std::size_t before = Threads();
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 50; ++i) silent.push_back(std::make_unique<RawConn>(srv->port(), kReadLimit));
  // Accepted after the 50, so they are all in by the time it is answered.
  RawConn last(srv->port(), kReadLimit);
  last.Send(Get("/"));
  EXPECT_THAT(last.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  EXPECT_LT(Threads(), before + 5);
  // Each is served once it speaks, half-closed after its request or not.
  for (std::size_t i = 0; i < silent.size(); ++i) {
    silent[i]->Send(Get("/"));
    if (i % 2) silent[i]->ShutdownWrite();
  }
  for (auto& s : silent) EXPECT_THAT(s->ReadAll(), StartsWith("HTTP/1.1 200 OK"));
}

TEST(ServerBoundTest, StopClosesConnectionsThatHaveSentNothing) {
  const std::size_t before = Threads();
  auto srv = StartServer([](Request&, Response& rs) { rs.body = "ok"; }, {});
  std::vector<std::unique_ptr<RawConn>> silent;
  for (int i = 0; i < 5; ++i) silent.push_back(std::make_unique<RawConn>(srv->port(), kReadLimit));
  RawConn last(srv->port(), kReadLimit);
  last.Send(Get("/"));
  EXPECT_THAT(last.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
  srv->Stop();
  for (auto& s : silent) {
    EXPECT_EQ(s->ReadAll(), "");
    EXPECT_TRUE(s->closed_by_peer());
  }
  EXPECT_EQ(Threads(), before);
}

// The server's end of the connection whose client end has this local port, found among
// this process's descriptors; -1 when there is none.
int ServerSideOf(int server_port, int client_port) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(e.path().filename().c_str());
    sockaddr_in local{}, peer{};
    socklen_t a = sizeof local, b = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &a) != 0 || local.sin_family != AF_INET)
      continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &b) != 0) continue;
    if (ntohs(local.sin_port) == server_port && ntohs(peer.sin_port) == client_port) return fd;
  }
  return -1;
}

TEST(ServerBoundTest, AcceptedSocketsSetNoDelay) {
  auto srv = StartServer([](Request&, Response& rs) { rs.body = "ok"; }, {});
  RawConn silent(srv->port(), kReadLimit);
  RawConn served(srv->port(), kReadLimit);
  served.Send(Get("/", false));
  // Once the later one is answered, both are accepted; the served one stays open.
  EXPECT_THAT(served.ReadUntil("ok"), StartsWith("HTTP/1.1 200 OK"));
  for (RawConn* p : {&silent, &served}) {
    const int fd = ServerSideOf(srv->port(), p->local_port());
    ASSERT_GE(fd, 0);
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len), 0);
    EXPECT_NE(on, 0);
  }
}

}  // namespace
}  // namespace base::http::bounds_test
