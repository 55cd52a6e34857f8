// The adapter's HTTP listener sees a client's end of the stream that comes right behind
// its last bytes, through the real tessiadapter over loopback: whether those bytes are
// half a head, a head and half a body, or a whole request, the connection is closed (after
// the answer, for a request) at once rather than at a time limit.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter::listener_ends_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "t0k";

// What the connection brings until the adapter closes it; false in `closed` when it is
// still open at `until` (the time limits on heads and idle connections are 30 s and 5
// minutes, far beyond it).
std::string ReadUntilClosed(int fd, SteadyClock::time_point until, bool& closed) {
  std::string got;
  char buf[4096];
  closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - SteadyClock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closed = true;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

TEST(ListenerEndsProcess, TheClientsEndRightBehindItsLastBytesClosesTheConnection) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string echo =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"te-1","domain_code":"office",)"
      R"("task_code":"echo","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{"text":"hi"}})";
  const std::string invoke = std::string("POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                             "X-Vesk-Token: " + kToken + "\r\nContent-Type: application/json\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* answer;  // the start of what comes before the close; "" for nothing
  };
  const std::vector<Case> cases = {
      {"half a head", "GET /orvanta/v1/health HTTP/1.1\r\nHo", ""},
      {"a head and half a body",
       invoke + "Content-Length: " + std::to_string(echo.size()) + "\r\n\r\n" +
           echo.substr(0, echo.size() / 2),
       ""},
      {"a request the loop answers", "GET /orvanta/v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       "HTTP/1.1 200"},
      {"a request a handler thread answers",
       invoke + "Content-Length: " + std::to_string(echo.size()) + "\r\n\r\n" + echo, "HTTP/1.1 200"},
  };
  // Several at once, each its bytes and its end sent together, so that some meet a loop
  // busy with the others and read bytes and end in one edge.
  constexpr int kTries = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int> fds;
    for (int i = 0; i < kTries; ++i) {
      const int fd = testing::ConnectTCP((*p)->http_addr);
      ASSERT_GE(fd, 0);
      fds.push_back(fd);
    }
    for (int fd : fds) {
      ASSERT_TRUE(testing::SendAll(fd, c.bytes));
      ::shutdown(fd, SHUT_WR);
    }
    int open = 0;
    const auto until = SteadyClock::now() + 10s;
    for (int fd : fds) {
      bool closed = false;
      const std::string got = ReadUntilClosed(fd, until, closed);
      ::close(fd);
      if (!closed) ++open;
      EXPECT_EQ(got.substr(0, std::string(c.answer).size()), c.answer) << got.substr(0, 300);
    }
    EXPECT_EQ(open, 0) << open << " of " << kTries << " still open after 10 s";
  }
}

}  // namespace
}  // namespace veskcore::adapter::listener_ends_test
