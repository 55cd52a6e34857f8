// The server's event loops: accepted connections are spread over them; a route the
// admission answers in the loop takes no thread and no place, keeps the order of
// pipelined answers however slowly the client reads them, and is cut when the client
// takes nothing; and connections that wait for their next request hold no thread, so the
// pool does not grow with them.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/exchange.h"
#include "base/http/server.h"
#include "base/http/server_testing.h"

namespace base::http::loops_test {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawConn;
using testing::StartServer;
using ::testing::StartsWith;

constexpr auto kLimit = 20s;

std::string GetKept(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"; }

// The name of the calling thread ("http-loop", "http-handler").
std::string ThreadName() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// Routes under /loop are answered in the loop; the rest go to handler threads.
ServerOptions InLoopUnder(ServerOptions o = {}) {
  o.admit = [](const Request& head) {
    Admission a;
    a.answer_in_loop = head.path.starts_with("/loop");
    return a;
  };
  return o;
}

// A server whose one place a request to /hold takes, so that the loops answer every
// /loop request themselves (one alone in its loop's turn would go to a handler thread).
struct PlaceTaken {
  explicit PlaceTaken(Handler inner, ServerOptions o = InLoopUnder()) {
    o.max_connections = 1;
    srv = StartServer(
        [this, inner = std::move(inner)](Request& rq, Response& rs) {
          if (rq.path == "/hold") return held.Enter();
          inner(rq, rs);
        },
        o);
    holder = std::make_unique<RawConn>(srv->port(), kLimit);
    EXPECT_TRUE(holder->Send(GetKept("/hold")));
    EXPECT_TRUE(held.WaitInside(1));
  }
  ~PlaceTaken() { held.Open(); }
  Gate held;
  std::unique_ptr<Server> srv;
  std::unique_ptr<RawConn> holder;
};

TEST(ServerLoopsTest, AcceptedConnectionsAreSpreadOverTheLoops) {
  std::mutex mu;
  std::map<pthread_t, std::size_t> served_by;  // loop thread, connections
  ServerOptions o = InLoopUnder();
  o.event_loops = 3;
  PlaceTaken taken(
      [&](Request&, Response& rs) {
        std::lock_guard lock(mu);
        ++served_by[::pthread_self()];
        rs.body = ThreadName();
      },
      o);
  Server* srv = taken.srv.get();
  std::vector<std::unique_ptr<RawConn>> open;
  for (int i = 0; i < 30; ++i) {
    open.push_back(std::make_unique<RawConn>(srv->port(), kLimit));
    ASSERT_TRUE(open.back()->Send(GetKept("/loop")));
    EXPECT_THAT(open.back()->ReadUntil("http-loop"), StartsWith("HTTP/1.1 200 OK"));
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(served_by.size(), 3u);
  // As even as the holder's connection, in one of them, leaves it: 31 over three.
  std::vector<std::size_t> shares;
  for (const auto& [thread, n] : served_by) shares.push_back(n);
  std::ranges::sort(shares);
  EXPECT_GE(shares.front(), 9u);
  EXPECT_LE(shares.back() - shares.front(), 2u);
}

TEST(ServerLoopsTest, ALoneConnectionOfALoopIsServedByAThreadOfItsOwn) {
  auto srv = StartServer([](Request&, Response& rs) { rs.body = ThreadName(); }, InLoopUnder());
  RawConn c(srv->port(), kLimit);
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(c.Send(GetKept("/loop")));
    EXPECT_THAT(c.ReadUntil("http-handler"), StartsWith("HTTP/1.1 200 OK")) << "request " << i;
  }
}

TEST(ServerLoopsTest, AnAnswerInTheLoopNeedsNoThreadNorPlace) {
  Gate held;
  ServerOptions o = InLoopUnder();
  o.max_connections = 1;
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        if (rq.path == "/hold") held.Enter();
        rs.body = rq.path + " on " + ThreadName();
      },
      o);
  const auto open_on_exit = held.OpenOnExit();
  RawConn busy(srv->port(), kLimit);
  ASSERT_TRUE(busy.Send(GetKept("/hold")));
  ASSERT_TRUE(held.WaitInside(1));
  // The only place is taken: the loop answers its own routes meanwhile, the others wait.
  RawConn waits(srv->port(), kLimit);
  ASSERT_TRUE(waits.Send(GetKept("/other")));
  RawConn quick(srv->port(), kLimit);
  ASSERT_TRUE(quick.Send(GetKept("/loop")));
  EXPECT_THAT(quick.ReadUntil("http-loop"), ::testing::EndsWith("\r\n\r\n/loop on http-loop"));
  held.Open();
  EXPECT_THAT(busy.ReadUntil("http-handler"), ::testing::EndsWith("/hold on http-handler"));
  EXPECT_THAT(waits.ReadUntil("http-handler"), ::testing::EndsWith("/other on http-handler"));
}

// Answers of 1 KiB, each naming its request's number.
Handler Numbered() {
  return [](Request& rq, Response& rs) {
    rs.body = rq.raw_query + ":";
    rs.body.resize(1024, '.');
  };
}

TEST(ServerLoopsTest, PipelinedAnswersFromTheLoopKeepTheirOrder) {
  PlaceTaken taken(Numbered());
  Server* srv = taken.srv.get();
  RawConn c(srv->port(), kLimit);
  constexpr int kRequests = 20000;  // 20 MiB of answers: more than the sockets hold
  std::thread sender([&] {
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += GetKept("/loop?" + std::to_string(i));
    c.Send(all + "GET /loop?end HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  });
  const std::string got = c.ReadAll();
  sender.join();
  int next = 0;
  for (std::size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 1)) {
    const std::string number = got.substr(at + 4, got.find(':', at) - at - 4);
    if (number == "end") break;
    ASSERT_EQ(number, std::to_string(next)) << "answer " << next;
    ++next;
  }
  EXPECT_EQ(next, kRequests);
}

TEST(ServerLoopsTest, AnAnswerFromTheLoopThatTheClientDoesNotTakeIsCut) {
  ServerOptions o = InLoopUnder();
  o.write_stall_timeout = 200ms;
  PlaceTaken taken(Numbered(), o);
  Server* srv = taken.srv.get();
  RawConn c(srv->port(), kLimit);
  std::string all;
  for (int i = 0; i < 20000; ++i) all += GetKept("/loop?" + std::to_string(i));
  // Sent and never read: the sender gives up once the server is gone.
  auto sent = std::async(std::launch::async, [&] { return c.Send(all); });
  // The future's end waits for the send: an early return ends the send first.
  const testing::OnExit end_send([&] { ::shutdown(c.fd(), SHUT_RDWR); });
  const auto until = std::chrono::steady_clock::now() + kLimit;
  tcp_info info{};
  for (; std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    socklen_t len = sizeof info;
    ASSERT_EQ(::getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
    if (info.tcpi_state != TCP_ESTABLISHED) break;
  }
  EXPECT_NE(info.tcpi_state, TCP_ESTABLISHED) << "the server still holds the connection";
  c.ShutdownWrite();
  ::shutdown(c.fd(), SHUT_RDWR);  // ends a send still waiting
  sent.wait();
  RawConn after(srv->port(), kLimit);
  ASSERT_TRUE(after.Send("GET /loop?1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(after.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
}

// Threads of this process.
std::size_t ProcessThreads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Connections opened one after another, each left open after its answer, wait for their
// next request parked, without a thread, and share the threads that answered them. A
// thread a connection would reach the pool's bound (one a place). Sharing, the growth is
// a few threads, more only where the scheduler holds the thread that answered in the
// moment before it looks for work (up to 17 seen with sixty such tests and stress-ng on
// fifteen cores): the bound is a quarter of the pool's, far from either.
TEST(ServerPoolTest, ConnectionsOpenedOneAfterAnotherShareAHandlerThread) {
  auto srv = StartServer([](Request&, Response& rs) { rs.body = "ok"; }, {});
  const std::size_t before = ProcessThreads();
  std::size_t most = before;
  std::vector<std::unique_ptr<RawConn>> kept;
  for (int i = 0; i < 300; ++i) {
    kept.push_back(std::make_unique<RawConn>(srv->port(), kLimit));
    ASSERT_TRUE(kept.back()->Send(GetKept("/")));
    ASSERT_THAT(kept.back()->ReadUntil("\r\n\r\nok"), StartsWith("HTTP/1.1 200 OK"));
    most = std::max(most, ProcessThreads());
  }
  EXPECT_LE(most - before, ServerOptions{}.max_connections / 4)
      << "threads grew from " << before << " to " << most;
}

// The body and the answer of a large request are let go once it is served: the next
// request on the connection starts with little room, not with the large room kept (whose
// pages each request after would give back to the system again, at the cost of a flush
// of every core's page tables).
TEST(ServerPoolTest, ALargeRequestLeavesNoRoomToTheNext) {
  auto srv = StartServer([](Request& rq, Response& rs) {
    const std::string tid = std::to_string(::gettid()) + ";";
    if (rq.path == "/large") {
      rs.body = tid;
      rs.body.resize(std::size_t{2} << 20, '.');
      rs.body += "END";
      return;
    }
    rs.body = tid + std::to_string(rq.body.capacity()) + ";" + std::to_string(rs.body.capacity()) + ";END";
  });
  RawConn c(srv->port(), kLimit);
  const std::string body(std::size_t{2} << 20, 'x');
  const auto field = [](const std::string& answer, int n) {
    std::size_t at = answer.find("\r\n\r\n");
    if (at == std::string::npos) return std::string("?");
    at += 4;
    for (; n > 0; --n) at = answer.find(';', at) + 1;
    return answer.substr(at, answer.find(';', at) - at);
  };
  int same_thread = 0;
  for (int i = 0; i < 10 && same_thread < 3; ++i) {
    ASSERT_TRUE(c.Send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\n\r\n" + body));
    const std::string large = c.ReadUntil("END");
    ASSERT_THAT(large, StartsWith("HTTP/1.1 200 OK"));
    ASSERT_TRUE(c.Send(GetKept("/small")));
    const std::string small = c.ReadUntil("END");
    ASSERT_THAT(small, StartsWith("HTTP/1.1 200 OK"));
    // The request is the connection's; the answer its thread's.
    EXPECT_LE(std::stoull(field(small, 1)), internal::kKeptRoom) << "request " << i;
    if (field(small, 0) != field(large, 0)) continue;
    ++same_thread;
    EXPECT_LE(std::stoull(field(small, 2)), internal::kKeptRoom) << "request " << i;
  }
  EXPECT_GT(same_thread, 0) << "no small request was served on the thread of the large one before it";
}

}  // namespace
}  // namespace base::http::loops_test
