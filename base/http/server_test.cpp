/*
 * Drives a real server over loopback sockets and compares what comes back with the bytes or fields
 * expected, from framing, heads and bodies to streams, timeouts and stopping. A typical test
 * starts a server around a small handler, writes raw request bytes through a RawConn and reads the
 * answer; some go through the Client instead. Handlers run on the server's threads, so what they
 * record is shared with the test under a mutex, in an atomic, through a Flag, or read only after
 * Stop. Such state is declared before the server, so that it is destroyed after it. Raw requests
 * often ask for Connection: close, because ReadAll reads on until the connection ends.
 */
#include "base/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/client.h"
#include "base/http/server_testing.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using testing::RawConn;
using testing::StartServer;

// Two requests go out in one send, so the second is already waiting when the first is answered.
// The fields come back in the order and spelling the handler added them, the repeated X-B not
// merged, and the server's own Content-Length follows them.
TEST(ServerTest, WritesExactlyTheHandlersAnswer) {
  auto srv = StartServer([](Request& rq, Response& rs) {
    rs.status = 201;
    rs.headers.Add("X-B", "2");
    rs.headers.Add("x-a", "1");
    rs.headers.Add("X-B", "3");
    rs.body = "hi\n";
  });
  RawConn c(srv->port());
  ASSERT_TRUE(c.connected());
  // Only the second request asks to close, so only the second answer carries Connection: close,
  // and that close is what ends ReadAll.
  c.Send("GET /p HTTP/1.1\r\nHost: x\r\n\r\nGET /q HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadAll(),
            "HTTP/1.1 201 Created\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\nContent-Length: 3\r\n\r\nhi\n"
            "HTTP/1.1 201 Created\r\nX-B: 2\r\nx-a: 1\r\nX-B: 3\r\nContent-Length: 3\r\nConnection: "
            "close\r\n\r\nhi\n");
}

// Whatever the handler puts in its headers, the length and coding on the wire must match the bytes
// sent. A declared length of 99 for "abc" becomes 3, and a 204 loses both its body and its length.
// The exception is HEAD, where a length declared with an empty body stands, since there it
// describes the body a GET would get.
TEST(ServerTest, FramingHeadersAreTheServers) {
  struct Case {
    std::string name, method;
    int status;
    Headers headers;
    std::string body, want;
  };
  // In the case with line breaks, CR and LF each turn into one space, so "1\r\nX-Evil: 2" stays a
  // single value with two spaces in it, and the field named "Bad Name" is left out because a field
  // name cannot hold a space. A status without a known reason, 299, gets a made-up phrase so that
  // the status line stays complete.
  std::vector<Case> cases = {
      {"wrong length corrected",
       "GET",
       200,
       {{"Content-Length", "99"}},
       "abc",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"transfer-encoding dropped",
       "GET",
       200,
       {{"Transfer-Encoding", "chunked"}},
       "abc",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc"},
      {"empty body",
       "GET",
       404,
       {},
       "",
       "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"no content", "GET", 204, {}, "ignored", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n"},
      {"head keeps length, sends no body",
       "HEAD",
       200,
       {},
       "abc",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
      {"head with declared length",
       "HEAD",
       200,
       {{"Content-Length", "42"}},
       "",
       "HTTP/1.1 200 OK\r\nContent-Length: 42\r\nConnection: close\r\n\r\n"},
      {"unknown status",
       "GET",
       299,
       {},
       "",
       "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"line breaks in values cannot inject",
       "GET",
       200,
       {{"X-A", "1\r\nX-Evil: 2"}, {"Bad Name", "v"}},
       "",
       "HTTP/1.1 200 OK\r\nX-A: 1  X-Evil: 2\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"handler's connection header kept",
       "GET",
       200,
       {{"Connection", "close"}},
       "",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    // One server per case: the handler refers to tc, which lives in the vector and so outlasts the
    // server made in this pass of the loop.
    auto srv = StartServer([&](Request&, Response& rs) {
      rs.status = tc.status;
      rs.headers = tc.headers;
      rs.body = tc.body;
    });
    RawConn c(srv->port());
    c.Send(tc.method + " / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadAll(), tc.want) << tc.name;
  }
}

// The request reaches the handler both raw and decoded. The method keeps its case, and the path is
// decoded in full, so "%2F" becomes a slash that can no longer be told from a real one; raw_path
// keeps the difference. The query is not decoded at all.
TEST(ServerTest, HandlerSeesTheRequestAsSent) {
  std::mutex mu;
  Request seen;
  auto srv = StartServer([&](Request& rq, Response& rs) {
    std::lock_guard lock(mu);
    seen = rq;
  });
  RawConn c(srv->port());
  c.Send(
      "post /a%20b/c%2Fd?x=1&y=%20 HTTP/1.1\r\nHost: x\r\nX-Vesk-Token:  tok \r\nx-multi: 1\r\nX-Multi: 2\r\n"
      "Content-Length: 5\r\nConnection: close\r\n\r\nhello");
  EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 200 OK\r\n"));
  // The handler wrote seen on a thread of the server, so the test takes the same lock to read it.
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "post");
  EXPECT_EQ(seen.target, "/a%20b/c%2Fd?x=1&y=%20");
  EXPECT_EQ(seen.path, "/a b/c/d");
  EXPECT_EQ(seen.raw_path, "/a%20b/c%2Fd");
  EXPECT_EQ(seen.raw_query, "x=1&y=%20");
  EXPECT_EQ(seen.version, 11);
  // The value was sent with blanks around it, "  tok ", and is stored without them; names are
  // looked up without regard to case, and the two X-Multi fields stay two values in the order they
  // were sent.
  EXPECT_EQ(seen.headers.Get("x-vesk-token"), "tok");
  EXPECT_EQ(seen.headers.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.body, "hello");
  EXPECT_FALSE(seen.body_too_large);
  EXPECT_THAT(seen.remote_address, StartsWith("127.0.0.1:"));
}

// The target is split at its first question mark only, so "/p?a?b" gives the query "a?b". From an
// absolute target the scheme and host are taken off, and an absolute target without a path gives
// "/". Dots and double slashes are left as they are.
TEST(ServerTest, TargetForms) {
  struct Case {
    std::string target, path, query;
  };
  std::vector<Case> cases = {
      {"/", "/", ""},
      {"//a/./b/../c", "//a/./b/../c", ""},  // canonical form is the route table's business
      {"/p?", "/p", ""},
      {"/p?a?b", "/p", "a?b"},
      {"http://host:1/x/y?z=1", "/x/y", "z=1"},
      {"http://host", "/", ""},
      {"*", "*", ""},
  };
  for (const auto& tc : cases) {
    std::string path, query;
    auto srv = StartServer([&](Request& rq, Response&) {
      path = rq.path;
      query = rq.raw_query;
    });
    RawConn c(srv->port());
    c.Send("OPTIONS " + tc.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 200 OK")) << tc.target;
    // path and query are plain strings without a lock. Stop waits for the handler to end, so
    // reading them is ordered after its writes; comparing them before Stop would be a data race.
    srv->Stop();
    EXPECT_EQ(path, tc.path) << tc.target;
    EXPECT_EQ(query, tc.query) << tc.target;
  }
}

// Requests that fail while their head is read are answered by the server itself and never reach
// the handler, which the count of zero shows. The cap of 256 bytes is there for the last case,
// whose 400-byte value alone is over it; the others are short and fail on their syntax.
TEST(ServerTest, UnparseableRequestsGetTheServersPlainAnswer) {
  std::atomic<int> calls{0};
  auto srv = StartServer([&](Request&, Response&) { ++calls; }, {.max_header_bytes = 256});
  struct Case {
    std::string request, status_line;
  };
  std::vector<Case> cases = {
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET nopath HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"GET / HTTP/1.1\r\nX-Big: " + std::string(400, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    // Each case has a connection of its own, as the server closes it after such an answer and
    // could not read another request from it.
    RawConn c(srv->port());
    c.Send(tc.request);
    EXPECT_THAT(c.ReadAll(), StartsWith(tc.status_line)) << tc.request;
  }
  EXPECT_EQ(calls.load(), 0);
}

// The server hands HEAD to the handler under its own name instead of running it as a GET. The
// answer's length is that of the body which is not sent: "method_not_allowed:" is 19 bytes and
// "HEAD" 4, so 23.
TEST(ServerTest, HeadIsNotGet) {
  auto srv = StartServer([](Request& rq, Response& rs) {
    if (rq.method != "GET") {
      rs.status = 405;
      rs.body = "method_not_allowed:" + rq.method;
      return;
    }
    rs.body = "got";
  });
  RawConn c(srv->port());
  // HEAD first: no body follows, so the GET answer on the same connection parses.
  c.Send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // Had the 23 bytes of the first body been written, they would stand between the two answers and
  // this comparison would fail.
  EXPECT_EQ(c.ReadAll(),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 23\r\n\r\n"
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\ngot");
}

// With no ready answer set for bodies that are too large, the handler still runs and decides from
// body_too_large. The cap comes from body_limit, asked with the head: 4 bytes for /small, 100 for
// the rest, so the same 5-byte body is over the one and within the other.
TEST(ServerTest, BodyCapsPerRoute) {
  ServerOptions opts;
  opts.max_body_bytes = 100;
  opts.body_limit = [](const Request& head) -> std::uint64_t { return head.path == "/small" ? 4 : 100; };
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;  // body, too large
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        std::lock_guard lock(mu);
        seen.emplace_back(rq.body, rq.body_too_large);
        rs.status = rq.body_too_large ? 413 : 200;
      },
      opts);
  struct Case {
    std::string name, request;
    bool too_large;
  };
  std::vector<Case> cases = {
      {"at the cap", "POST /small HTTP/1.1\r\nContent-Length: 4\r\n\r\nabcd", false},
      {"one over by length", "POST /small HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", true},
      {"one over, chunked",
       "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true},
      {"chunked under the cap",
       "POST /small HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", false},
      {"other route, default cap", "POST /big HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcde", false},
  };
  for (const auto& tc : cases) {
    {
      // The server and its handler are shared by the cases, so the record is emptied under the
      // lock before each one; the check for exactly one entry depends on it.
      std::lock_guard lock(mu);
      seen.clear();
    }
    RawConn c(srv->port());
    c.Send(tc.request);
    // Only a request over its cap makes the server close here. The others leave the connection
    // open, and ReadAll would wait for an end that does not come, so they are read just to the
    // blank line, which is the whole answer as its body is empty.
    std::string answer = tc.too_large ? c.ReadAll() : c.ReadUntil("\r\n\r\n");
    if (tc.too_large) {
      // Over the cap the rest of the body is never read, so the connection closes.
      EXPECT_EQ(answer,
                "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
          << tc.name;
    } else {
      EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << tc.name;
    }
    std::lock_guard lock(mu);
    // ASSERT rather than EXPECT, since the lines below index the first entry.
    ASSERT_EQ(seen.size(), 1u) << tc.name;
    EXPECT_EQ(seen[0].second, tc.too_large) << tc.name;
    if (tc.too_large) {
      // Both ways of sending the five bytes give the same prefix: the chunks "abc" and "de" are
      // joined and cut at 4, just as the plain "abcde" is.
      EXPECT_EQ(seen[0].first, "abcd") << tc.name;  // the bytes up to the cap
    }
  }
}

// With too_large_answer set, the server answers by itself and the handler is not called: the body
// of 3 bytes is over the cap of 2. Compare BodyCapsPerRoute, where the handler gets the cut body
// instead.
TEST(ServerTest, ConfiguredAnswerForBodiesOverTheCap) {
  std::atomic<int> calls{0};
  Response too_large;
  too_large.status = 413;
  too_large.headers.Add("Content-Type", "application/json");
  too_large.body = "{\"code\":413}\n";
  auto srv = StartServer([&](Request&, Response&) { ++calls; },
                         {.max_body_bytes = 2, .too_large_answer = too_large});
  Client client;
  auto rs = client.Do(Context(), {.method = "POST", .url = "http://" + srv->address() + "/x", .body = "abc"});
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(rs->status, 413);
  EXPECT_EQ(rs->body, "{\"code\":413}\n");
  EXPECT_EQ(calls.load(), 0);
}

// A client that writes its whole body before it reads (python's http.client, curl without
// "Expect") still gets the answer to a request refused before its body was read: the
// server keeps reading and dropping what it sends, then closes.
TEST(ServerTest, RefusalReachesAClientThatSendsItsWholeBodyFirst) {
  ServerOptions opts;
  // /refused is answered from admit alone. /capped is admitted with a cap of 1024 bytes and no
  // answer for larger bodies, so its 413 comes from the handler, which sees body_too_large.
  opts.admit = [](const Request& head) {
    Admission a;
    if (head.path == "/refused") {
      Response rs;
      rs.status = 401;
      rs.body = "no\n";
      a.refuse = std::move(rs);
    }
    a.max_body_bytes = 1024;
    return a;
  };
  auto srv = StartServer([](Request& rq, Response& rs) { rs.status = rq.body_too_large ? 413 : 200; }, opts);
  const std::string body(24u << 20, 'x');  // more than a socket buffer holds many times over
  struct Case {
    const char* name;
    std::string head;
    std::string answer_start;
  };
  const std::vector<Case> cases = {
      {"refused from the head", "POST /refused HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 401 Unauthorized\r\n"},
      {"over the cap by length", "POST /capped HTTP/1.1\r\nHost: x\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->port());
    ASSERT_TRUE(conn.connected());
    std::string request = c.head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string_view rest = request;
    bool sent = true;
    // A blocking send may take only part of the bytes, so the loop goes on with the rest until all
    // 24 MiB are out. MSG_NOSIGNAL turns a connection closed by the server into an error return;
    // without it SIGPIPE would end the whole test process.
    while (!rest.empty()) {
      ssize_t n = ::send(conn.fd(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        sent = false;
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // A server that closed while bytes were still coming in would reset the connection, and the
    // send would fail. It could also take the answer from the client before it was read, which is
    // why the sending is checked before the answer.
    EXPECT_TRUE(sent) << std::strerror(errno);
    const std::string answer = conn.ReadAll();
    EXPECT_TRUE(answer.starts_with(c.answer_start)) << answer.substr(0, 200);
    EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos);
    // Tells an end made by the server from ReadAll giving up at its own time limit.
    EXPECT_TRUE(conn.closed_by_peer());
  }
}

// A body known to be over the cap is not invited: the handler answers at once.
TEST(ServerTest, ExpectContinueOverTheCapIsAnsweredWithoutTheBody) {
  // Written on a server thread and read here, hence atomic.
  std::atomic<bool> too_large{false};
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        // The body must be empty as well as marked too large: the client holds its 100 bytes back
        // until it is told to go on, so there is no prefix to hand over.
        too_large = rq.body_too_large && rq.body.empty();
        rs.status = 413;
      },
      {.max_body_bytes = 4});
  RawConn c(srv->port());
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n");
  // A "100 Continue" would arrive ahead of the final answer and be what is read here, so the
  // prefix check also shows that none was sent.
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 413 "));
  EXPECT_TRUE(too_large.load());
}

// The client sends its two bytes only after it has the interim answer. A server that waited for
// the body first would leave both sides waiting.
TEST(ServerTest, ExpectContinueIsAnsweredBeforeTheBody) {
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = rq.body; });
  RawConn c(srv->port());
  c.Send(
      "PUT / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  // The interim answer has no fields, so its first blank line ends it, and the final answer begins
  // with the next byte.
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  c.Send("ok");
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// Waits (bounded) for a flag set by another thread.
class Flag {
 public:
  // The flag is changed under the lock, so a waiter cannot check it, find it unset and then miss
  // the wake-up. It is never cleared, and a Set that comes before WaitFor is not lost.
  void Set() {
    std::lock_guard lock(mu_);
    set_ = true;
    cv_.notify_all();
  }
  // Returns true at once if the flag is already set, and false if it is still unset after d. The
  // predicate guards against spurious wake-ups. As the lock is shared with Set, what the other
  // thread wrote before Set can be read after a true result.
  bool WaitFor(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return set_; });
  }

 private:
  std::mutex mu_;  // guards set_
  std::condition_variable cv_;
  bool set_ = false;
};

// A client that leaves cancels the context of its running request. A half close counts as leaving
// too, although the client could still read, and it must be seen even when it is sent before the
// handler is known to have started.
TEST(ServerTest, ClientDisconnectCancelsTheRequestContext) {
  enum class Gone { kCloseWhileRunning, kHalfCloseWhileRunning, kHalfCloseBeforeHandler };
  for (Gone gone : {Gone::kCloseWhileRunning, Gone::kHalfCloseWhileRunning, Gone::kHalfCloseBeforeHandler}) {
    SCOPED_TRACE(static_cast<int>(gone));
    Flag entered, finished;
    std::string err;
    auto srv = StartServer([&](Request& rq, Response& rs) {
      entered.Set();
      // Returns as soon as the context is canceled; the 10 seconds only bound a run in which the
      // cancel never comes.
      rq.context.WaitFor(10s);
      // Err() tests true while nothing is wrong, so an empty err means that the wait ran out
      // without a cancel. It is written before finished is set, which is what allows the test to
      // read it without a lock of its own.
      err = rq.context.Err() ? "" : rq.context.Err().error().text();
      finished.Set();
    });
    RawConn c(srv->port());
    c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    if (gone == Gone::kHalfCloseBeforeHandler) c.ShutdownWrite();
    ASSERT_TRUE(entered.WaitFor(10s));
    if (gone == Gone::kHalfCloseWhileRunning) c.ShutdownWrite();
    if (gone == Gone::kCloseWhileRunning) c.Close();
    ASSERT_TRUE(finished.WaitFor(10s));
    EXPECT_EQ(err, "context canceled");
  }
}

// More bytes from the client while a handler runs are its next request, not its end. /next is in
// the socket during the whole 300 ms that /slow waits, and a watch that took readable input for a
// disconnect would cancel it.
TEST(ServerTest, PipelinedRequestDoesNotCancelTheRunningOne) {
  std::atomic<int> canceled{0};
  auto srv = StartServer([&](Request& rq, Response& rs) {
    if (rq.path == "/slow") {
      // WaitFor gives true if the context was canceled and false if the time ran out, so a normal
      // run leaves the count at zero.
      if (rq.context.WaitFor(300ms)) ++canceled;
    }
    rs.body = rq.path;
  });
  RawConn c(srv->port());
  c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string all = c.ReadAll();
  EXPECT_THAT(all, HasSubstr("\r\n\r\n/slow"));
  EXPECT_THAT(all, HasSubstr("\r\n\r\n/next"));
  EXPECT_EQ(canceled.load(), 0);
}

// A streamed answer has no known length and goes out in chunks, one for each write that is not
// empty, unless the handler declares a length; then the bytes go out bare. "a" and "bc" make the 3
// bytes that /sized declares.
TEST(ServerTest, StreamsChunkedOrWithDeclaredLength) {
  auto srv = StartServer([](Request& rq, Response& rs) {
    rs.headers.Add("Content-Type", "text/event-stream");
    if (rq.path == "/sized") rs.headers.Add("Content-Length", "3");
    rs.stream = [](ResponseStream& w) {
      EXPECT_TRUE(w.Write("a"));
      // In chunked coding a chunk of size zero ends the body, so an empty write must put nothing
      // on the wire. Otherwise the client would stop after "a".
      EXPECT_TRUE(w.Write(""));  // nothing, and not the last chunk
      EXPECT_TRUE(w.Write("bc"));
    };
  });
  {
    RawConn c(srv->port());
    c.Send("GET /chunked HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadAll(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: "
              "chunked\r\nConnection: close\r\n\r\n"
              "1\r\na\r\n2\r\nbc\r\n0\r\n\r\n");
  }
  {
    RawConn c(srv->port());
    c.Send("GET /sized HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(c.ReadAll(),
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 3\r\nConnection: "
              "close\r\n\r\nabc");
  }
  // Read once more through the Client, which takes the chunks apart and sees one body.
  Client client;
  auto rs = client.Do(Context(), {.url = "http://" + srv->address() + "/chunked"});
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(rs->body, "abc");
}

// Covers a client that goes away in the middle of a stream: the context is canceled and, soon
// after, writing fails. The test closes only after the first write, so the stream is sure to be
// under way.
TEST(ServerTest, StreamWriteFailsOnceTheClientIsGone) {
  Flag first_written, done;
  Status last = Ok();
  bool canceled = false;
  auto srv = StartServer([&](Request& rq, Response& rs) {
    // The context is captured by copy because the stream function runs after the handler has
    // returned; the other captures are locals of the test, which outlive the server.
    rs.stream = [&, ctx = rq.context](ResponseStream& w) {
      (void)w.Write("event: 1\n\n");
      first_written.Set();
      ctx.WaitFor(10s);  // the disconnect watch covers the stream too
      canceled = ctx.Done();
      // A write to a connection whose other end is gone can still succeed while the socket takes
      // the bytes. So the loop writes up to 100 pieces of 64 KiB, 6.25 MiB in all, and stops at
      // the first failure.
      for (int i = 0; i < 100 && last; ++i) {
        last = w.Write(std::string(64 * 1024, 'x'));
      }
      done.Set();
    };
  });
  RawConn c(srv->port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(first_written.WaitFor(10s));
  c.Close();
  // last and canceled are plain variables, and the Flag orders their writes before the reads
  // below.
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_TRUE(canceled);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().text(), "http_client_gone");
}

// With drop set nothing is written at all, not even a status line, and the client only sees the
// connection end.
TEST(ServerTest, DropClosesWithoutAnswer) {
  auto srv = StartServer([](Request&, Response& rs) { rs.drop = true; });
  RawConn c(srv->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
}

TEST(ServerTest, KeepAliveReusesOneConnection) {
  std::mutex mu;
  std::set<std::string> remotes;
  auto srv = StartServer([&](Request& rq, Response& rs) {
    std::lock_guard lock(mu);
    // The remote address includes the client's port, which differs between connections open at the
    // same time. One entry after 20 requests therefore means that they shared one connection.
    remotes.insert(rq.remote_address);
    rs.body = "ok";
  });
  Client client;
  for (int i = 0; i < 20; ++i) {
    auto rs = client.Do(Context(), {.url = "http://" + srv->address() + "/k"});
    ASSERT_TRUE(rs) << rs.error().text();
    EXPECT_EQ(rs->body, "ok");
  }
  EXPECT_EQ(remotes.size(), 1u);
}

// Requests of one connection are read into the same room one after another, and their
// answers written from one: each request must look exactly as it was sent, and each
// answer start blank, with nothing left over from the one before.
TEST(ServerTest, EachRequestOfAKeptConnectionStartsBlank) {
  struct Case {
    std::string name, bytes;
    std::string method, path, raw_path, raw_query;
    std::size_t header_count;
    std::string body;
    bool too_large;
  };
  const std::string big(100, 'b');
  const std::vector<Case> cases = {
      {"everything set", "POST /a%20b?x=1 HTTP/1.1\r\nHost: x\r\nX-A: 1\r\nContent-Length: 5\r\n\r\nhello",
       "POST", "/a b", "/a%20b", "x=1", 3, "hello", false},
      {"nothing set", "GET /c HTTP/1.1\r\n\r\n", "GET", "/c", "/c", "", 0, "", false},
      {"absolute form", "GET http://h/d?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/d", "/d", "q", 1, "", false},
      {"over the cap, last",
       "PUT /e HTTP/1.1\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big, "PUT", "/e",
       "/e", "", 1, big.substr(0, 10), true},
  };
  std::mutex mu;
  std::vector<Request> seen;
  std::vector<bool> done_at_start;
  std::vector<bool> blank_answer;
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        std::lock_guard lock(mu);
        // Taken at the start of each handler: a context canceled or ended for the previous request
        // must not be handed to the next one. The answer's fields are checked before they are set
        // for the same reason.
        done_at_start.push_back(rq.context.Done());
        seen.push_back(rq);
        blank_answer.push_back(rs.status == 200 && rs.headers.empty() && rs.body.empty() && !rs.stream &&
                               !rs.drop);
        rs.status = 201;
        rs.headers.Add("X-Answer", std::to_string(seen.size()));
        rs.body = "ok";
      },
      {.max_body_bytes = 10});
  RawConn c(srv->port());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    c.Send(cases[i].bytes);
    const std::string answer = c.ReadUntil("\r\n\r\nok");
    // The number is the count of requests seen so far, so the answers are matched to the requests
    // in order; the header list of one answer must not carry the previous X-Answer along.
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 201 Created\r\nX-Answer: " + std::to_string(i + 1) + "\r\n"))
        << cases[i].name;
  }
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    const Request& rq = seen[i];
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(rq.method, tc.method);
    EXPECT_EQ(rq.path, tc.path);
    EXPECT_EQ(rq.raw_path, tc.raw_path);
    EXPECT_EQ(rq.raw_query, tc.raw_query);
    // Counts the fields as sent: three for the first case (Host, X-A, Content-Length), none for
    // the second.
    EXPECT_EQ(rq.headers.size(), tc.header_count);
    EXPECT_EQ(rq.body, tc.body);
    EXPECT_EQ(rq.body_too_large, tc.too_large);
    EXPECT_THAT(rq.remote_address, StartsWith("127.0.0.1:"));
    EXPECT_FALSE(done_at_start[i]);
    EXPECT_TRUE(blank_answer[i]);
  }
}

// What an answer holds (here a stream's captures) is let go once it is written, not kept
// while the connection waits for its next request.
TEST(ServerTest, AnAnswerIsLetGoOnceWritten) {
  std::mutex mu;
  std::weak_ptr<int> held;
  auto srv = StartServer([&](Request&, Response& rs) {
    auto token = std::make_shared<int>(1);
    {
      std::lock_guard lock(mu);
      held = token;
    }
    rs.stream = [token](ResponseStream& out) { (void)out.Write("ok"); };
  });
  RawConn c(srv->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("0\r\n\r\n"), HasSubstr("\r\n\r\n2\r\nok\r\n"));
  // The client can have the last chunk before the server has destroyed the stream, so the test
  // polls for up to 10 seconds instead of checking once. The connection stays open meanwhile, so
  // its close cannot be what frees the token.
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (held.expired()) break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the stream is still held";
    std::this_thread::sleep_for(1ms);
  }
}

// The request head is read field by field into the Request: values lose the blanks and
// tabs around them, and the Connection header decides whether the connection stays.
TEST(ServerTest, HeadFieldsAndConnectionAsTheClientSentThem) {
  struct Case {
    std::string name, head_fields;
    bool kept;
    std::string x_value;
  };
  const std::vector<Case> cases = {
      {"no Connection header", "X-V: a\r\n", true, "a"},
      {"keep-alive", "Connection: keep-alive\r\nX-V:\t a b \t\r\n", true, "a b"},
      {"close", "Connection: close\r\nX-V:\r\n", false, ""},
      {"close among tokens, any case", "Connection: Keep-Alive, CLOSE\r\nX-V:  x\r\n", false, "x"},
      {"close-like token", "Connection: closed\r\nX-V: y\r\n", true, "y"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::mutex mu;
    std::vector<std::string> seen;
    auto srv = StartServer([&](Request& rq, Response& rs) {
      std::lock_guard lock(mu);
      seen.emplace_back(rq.headers.Get("X-V"));
      rs.body = "ok";
    });
    RawConn c(srv->port());
    c.Send("GET /a HTTP/1.1\r\nHost: x\r\n" + tc.head_fields + "\r\n");
    const std::string answer = c.ReadUntil("\r\n\r\nok");
    // Both sides are yes or no: the answer must lack Connection: close exactly when the connection
    // is to be kept.
    EXPECT_EQ(answer.find("Connection: close\r\n") == std::string::npos, tc.kept) << answer;
    // The header alone is not enough, so the promise is tried: a kept connection must serve a
    // second request, and a closed one must give no more bytes and end.
    if (tc.kept) {
      c.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n");
      EXPECT_THAT(c.ReadUntil("\r\n\r\nok"), StartsWith("HTTP/1.1 200 OK"));
    } else {
      EXPECT_EQ(c.ReadAll(), "");
      EXPECT_TRUE(c.closed_by_peer());
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    // Only the first request carries X-V, so the entry that /b adds on a kept connection is not
    // looked at.
    EXPECT_EQ(seen[0], tc.x_value);
  }
}

// Shows that 32 handlers run at the same time, one for each client; it does not check which thread
// serves which connection. Each client first calls /barrier, where the handlers wait for each
// other, then sends nine echoes.
TEST(ServerTest, ThreadPerConnectionServesManyAtOnce) {
  constexpr int kClients = 32;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  int max_inside = 0;
  auto srv = StartServer([&](Request& rq, Response& rs) {
    std::unique_lock lock(mu);
    ++inside;
    // The barrier tests this highest count, not inside. The first handler to wake lowers inside to
    // 31, and the others, still to wake, would then never see 32 and would wait out their 10
    // seconds.
    max_inside = std::max(max_inside, inside);
    cv.notify_all();
    // The first round holds every handler until all 32 run at once.
    if (rq.path == "/barrier") cv.wait_for(lock, 10s, [&] { return max_inside >= kClients; });
    --inside;
    rs.body = rq.body;
  });
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto rs = client.Do(Context(), {.method = "POST",
                                        .url = "http://" + srv->address() + (i == 0 ? "/barrier" : "/echo"),
                                        .body = body});
        // Each body names its thread and round, for example "7-3", so an answer handed to the
        // wrong client is not counted.
        if (rs && rs->status == 200 && rs->body == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kClients * 10);
  // Exactly 32, not more: a client sends its next request only after the answer to the one before.
  EXPECT_EQ(max_inside, kClients);
}

// A port that is taken gives the system's message and keeps its errno for the caller, while an
// address that cannot be read is turned down under a text of its own.
TEST(ServerTest, ListenErrors) {
  auto first = StartServer([](Request&, Response&) {});
  Server second([](Request&, Response&) {});
  auto st = second.Listen("127.0.0.1:" + std::to_string(first->port()));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "http_listen_failed:Address already in use");
  EXPECT_EQ(st.error().SystemErrno(), EADDRINUSE);

  // In turn: nothing, a port without a colon, a port that is not a number, a port above 65535, an
  // IPv6 address without brackets, and a bracket left open. An empty host with a port is allowed,
  // as the next test shows.
  for (std::string bad : {"", "19190", "host:port", "127.0.0.1:70000", "::1:80", "[::1:80"}) {
    Server s([](Request&, Response&) {});
    auto r = s.Listen(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text(), StartsWith("http_address_invalid")) << bad;
  }
}

TEST(ServerTest, ListensOnAllInterfacesWithAnEmptyHost) {
  Server s([](Request&, Response& rs) { rs.body = "all"; });
  // Port 0 lets the system pick a free port, and port() then gives the one picked, which is the
  // one the client must use.
  ASSERT_TRUE(s.Listen(":0"));
  EXPECT_GT(s.port(), 0);
  Client client;
  auto rs = client.Do(Context(), {.url = "http://127.0.0.1:" + std::to_string(s.port()) + "/"});
  ASSERT_TRUE(rs) << rs.error().text();
  EXPECT_EQ(rs->body, "all");
}

// Stop waits for a request already running and has its answer say that the connection ends, though
// the client did not ask for that. A connection on which nothing was sent is just closed.
TEST(ServerTest, StopLetsRunningHandlersFinish) {
  Flag entered;
  auto srv = StartServer([&](Request& rq, Response& rs) {
    entered.Set();
    // Gives Stop time to begin while the handler is still running. An answer written before Stop
    // began would lack Connection: close, and the comparison below would fail.
    std::this_thread::sleep_for(200ms);
    rs.body = "finished";
  });
  RawConn busy(srv->port());
  RawConn idle(srv->port());
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.WaitFor(10s));
  // Stop blocks until the handler is done, so it runs on a thread of its own while this one reads
  // the answers.
  std::thread stopper([&] { srv->Stop(); });
  // The running request is answered and told the connection closes; the idle one closes.
  EXPECT_EQ(busy.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\nfinished");
  EXPECT_EQ(idle.ReadAll(), "");
  stopper.join();
  EXPECT_TRUE(srv->Wait());
  // After Stop nobody listens on the port, and a new connection is refused.
  RawConn late(srv->port());
  EXPECT_FALSE(late.connected());
}

TEST(ServerTest, StopWithGraceCancelsHandlersStillRunning) {
  Flag entered;
  std::atomic<bool> canceled{false};
  auto srv = StartServer([&](Request& rq, Response& rs) {
    entered.Set();
    // Would wait for 30 seconds if left alone; true means that the cancel ended the wait.
    canceled = rq.context.WaitFor(30s);
  });
  RawConn c(srv->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(entered.WaitFor(10s));
  // The handler gets 50 ms to finish by itself before its context is canceled. Stop returns only
  // once the handler has ended, so canceled is set by the time it is read below.
  srv->Stop(50ms);
  EXPECT_TRUE(canceled.load());
}

// The client stops in the middle of a field name. The server closes without an answer once the
// limit passes, and the handler never hears of the request.
TEST(ServerTest, ReadTimeoutClosesAStalledRequest) {
  std::atomic<int> calls{0};
  auto srv =
      StartServer([&](Request&, Response&) { ++calls; }, {.read_timeout = 100ms, .idle_timeout = 100ms});
  RawConn c(srv->port());
  c.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(c.ReadAll(), "");  // closed by the server, not by the 10 s guard
  EXPECT_EQ(calls.load(), 0);
}

// The body comes 300 ms after its head and is still taken under the default options. These do
// bound the wait for a head and the idle time between requests, but by far longer spans, and set
// no read_timeout.
TEST(ServerTest, NoTimeoutsUnlessAsked) {
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = rq.body; });
  RawConn c(srv->port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  std::this_thread::sleep_for(300ms);  // a slow client is still served
  c.Send("ok");
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// An exception from a handler costs only its own connection, which ends without an answer. The
// server goes on listening, as the second connection shows.
TEST(ServerTest, HandlerExceptionDropsTheConnection) {
  auto srv = StartServer([](Request&, Response&) { throw std::runtime_error("boom"); });
  RawConn c(srv->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "");
  RawConn again(srv->port());
  EXPECT_TRUE(again.connected());
}

// The answer has an HTTP/1.1 status line even for a 1.0 client, and the connection closes after it
// without a Connection field, since closing is the default in 1.0. The handler sees the version as
// the number 10.
TEST(ServerTest, Http10ClientsGetTheAnswerAndAClose) {
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = std::to_string(rq.version); });
  RawConn c(srv->port());
  c.Send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n10");
}

}  // namespace
}  // namespace base::http

namespace base::http {
namespace {

// The route table's answers for the admission tests: 405 for a wrong method, 401
// without the token, 400 for a body over the route's cap.
Response JsonAnswer(int status, std::string code) {
  // The code goes into the JSON unescaped, so it has to be a plain word without quotes or
  // backslashes. Around it stand 11 bytes: "token_invalid" with its 13 makes the Content-Length of
  // 24 that the tests expect.
  Response rs;
  rs.status = status;
  rs.headers.Add("Content-Type", "application/json");
  rs.body = "{\"code\":\"" + code + "\"}";
  return rs;
}

ServerOptions AdmittingOptions() {
  ServerOptions opts;
  // Decides from the head alone, and in this order: the method comes before the token, so a PUT
  // without a token gets 405, not 401. The cap and the answer for bodies over it are filled in
  // even for a refused request, where they no longer matter.
  opts.admit = [](const Request& head) {
    Admission a;
    if (head.method != "POST") {
      a.refuse = JsonAnswer(405, "method_not_allowed");
    } else if (head.headers.Get("X-Token") != "t") {
      a.refuse = JsonAnswer(401, "token_invalid");
    }
    a.max_body_bytes = head.path == "/invoke" ? 16 : 4;
    a.too_large = JsonAnswer(400, "invalid_json");
    return a;
  };
  return opts;
}

// Every answer but the last two comes from the server while the handler stays unused. The declared
// 256 MiB are over the cap of 4 from the head alone, but a chunked body shows its size only as it
// is read: "abcde" is one byte over.
TEST(ServerAdmissionTest, RefusedBeforeTheBodyIsRead) {
  std::atomic<int> calls{0};
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        ++calls;
        rs.body = "got:" + rq.body;
      },
      AdmittingOptions());
  struct Case {
    std::string name, head, body, want;
    bool handled;
  };
  const std::string huge = "Content-Length: " + std::to_string(std::uint64_t{256} << 20) + "\r\n";
  std::vector<Case> cases = {
      // Neither of these ever sends its announced 256 MiB: the answer comes without it.
      {"no token, huge body announced", "POST /ready HTTP/1.1\r\nHost: x\r\n" + huge + "\r\n", "",
       "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\nConnection: "
       "close\r\n\r\n{\"code\":\"token_invalid\"}",
       false},
      {"wrong method, chunked body", "PUT /ready HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
       "",
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: "
       "29\r\nConnection: "
       "close\r\n\r\n{\"code\":\"method_not_allowed\"}",
       false},
      {"admitted, over the route's cap", "POST /ready HTTP/1.1\r\nHost: x\r\nX-Token: t\r\n" + huge + "\r\n",
       "",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\nConnection: "
       "close\r\n\r\n{\"code\":\"invalid_json\"}",
       false},
      {"admitted, chunked over the cap",
       "POST /ready HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nabcde\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: 23\r\nConnection: "
       "close\r\n\r\n{\"code\":\"invalid_json\"}",
       false},
      {"admitted within the cap",
       "POST /ready HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nContent-Length: 4\r\nConnection: close\r\n\r\n",
       "abcd", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\ngot:abcd", true},
      {"another route's cap",
       "POST /invoke HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nContent-Length: 10\r\nConnection: close\r\n\r\n",
       "0123456789", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nConnection: close\r\n\r\ngot:0123456789",
       true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The server is shared by the cases, so each one looks at how far the count moved and not at
    // its total.
    const int before = calls.load();
    RawConn c(srv->port());
    c.Send(tc.head);
    c.Send(tc.body);
    EXPECT_EQ(c.ReadAll(), tc.want);
    EXPECT_EQ(calls.load() - before, tc.handled ? 1 : 0);
  }
}

// A refusal closes the connection only when a body may follow that nobody will read. This GET has
// none, so the next byte is the start of another request and the connection can go on.
TEST(ServerAdmissionTest, RefusalWithoutABodyKeepsTheConnection) {
  std::atomic<int> calls{0};
  auto srv = StartServer([&](Request&, Response& rs) { ++calls, rs.body = "ok"; }, AdmittingOptions());
  RawConn c(srv->port());
  c.Send("GET /ready HTTP/1.1\r\nHost: x\r\n\r\n");
  // The answer's only closing brace is its last byte, so reading up to it takes the whole answer
  // while the connection stays open.
  EXPECT_EQ(c.ReadUntil("}"),
            "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\nContent-Length: "
            "29\r\n\r\n{\"code\":\"method_not_allowed\"}");
  c.Send("POST /ready HTTP/1.1\r\nHost: x\r\nX-Token: t\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
  EXPECT_EQ(calls.load(), 1);
}

// Without admit and without a cap, a body of 3 MiB reaches the handler whole: 3 << 20 is 3145728,
// the seven digits of the answer.
TEST(ServerAdmissionTest, WithoutAdmissionCapsStayAsBefore) {
  // Defaults: no cap, the handler decides.
  ServerOptions defaults;
  EXPECT_FALSE(defaults.admit);
  EXPECT_EQ(defaults.max_body_bytes, kNoLimit);
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = std::to_string(rq.body.size()); });
  RawConn c(srv->port());
  const std::string body(3 << 20, 'x');
  // Sent from a second thread, so that the test is already reading while the 3 MiB are on their
  // way and does not depend on how much the sockets can hold.
  std::thread sender([&] {
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n");
    c.Send(body);
  });
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\n3145728");
  sender.join();
}

// On a new connection the limit also runs for a client that has sent nothing, so connecting and
// staying silent holds no connection open for longer than for a head left half sent.
TEST(ServerTimeoutTest, HeadDeadlineClosesSlowAndSilentClients) {
  std::atomic<int> calls{0};
  ServerOptions opts;
  opts.header_timeout = 100ms;
  auto srv = StartServer([&](Request&, Response&) { ++calls; }, opts);
  RawConn silent(srv->port());
  RawConn slow(srv->port());
  slow.Send("GET / HTTP/1.1\r\nHo");
  EXPECT_EQ(silent.ReadAll(), "");
  EXPECT_TRUE(silent.closed_by_peer());
  EXPECT_EQ(slow.ReadAll(), "");
  EXPECT_TRUE(slow.closed_by_peer());
  EXPECT_EQ(calls.load(), 0);
}

// The head limit ends with the head: a body that comes later than that is still read and answered.
TEST(ServerTimeoutTest, AdmittedBodiesHaveNoHeadDeadline) {
  ServerOptions opts;
  opts.header_timeout = 100ms;
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = rq.body; }, opts);
  RawConn c(srv->port());
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\nConnection: close\r\n\r\n");
  // A head started after ours is closed at its deadline: ours has passed as well.
  RawConn later(srv->port());
  later.Send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(later.ReadAll(), "");
  // Makes sure that the server ended the connection at its deadline. Had ReadAll merely given up,
  // this would not show that the limit had passed for the first connection.
  ASSERT_TRUE(later.closed_by_peer());
  c.Send("ok");
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
}

// Between requests a kept-alive connection waits under the idle limit alone; the head
// limit starts with the next request's first byte, in one piece or several.
TEST(ServerTimeoutTest, KeptAliveConnectionWaitsPastTheHeadLimitForItsNextRequest) {
  // Only the head limit is short here, so a server that applied it between requests would close
  // the first connection while the test waits for the other one.
  ServerOptions opts;
  opts.header_timeout = 100ms;
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = rq.path; }, opts);
  RawConn c(srv->port());
  c.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("/one"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n/one");
  // A head started after the first answer is closed at its deadline: a head limit
  // counted from that answer would have passed as well.
  RawConn later(srv->port());
  later.Send("GET / HTTP/1.1\r\n");
  EXPECT_EQ(later.ReadAll(), "");
  ASSERT_TRUE(later.closed_by_peer());
  // The head of /two is cut inside its path, and its rest arrives together with the whole of
  // /three. Both must be answered in order, so bytes past the end of one request have to be kept
  // for the next.
  c.Send("GET /tw");
  c.Send("o HTTP/1.1\r\nHost: x\r\n\r\nGET /three HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadUntil("/two"), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n/two");
  EXPECT_EQ(c.ReadUntil("/three"), "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n/three");
  // A head begun on the kept connection and left unfinished is closed at its limit.
  c.Send("GET /four HTTP/1.1\r\nHo");
  EXPECT_EQ(c.ReadAll(), "");
  EXPECT_TRUE(c.closed_by_peer());
}

// The client asks for no close and the answer announces none; it is the 100 ms without a next
// request that ends the connection and with it ReadAll.
TEST(ServerTimeoutTest, IdleKeptAliveConnectionIsClosed) {
  ServerOptions opts;
  opts.idle_timeout = 100ms;
  auto srv = StartServer([](Request&, Response& rs) { rs.body = "ok"; }, opts);
  RawConn c(srv->port());
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.ReadAll(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(c.closed_by_peer());  // when it had been idle for the limit
  // The defaults bound both waits.
  ServerOptions defaults;
  EXPECT_EQ(defaults.header_timeout, std::chrono::milliseconds(30s));
  // ASSERT, because the next line reads the value inside the optional.
  ASSERT_TRUE(defaults.idle_timeout);
  EXPECT_GE(*defaults.idle_timeout, std::chrono::milliseconds(1min));
  EXPECT_FALSE(defaults.read_timeout);
}

// Heads over the default limit, from 70 kB up to more than 1 MiB, all get the 431 as an answer the
// client can read, not just a broken connection.
TEST(ServerTest, LargeHeadsGet431) {
  std::atomic<int> calls{0};
  auto srv = StartServer([&](Request&, Response&) { ++calls; });
  for (std::size_t size : {70'000, 500'000, 1'100'000}) {
    SCOPED_TRACE(size);
    RawConn c(srv->port());
    // The head is sent from another thread because the server may answer before it has all
    // arrived; the client then reads while it is still sending.
    std::thread sender(
        [&] { c.Send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n"); });
    EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
    sender.join();
  }
  EXPECT_EQ(calls.load(), 0);
}

// The head limit holds for the head as a whole (request line, fields, blank line),
// not only for what of it the parser has not yet taken.
TEST(ServerTest, HeadLimitCountsTheWholeHead) {
  constexpr std::size_t kLimit = 256;
  std::atomic<int> calls{0};
  auto srv =
      StartServer([&](Request&, Response& rs) { ++calls, rs.body = "ok"; }, {.max_header_bytes = kLimit});
  // A head of `size` bytes: a request line of `line` bytes, then one field and Connection.
  const auto head = [](std::size_t line, std::size_t size) {
    // "GET /" and " HTTP/1.1\r\n" take 5 and 11 bytes, the 16 taken off, so line counts its line
    // break too and must be at least 16. Anything less would wrap the unsigned length.
    std::string h = "GET /" + std::string(line - 16, 'p') + " HTTP/1.1\r\n";
    const std::string tail = "Connection: close\r\n\r\n";
    // The 9 are "X-Pad: " and its line break. For head(100, 256) the tail takes 21, which leaves
    // 126 bytes of padding: 100 + 7 + 126 + 2 + 21 = 256. size must be at least line + 30, or the
    // subtraction wraps.
    h += "X-Pad: " + std::string(size - h.size() - tail.size() - 9, 'a') + "\r\n" + tail;
    return h;
  };
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  // The last case has a request line of 200 bytes and 250 bytes of fields. Each part is under 256,
  // so a limit that started afresh after the request line would let the head of 450 through.
  const std::vector<Case> cases = {
      {"at the limit", head(100, kLimit), "HTTP/1.1 200 OK\r\n"},
      {"one over", head(100, kLimit + 1), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"a long line, then fields", head(200, 450), "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Checks the helper itself: the first blank line must be the very end of the bytes, or the
    // sizes above would not be sizes of a head.
    ASSERT_EQ(tc.request.find("\r\n\r\n") + 4, tc.request.size());
    RawConn c(srv->port());
    c.Send(tc.request);
    EXPECT_THAT(c.ReadAll(), StartsWith(tc.status_line));
  }
  // Only the head of exactly 256 bytes got through to the handler.
  EXPECT_EQ(calls.load(), 1);
}

// A request whose body length the server cannot be sure of is refused and its connection
// closed: what follows it is never read as a request of its own.
TEST(ServerTest, FramingTheServerCannotTrustIsRefused) {
  std::atomic<int> calls{0};
  auto srv = StartServer([&](Request&, Response&) { ++calls; });
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string head_fields;
    std::string status_line;
  };
  // The status depends on what is met: 501 where the last coding is not chunked, 400 where the
  // field is malformed. With a length beside chunked the order counts: the length first gives 501,
  // chunked first gives 400. Either way nothing reaches the handler.
  const std::vector<Case> cases = {
      {"a coding other than chunked", "Transfer-Encoding: gzip\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked not the last coding", "Transfer-Encoding: chunked, gzip\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"a name like chunked", "Transfer-Encoding: xchunked\r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"no coding", "Transfer-Encoding: \r\n", "HTTP/1.1 501 Not Implemented\r\n"},
      {"a coding and a length", "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"a length and chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n",
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"chunked and a length", "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"two lengths", "Content-Length: 4\r\nContent-Length: 5\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      // Not a list of codings, though Beast would take chunked from each.
      {"a word after chunked", "Transfer-Encoding: chunked abc\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a coding after chunked without a comma", "Transfer-Encoding: chunked gzip\r\n",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a tab and a word", "Transfer-Encoding: chunked\t abc\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a parameter without a name", "Transfer-Encoding: chunked;\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a parameter without a value", "Transfer-Encoding: chunked;a\r\n", "HTTP/1.1 400 Bad Request\r\n"},
      {"a folded line", "Transfer-Encoding: chunked\r\n abc\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv->port());
    // A complete second request follows the doubtful head directly. A server that guessed the body
    // to be empty would answer it as well.
    c.Send("POST / HTTP/1.1\r\nHost: x\r\n" + tc.head_fields + "\r\n" + next);
    const std::string answer = c.ReadAll();
    EXPECT_THAT(answer, StartsWith(tc.status_line));
    // The search starts at 1 to pass over the status line at 0, so any later match would be a
    // second answer.
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
  }
  EXPECT_EQ(calls.load(), 0);

  // Chunked as the last coding, in one field or over two, frames the body.
  for (std::string fields : {"Transfer-Encoding: chunked\r\n", "Transfer-Encoding: gzip, CHUNKED\r\n",
                             "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"}) {
    // Only the chunks are taken apart: with gzip named before chunked the handler still gets the
    // bytes as they came, here "abc", with no attempt to unpack them.
    SCOPED_TRACE(fields);
    std::string body;
    auto echo = StartServer([&](Request& rq, Response& rs) { body = rq.body; });
    RawConn c(echo->port());
    c.Send("POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + fields + "\r\n3\r\nabc\r\n0\r\n\r\n");
    EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 200 OK\r\n"));
    // Orders the handler's write to body before the read below, as there is no lock.
    echo->Stop();
    EXPECT_EQ(body, "abc");
  }
}

// One empty line before a request line is ignored, as old clients send one after a POST
// body; more are not.
TEST(ServerTest, AnEmptyLineBeforeARequestIsIgnoredOnce) {
  // The answer repeats the path and the body, so a line break wrongly counted to either would
  // show. "/a|ab" makes the length of 5 and "/b|" the length of 3.
  auto srv = StartServer([](Request& rq, Response& rs) { rs.body = rq.path + "|" + rq.body; });
  const std::string a = "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab";
  const std::string b = "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string ok_a = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/a|ab";
  const std::string ok_b = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n/b|";
  struct Case {
    const char* name;
    std::string bytes;
    std::string later;  // sent once the first answer is in
    std::string answers_start;
  };
  const std::vector<Case> cases = {
      {"CRLF after a body", a + "\r\n" + b, "", ok_a + ok_b},
      {"LF after a body", a + "\n" + b, "", ok_a + ok_b},
      {"CRLF before the first request", "\r\n" + b, "", ok_b},
      {"CRLF sent in two pieces", a + "\r", "\n" + b, ok_a + ok_b},
      {"two empty lines", a + "\r\n\r\n" + b, "", ok_a + "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv->port());
    c.Send(tc.bytes);
    std::string answers;
    // For the line break sent in two pieces: the CR comes with the first request and the LF only
    // after its answer, so the server must remember, while it waits, that an empty line has begun.
    if (!tc.later.empty()) {
      answers = c.ReadUntil("/a|ab");
      c.Send(tc.later);
    }
    answers += c.ReadAll();
    EXPECT_THAT(answers, StartsWith(tc.answers_start));
  }
}

// Trailer fields come after the route table decided from the head: they are read (the
// next request follows them) and dropped, never merged into the head's fields.
TEST(ServerTest, TrailersAreReadButNotMergedIntoTheHead) {
  std::mutex mu;
  std::vector<Request> seen;
  auto srv = StartServer([&](Request& rq, Response& rs) {
    std::lock_guard lock(mu);
    seen.push_back(rq);
    rs.body = "ok";
  });
  RawConn c(srv->port());
  c.Send(
      "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\nX-Token: late\r\n"
      "Content-Type: text/evil\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // The second status line follows the first body "ok" with nothing between them, so both requests
  // were answered and in order.
  EXPECT_THAT(c.ReadAll(), HasSubstr("\r\n\r\nokHTTP/1.1 200 OK\r\n"));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, "abc");
  EXPECT_EQ(seen[0].headers, (Headers{{"Host", "x"}, {"Transfer-Encoding", "chunked"}}));
  EXPECT_EQ(seen[1].path, "/b");
}

// Beast's parser holds a chunk's size line and the trailer section whole before it goes
// on, with no bound of its own: the server holds them to the head limit, whatever the
// body cap.
TEST(ServerTest, ChunkLinesAndTrailersAreHeldToTheHeadLimit) {
  std::atomic<int> calls{0};
  auto srv =
      StartServer([&](Request&, Response&) { ++calls; }, {.max_header_bytes = 1024, .max_body_bytes = 16});
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string body_start;  // never ended: the client waits for the answer
  };
  const std::vector<Case> cases = {
      {"chunk extension", "1;ext=" + std::string(8 * 1024, 'e')},
      {"trailer section", "1\r\na\r\n0\r\n" +
                              [] {
                                // 200 fields of 48 to 50 bytes each, 9890 in all, are well over
                                // the limit of 1024, though each line by itself is short.
                                std::string t;
                                for (int i = 0; i < 200; ++i)
                                  t += "X-T" + std::to_string(i) + ": " + std::string(40, 't') + "\r\n";
                                return t;
                              }()},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn c(srv->port());
    c.Send(head + tc.body_start);
    EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(c.closed_by_peer());
  }
  EXPECT_EQ(calls.load(), 0);
}

// A body declared over the cap is read only as far as the prefix the handler is given:
// once that is in, the answer does not wait for the client's next bytes.
TEST(ServerTest, DeclaredOverTheCapIsAnsweredOnceItsPrefixIsIn) {
  std::mutex mu;
  std::string body;
  bool too_large = false;
  auto srv = StartServer(
      [&](Request& rq, Response& rs) {
        std::lock_guard lock(mu);
        body = rq.body;
        too_large = rq.body_too_large;
        rs.status = 413;
      },
      {.max_body_bytes = 4});
  RawConn c(srv->port());
  c.Send("PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabcd");
  EXPECT_EQ(c.ReadUntil("\r\n\r\n"),
            "HTTP/1.1 413 Request Entity Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  std::lock_guard lock(mu);
  EXPECT_EQ(body, "abcd");
  EXPECT_TRUE(too_large);
}

// A kept connection keeps at most 64 KiB of room in its request's field list too: a
// head of many fields does not leave its list's room behind for the next request.
TEST(ServerTest, AKeptConnectionLetsALongFieldListGo) {
  std::mutex mu;
  std::vector<std::size_t> room;  // bytes of room in the field list, per request
  auto srv = StartServer([&](Request& rq, Response& rs) {
    std::lock_guard lock(mu);
    // Capacity and not size is measured, since it is the room that stays allocated when the list
    // is emptied.
    room.push_back(rq.headers.entries().capacity() * sizeof(Headers::Entry));
    rs.body = "ok";
  });
  std::string many;
  // The shortest fields make the longest list for the least head: 4000 of 4 bytes are only 16000
  // bytes on the wire, but pass 64 KiB of room once an entry takes more than 16 bytes.
  for (int i = 0; i < 4000; ++i) many += "a:\r\n";
  RawConn c(srv->port());
  c.Send("GET /many HTTP/1.1\r\n" + many + "\r\nGET /few HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(c.ReadAll(), HasSubstr("\r\n\r\nokHTTP/1.1 200 OK\r\n"));
  std::lock_guard lock(mu);
  ASSERT_EQ(room.size(), 2u);
  // Shows that the first request really needed more room than may be kept; otherwise the check on
  // the second would prove nothing.
  EXPECT_GT(room[0], 64u * 1024);
  EXPECT_LE(room[1], 64u * 1024);
}

// Threads of this process. ThreadSanitizer starts one of its own with the first thread a
// process makes, so one is made (and joined) first.
std::size_t ThreadCount() {
  // A static local is set up once, at the first call, so the extra thread is made before the first
  // count and not again later. Otherwise a count taken before a server and one taken after it
  // could differ by that one thread.
  static const bool kWarmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)kWarmed;
  std::size_t n = 0;
  // Linux lists each live thread of the process as one entry in this directory.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The number of threads must be back where it was the moment Stop returns, with no waiting or
// retrying. Three rounds are held against the same first count, so a thread left behind by one
// round would show in the next too.
TEST(ServerTest, StopReturnsOnlyAfterEveryConnectionThreadEnded) {
  const std::size_t before = ThreadCount();
  for (int round = 0; round < 3; ++round) {
    auto srv = StartServer([](Request&, Response& rs) { rs.body = "ok"; });
    std::vector<std::unique_ptr<RawConn>> conns;
    for (int i = 0; i < 40; ++i) {
      conns.push_back(std::make_unique<RawConn>(srv->port()));
      // Connections with an odd number ask to close and the even ones stay open, so Stop meets
      // both finished and waiting connections.
      conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n" + std::string(i % 2 ? "Connection: close\r\n" : "") +
                         "\r\n");
    }
    for (auto& c : conns) EXPECT_THAT(c->ReadUntil("ok"), StartsWith("HTTP/1.1 200 OK"));
    // Destroys the RawConns 20 to 39, ten of each kind; the 20 that stay are still held by the
    // test while Stop runs.
    conns.resize(20);  // half the clients leave first, the rest are closed by Stop
    srv->Stop();
    EXPECT_EQ(ThreadCount(), before) << "round " << round;
  }
}

}  // namespace
}  // namespace base::http
