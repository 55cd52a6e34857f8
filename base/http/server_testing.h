// Test support for the server's tests: a server on a free loopback port, and a plain TCP
// client, so tests see the exact bytes the server writes.
//   auto srv = testing::StartServer([](Request&, Response& rs) { rs.body = "hi"; });
//   testing::RawConn c(srv->port());
//   c.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
//   EXPECT_THAT(c.ReadAll(), StartsWith("HTTP/1.1 200 OK"));
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "base/http/server.h"
#include "base/testkit/free_port.h"

namespace base::http::testing {

inline std::unique_ptr<Server> StartServer(Handler h, ServerOptions opts = {}) {
  auto srv = std::make_unique<Server>(std::move(h), std::move(opts));
  auto st = srv->Listen("127.0.0.1:0");
  EXPECT_TRUE(st) << st.error().text();
  return srv;
}

// Runs fn when it goes. Made after the server, it runs before the server's stop, which
// waits for the handlers: a test that returns early (a failed ASSERT) still lets go of
// the handlers it holds, and reports instead of hanging.
template <class Fn>
class OnExit {
 public:
  explicit OnExit(Fn fn) : fn_(std::move(fn)) {}
  ~OnExit() { fn_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  Fn fn_;
};

// Handlers that stay inside until released, and tell how many are inside:
//   Gate gate;  // the handler calls gate.Enter()
//   auto srv = StartServer(...);
//   const auto open_on_exit = gate.OpenOnExit();  // after the server (see OnExit)
//   ASSERT_TRUE(gate.WaitInside(1));
//   gate.Open();
class Gate {
 public:
  [[nodiscard]] auto OpenOnExit() {
    return OnExit([this] { Open(); });
  }
  void Enter() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return inside_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  bool open_ = false;
};

// A loopback TCP connection; every read gives up after `read_limit`.
class RawConn {
 public:
  explicit RawConn(int port, std::chrono::seconds read_limit = std::chrono::seconds(10))
      : fd_(base::testkit::ConnectLoopback(port)) {
    timeval tv{static_cast<time_t>(read_limit.count()), 0};
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  int local_port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // False once the server no longer takes bytes.
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Everything until the server closes (or the read limit passes).
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_by_peer_ = n == 0 || errno == ECONNRESET;
        break;
      }
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  // True when the last ReadAll ended because the server closed, not the read limit.
  bool closed_by_peer() const { return closed_by_peer_; }
  // Reads until the answer holds `needle` (or the server closes); returns what was read
  // up to its end and keeps the rest for the next call.
  std::string ReadUntil(std::string_view needle) {
    char buf[4096];
    while (pending_.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending_.append(buf, static_cast<std::size_t>(n));
    }
    std::size_t end = pending_.find(needle);
    end = end == std::string::npos ? pending_.size() : end + needle.size();
    std::string out = pending_.substr(0, end);
    pending_.erase(0, end);
    return out;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool closed_by_peer_ = false;
  std::string pending_;
};

}  // namespace base::http::testing
