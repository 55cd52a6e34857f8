// The adapter's budget of held bytes through the real tessiadapter over loopback: a
// client that keeps one connection and pipelines ready requests, bringing less than 4 KiB
// a second and holding a few KiB, is never let go for newcomers beside hogs that hold the
// budget and bring nothing; the hogs make the room.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter::listener_budget_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterProcess;

constexpr const char* kToken = "t0k";
constexpr std::size_t kMiB = std::size_t{1} << 20;

constexpr std::string_view kReadyKept = "GET /orvanta/v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Connections that are closed when the holder goes.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
};

// Reads `n` answers of a kept-alive connection, one after another: "" when each is a 200,
// else what the first other one was (or that none came).
std::string ReadOks(int fd, int n) {
  std::string got;
  char buf[4096];
  for (int i = 0; i < n;) {
    const auto end = got.find("\r\n\r\n");
    const auto at = got.find("Content-Length: ");
    if (end != std::string::npos && at != std::string::npos && at < end) {
      const std::size_t whole = end + 4 + std::stoul(got.substr(at + 16));
      if (got.size() >= whole) {
        if (!got.starts_with("HTTP/1.1 200 OK"))
          return "answer " + std::to_string(i) + ": " + got.substr(0, 200);
        got.erase(0, whole);
        ++i;
        continue;
      }
    } else if (end != std::string::npos) {
      return "answer " + std::to_string(i) + ": " + got.substr(0, 200);
    }
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return "answer " + std::to_string(i) + ": none came (" + got.substr(0, 200) + ")";
    got.append(buf, static_cast<std::size_t>(r));
  }
  return got.empty() ? "" : "more than " + std::to_string(n) + " answers: " + got.substr(0, 200);
}

// Sends one byte to each connection every 5 s until it goes, so that their bodies are
// never cut by the stall limit and never count as coming.
class Drip {
 public:
  explicit Drip(const std::vector<int>& fds)
      : thread_([this, &fds] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, 5s, [&] { return stop_; })) {
            for (int fd : fds) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
          }
        }) {}
  ~Drip() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    thread_.join();
  }

 private:
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Sixty-four hogs hold all but a few hundred KiB of the 256 MiB: each brought 4 MiB less
// 12 KiB of a 4 MiB less 8 KiB body (room of its whole length, or close to it) and then
// a byte every 5 s. One client pipelines ready requests in batches on its one connection,
// 2.4 KiB a batch, at most one a second: it holds what its reads took (2.4 KiB) and is
// quiet by its pace, from its accept on, before any hog brought a byte. Each newcomer's
// 1 MiB needs room the hogs hold: the client's holding is the smallest, and it waits on
// the adapter whenever its requests are read, so hogs are let go instead, and every batch
// is answered in whole on a connection that stays open.
TEST(ListenerBudgetProcess, APipeliningClientKeepsItsRoomBesideHogsForNewcomers) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;

  const int client = testing::ConnectTCP(addr, 60s);
  ASSERT_GE(client, 0);
  Held client_held{{client}};
  ASSERT_TRUE(testing::SendAll(client, kReadyKept));
  ASSERT_EQ(ReadOks(client, 1), "");

  Held hogs;
  constexpr std::size_t kHogBody = 4 * kMiB - 8 * 1024;
  const std::string hog =
      testing::InvokeHead(kToken, kHogBody, "keep-alive") + "{" + std::string(kHogBody - 4 * 1024 - 1, ' ');
  for (int i = 0; i < 64; ++i) {
    const int fd = testing::ConnectTCP(addr, 60s);
    ASSERT_GE(fd, 0) << "hog " << i;
    hogs.fds.push_back(fd);
    ASSERT_TRUE(testing::SendAll(fd, hog)) << "hog " << i;
  }
  ASSERT_TRUE(testing::ServerTookAll(testing::PortOf(addr)));
  const Drip drip(hogs.fds);

  // One batch and its answers: "" when each is a 200.
  constexpr int kBatch = 48;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += kReadyKept;
  const auto serve_batch = [&]() -> std::string {
    if (!testing::SendAll(client, batch)) return "the batch could not be sent";
    return ReadOks(client, kBatch);
  };
  // Its first batch leaves it holding the room of the read, before any newcomer comes.
  ASSERT_EQ(serve_batch(), "");
  // The hogs are quiet a second after their bodies came: until then, as uploads still
  // coming, they would rightly go after any quiet holder, the client too.
  std::this_thread::sleep_for(1100ms);
  std::atomic<bool> newcomers_done{false};
  std::string client_failed;
  int batches = 1;
  std::thread pipelining([&] {
    // Batches at least 1.1 s apart, while the newcomers come and three more.
    for (int more = 3; more > 0;) {
      std::this_thread::sleep_for(1100ms);
      client_failed = serve_batch();
      if (!client_failed.empty()) return;
      ++batches;
      if (newcomers_done) --more;
    }
  });

  constexpr int kNewcomers = 8;
  const std::string newcomer_body = testing::EchoDispatch(kMiB, "newcomer");
  std::vector<int> statuses;
  for (int i = 0; i < kNewcomers; ++i) {
    const auto a = testing::RawHttp(
        addr, testing::InvokeHead(kToken, newcomer_body.size(), "close") + newcomer_body, 60s);
    const bool echoed = a.body.find("\"msg\":\"ok\"") != std::string::npos;
    statuses.push_back(echoed ? a.status : -a.status);
    std::this_thread::sleep_for(500ms);
  }
  newcomers_done = true;
  pipelining.join();

  std::size_t let_go = 0;
  for (int fd : hogs.fds) {
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 0) > 0 && testing::ReadToEOF(fd).starts_with("HTTP/1.1 503")) ++let_go;
  }
  std::printf("[ budget   ] %zu of 64 hogs let go with a 503; the client's %d batches of %d answered\n",
              let_go, batches, kBatch);
  EXPECT_EQ(client_failed, "") << "after " << batches << " batches answered in whole";
  for (int i = 0; i < kNewcomers; ++i) EXPECT_EQ(statuses[i], 200) << "newcomer " << i;
  EXPECT_GT(let_go, 0u);
  // The client's connection is still open, and served.
  ASSERT_TRUE(testing::SendAll(client, kReadyKept));
  EXPECT_EQ(ReadOks(client, 1), "");
}

}  // namespace
}  // namespace veskcore::adapter::listener_budget_test
