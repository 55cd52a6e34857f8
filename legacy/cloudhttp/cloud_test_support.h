// Test peers of the cloud client: a raw loopback HTTP peer that answers with exactly the
// bytes it is given, a bus module that records what reaches it, a clock whose sleeps
// return at once, and a working directory holding ./data/Hostserver.ini.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/testkit/free_port.h"
#include "base/testkit/temp_dir.h"
#include "legacy/xmbs/msg_queue_base.h"
#include "legacy/xmbs/pdu.h"

namespace legacy::cloudhttp::testing {

// One listening socket on 127.0.0.1; each connection gets the next scripted answer
// (the last repeats). keep_open holds the connection until the client closes it.
class RawPeer {
 public:
  struct Reply {
    std::string bytes;
    bool keep_open = false;
  };
  explicit RawPeer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    (void)::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    (void)::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  bool Stopping() {
    std::lock_guard l(mu_);
    return stop_;
  }
  void Serve() {
    size_t next = 0;
    while (!Stopping()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req = ReadRequest(c);
      {
        std::lock_guard l(mu_);
        requests_.push_back(req);
      }
      const Reply& r = replies_[std::min(next++, replies_.size() - 1)];
      for (size_t sent = 0; sent < r.bytes.size();) {
        ssize_t n = ::send(c, r.bytes.data() + sent, r.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      if (r.keep_open) {
        char b[256];
        while (!Stopping()) {
          pollfd q{c, POLLIN, 0};
          if (::poll(&q, 1, 50) > 0 && ::recv(c, b, sizeof b, 0) <= 0) break;
        }
      }
      ::close(c);
    }
  }
  static std::string ReadRequest(int c) {
    std::string req;
    char b[4096];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      size_t end = req.find("\r\n\r\n");
      if (end != std::string::npos) {
        size_t cl = req.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
        if (req.size() >= end + 4 + want) break;
      }
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 100) <= 0) continue;
      ssize_t n = ::recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      req.append(b, static_cast<size_t>(n));
    }
    return req;
  }

  std::vector<Reply> replies_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;  // guards stop_, requests_
  bool stop_ = false;
  std::vector<std::string> requests_;
  std::thread thread_;
};

using base::testkit::RefusedPort;

// Records every message that reaches its id.
class BusSink : public xmbs::XMBS_MsgQueueBase {
 public:
  explicit BusSink(uint32_t id) : XMBS_MsgQueueBase(nullptr) {
    joined_ = xmbs::XMBS_RegisterModule(this, id);
    Start();
  }
  ~BusSink() override { Stop(); }
  bool joined() const { return joined_; }
  int OnMessage(xmbs::XMBS_CTpdu& m) override {
    std::lock_guard l(mu_);
    got_.push_back(m);
    cv_.notify_all();
    return 0;
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [&] { return got_.size() >= n; });
  }
  std::vector<xmbs::XMBS_CTpdu> Got() {
    std::lock_guard l(mu_);
    return got_;
  }
  // What reached the sink, markers left out, once everything posted to it before this
  // call has been recorded: a marker posted behind those messages is waited for itself
  // (a count would be reached early by a message still on its way).
  std::vector<xmbs::XMBS_CTpdu> Settled() {
    xmbs::XMBS_CTpdu marker;
    marker.msgId = kSettleMarker;
    marker.receiver = ModuleId();
    std::unique_lock l(mu_);
    const size_t seen = std::count_if(got_.begin(), got_.end(), IsMarker);
    l.unlock();
    (void)PostMessage(marker);
    l.lock();
    const bool came = cv_.wait_for(l, std::chrono::seconds(30), [&] {
      return static_cast<size_t>(std::count_if(got_.begin(), got_.end(), IsMarker)) > seen;
    });
    EXPECT_TRUE(came) << "the sink's marker did not arrive";
    std::vector<xmbs::XMBS_CTpdu> out;
    std::copy_if(got_.begin(), got_.end(), std::back_inserter(out),
                 [](const auto& m) { return !IsMarker(m); });
    return out;
  }

 private:
  static constexpr uint32_t kSettleMarker = 0x7A7A0001;
  static bool IsMarker(const xmbs::XMBS_CTpdu& m) { return m.msgId == kSettleMarker; }

  bool joined_ = false;
  std::mutex mu_;  // guards got_
  std::condition_variable cv_;
  std::vector<xmbs::XMBS_CTpdu> got_;
};

// Sleeps return at once; their lengths are kept.
class InstantClock : public base::Clock {
 public:
  base::Timestamp Now() const override { return base::RealClock().Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override {
    return std::chrono::steady_clock::now();
  }
  base::Status Sleep(const base::Context&, std::chrono::nanoseconds d) const override {
    std::lock_guard l(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return {};
  }
  std::vector<int64_t> Sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;  // guards sleeps_
  mutable std::vector<int64_t> sleeps_;
};

// Runs the test inside a fresh directory with ./data/Hostserver.ini and ./log.
class CloudDir {
 public:
  explicit CloudDir(const std::string& utmq_lines) {
    old_ = std::filesystem::current_path();
    std::filesystem::create_directories(dir_.path() / "data");
    std::filesystem::create_directories(dir_.path() / "log");
    std::ofstream(dir_.path() / "data" / "Hostserver.ini") << "[UTMQ]\n" << utmq_lines;
    std::filesystem::current_path(dir_.path());
  }
  ~CloudDir() { std::filesystem::current_path(old_); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::string Read(const std::string& rel) const {
    std::ifstream in(dir_.path() / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  base::testkit::TempDir dir_;
  std::filesystem::path old_;
};

}  // namespace legacy::cloudhttp::testing
