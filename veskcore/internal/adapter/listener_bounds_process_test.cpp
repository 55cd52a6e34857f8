// The adapter's HTTP listener within its bounds: under an address-space limit it holds
// hundreds of idle connections and still answers, a connection over its bound is
// refused while the process lives on, a connection that cannot have memory is refused
// instead of ending the process, and a body that stops coming is cut. Through the real
// tessiadapter over loopback.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "base/testkit/small_stack.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter::listener_bounds_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterProcess;

constexpr const char* kToken = "t0k";
constexpr rlim_t kEightGiB = rlim_t{8} << 30;

// Starts the adapter with a soft address-space limit, which it takes over from this
// process when it is spawned; this process's own limit is back as it was on return.
base::Result<std::unique_ptr<AdapterProcess>> StartUnderAddressSpaceLimit(rlim_t limit) {
  rlimit was{};
  ::getrlimit(RLIMIT_AS, &was);
  rlimit lowered = was;
  lowered.rlim_cur = limit;
  if (::setrlimit(RLIMIT_AS, &lowered) != 0) return base::Fail("setrlimit_failed");
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ::setrlimit(RLIMIT_AS, &was);
  return p;
}

// A "Vm...:" line of /proc/<pid>/status in KiB, -1 when unreadable.
long VmKiB(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key + ":")) return std::atol(line.substr(key.size() + 1).c_str());
  }
  return -1;
}

// The soft address-space limit of the process, as /proc shows it.
std::string AddressSpaceLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Max address space")) continue;
    std::istringstream fields(line.substr(std::string_view("Max address space").size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

int HealthStatus(const std::string& addr) { return testing::Http(addr, "GET", "/orvanta/v1/health").status; }

// Health until it answers 200 (connections just let go may still hold their places).
bool HealthComesBack(const std::string& addr) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    if (HealthStatus(addr) == 200) return true;
  }
  return false;
}

// Open connections that are closed when the holder goes.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) ::close(fd);
  }
  void CloseAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Waits until `want` of the connections have been answered and closed by the adapter,
// or 60 s pass; returns the answers (those still open are not read).
std::vector<std::string> Refusals(std::vector<int>& fds, std::size_t want) {
  std::vector<std::string> answers;
  std::vector<bool> done(fds.size(), false);
  for (auto until = std::chrono::steady_clock::now() + 60s;
       answers.size() < want && std::chrono::steady_clock::now() < until;) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> which;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (done[i]) continue;
      polled.push_back({fds[i], POLLIN, 0});
      which.push_back(i);
    }
    if (polled.empty() || ::poll(polled.data(), polled.size(), 1000) <= 0) continue;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      done[which[k]] = true;
      answers.push_back(testing::ReadToEOF(fds[which[k]]));
    }
  }
  return answers;
}

class ListenerBoundsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sanitizers' shadow memory does not fit such a limit.
    if (base::testkit::kSanitizedBuild) GTEST_SKIP() << "address-space limits do not suit sanitizer builds";
  }
};

TEST_F(ListenerBoundsProcess, HoldsFiveHundredIdleConnectionsUnderAnAddressSpaceLimit) {
  auto p = StartUnderAddressSpaceLimit(kEightGiB);
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  ASSERT_EQ(AddressSpaceLimit(pid), std::to_string(kEightGiB));
  const std::string& addr = (*p)->http_addr;
  const long before = VmKiB(pid, "VmSize");
  ASSERT_GT(before, 0);

  Held idle;
  for (int i = 0; i < 500; ++i) {
    const int fd = testing::ConnectTCP(addr);
    ASSERT_GE(fd, 0) << "connection " << i;
    idle.fds.push_back(fd);
  }
  // Accepted after the 500, so they are all in when it is answered.
  EXPECT_EQ(HealthStatus(addr), 200);
  ASSERT_TRUE(Alive(pid));
  const long after = VmKiB(pid, "VmSize");
  // A connection that has sent nothing holds no thread (each took 40 MiB: a stack and
  // the allocator's heap of its thread).
  EXPECT_LT(after - before, 500L * 1024)
      << "address space grew from " << before << " KiB to " << after << " KiB";

  // They are served once they speak.
  for (int i = 0; i < 500; i += 100) {
    ASSERT_TRUE(testing::SendAll(idle.fds[i],
                                 "GET /orvanta/v1/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    EXPECT_EQ(testing::ReadToEOF(idle.fds[i]).substr(0, 15), "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(Alive(pid));
}

TEST_F(ListenerBoundsProcess, AConnectionOverTheBoundIsRefusedAndTheProcessLives) {
  auto p = StartUnderAddressSpaceLimit(kEightGiB);
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  const std::string& addr = (*p)->http_addr;
  const std::size_t bound = base::http::ServerOptions{}.max_connections;
  constexpr std::size_t kOver = 12;

  // Each begins a head and leaves it unfinished, so each holds its place for the head limit.
  Held busy;
  for (std::size_t i = 0; i < bound + kOver; ++i) {
    const int fd = testing::ConnectTCP(addr);
    ASSERT_GE(fd, 0);
    busy.fds.push_back(fd);
    ASSERT_TRUE(testing::SendAll(fd, "GET /orvanta/v1/health HTTP/1.1\r\nHost: x\r\n"));
  }
  const std::vector<std::string> refused = Refusals(busy.fds, kOver);
  ASSERT_EQ(refused.size(), kOver);
  for (const auto& answer : refused) EXPECT_EQ(answer.substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  // With every place taken, a whole request is refused as well.
  auto over = testing::Http(addr, "GET", "/orvanta/v1/health");
  EXPECT_EQ(over.status, 503) << over.raw;
  EXPECT_TRUE((*p)->WaitForLog("at the bound of " + std::to_string(bound) + " served at once"));
  EXPECT_TRUE(Alive(pid));

  busy.CloseAll();
  EXPECT_TRUE(HealthComesBack(addr));
  EXPECT_TRUE(Alive(pid));
}

TEST_F(ListenerBoundsProcess, AConnectionWithoutMemoryIsRefusedNotTheProcess) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  const std::string& addr = (*p)->http_addr;
  // Room for a few connection threads (a stack and a heap each, about 40 MiB), not 64.
  const long size = VmKiB(pid, "VmSize");
  ASSERT_GT(size, 0);
  const rlim_t limit = static_cast<rlim_t>(size) * 1024 + (rlim_t{640} << 20);
  rlimit tight{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);

  Held busy;
  for (int i = 0; i < 64; ++i) {
    const int fd = testing::ConnectTCP(addr);
    ASSERT_GE(fd, 0);
    busy.fds.push_back(fd);
    ASSERT_TRUE(testing::SendAll(fd, "GET /orvanta/v1/health HTTP/1.1\r\nHost: x\r\n"));
  }
  const std::vector<std::string> refused = Refusals(busy.fds, 1);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE((*p)->WaitForLog(" for want of memory or a thread"));
  ASSERT_TRUE(Alive(pid)) << (*p)->Log();

  busy.CloseAll();
  EXPECT_TRUE(HealthComesBack(addr));
  EXPECT_TRUE(Alive(pid)) << (*p)->Log();
}

// A body that stops coming is cut at the stall limit: the connection does not stay
// open, and the request is never served.
TEST_F(ListenerBoundsProcess, AStalledBodyIsCut) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const int fd = testing::ConnectTCP((*p)->http_addr);
  ASSERT_GE(fd, 0);
  Held held{{fd}};
  ASSERT_TRUE(testing::SendAll(
      fd, std::string("POST /orvanta/v1/runtime/policy HTTP/1.1\r\nHost: x\r\nX-Vesk-Token: ") + kToken +
              "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  pollfd pf{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 90 * 1000), 1) << "still open after 90 s";
  char c;
  const ssize_t n = ::recv(fd, &c, 1, 0);
  EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << "the adapter answered instead of closing";
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path((*p)->runtime_dir) / "data/desktop_bootstrap.json"));
}

}  // namespace
}  // namespace veskcore::adapter::listener_bounds_test
