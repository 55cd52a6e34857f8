// The client's end of the stream is seen in every state of a connection, whatever bytes
// arrive with it: the rest of a head, part of a body, a whole request.
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/http/server_testing.h"

namespace base::http::ends_test {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RawConn;
using testing::StartServer;
using ::testing::StartsWith;

// The bytes and the end of the stream come in one edge of the loop's epoll set when they
// arrive while the loop is busy: here it runs a handler of its own that waits in a gate.
// A short read then leaves nothing in the socket but the end, which brings no new event.
TEST(ServerEndsTest, TheClientsEndThatComesWithItsLastBytesIsSeen) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* answer;  // what the client is answered before the close; "" for nothing
  };
  const Case cases[] = {
      {"half a head", "GET /loop/x HTTP/1.1\r\nHo", ""},
      {"a head and half a body", "POST /loop/x HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"a request the loop answers", "GET /loop/x HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"a request a handler thread answers", "GET /thread HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gate gate;
    ServerOptions o;
    o.event_loops = 1;
    // Far beyond the client's read limit, so that only the end seen closes the connection.
    o.header_timeout = 120s;
    o.idle_timeout = 120s;
    o.body_stall_timeout = 120s;
    o.admit = [](const Request& head) {
      Admission a;
      a.answer_in_loop = head.path.starts_with("/loop");
      return a;
    };
    auto srv = StartServer(
        [&](Request& rq, Response& rs) {
          if (rq.path == "/loop/block") gate.Enter();
          rs.body = "ok";
        },
        o);
    const auto open_on_exit = gate.OpenOnExit();
    // Accepted first, so that the loop has two connections and answers the blocking
    // request itself rather than hand it to a thread.
    RawConn client(srv->port(), 10s);
    RawConn blocker(srv->port(), 10s);
    ASSERT_TRUE(blocker.Send("GET /loop/block HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(gate.WaitInside(1));
    ASSERT_TRUE(client.Send(c.bytes));
    client.ShutdownWrite();
    gate.Open();
    EXPECT_THAT(blocker.ReadUntil("\r\n\r\nok"), StartsWith("HTTP/1.1 200 OK"));
    const std::string got = client.ReadAll();
    EXPECT_TRUE(client.closed_by_peer()) << "still open after 10 s: " << got;
    if (*c.answer == '\0') {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_THAT(got, StartsWith(c.answer));
    }
  }
}

}  // namespace
}  // namespace base::http::ends_test
