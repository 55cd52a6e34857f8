#include "base/testkit/free_port.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/testkit/child_process.h"
#include "base/testkit/mosquitto_broker.h"
#include "base/testkit/temp_dir.h"

namespace base::testkit {
namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(HeldPortTest, CannotBeBoundWhileItLivesAndTakesConnections) {
  HeldPort held;
  ASSERT_NE(held.port(), 0);
  sockaddr_in a = LoopbackAddress(held.port());
  const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as servers set it
  EXPECT_NE(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(errno, EADDRINUSE);
  ::close(server);
  const int client = ConnectLoopback(held.port());
  EXPECT_GE(client, 0);
  if (client >= 0) ::close(client);
}

TEST(RefusedPortTest, RefusesConnectionsWhileItLives) {
  EXPECT_NE(FreePort(), 0);
  RefusedPort refused;
  ASSERT_NE(refused.port(), 0);
  EXPECT_EQ(ConnectLoopback(refused.port()), -1);
}

// --- the port registry ---

using namespace std::chrono_literals;

constexpr char kChildMode[] = "TESSIVA_PORT_TEST_CHILD";
constexpr auto kChildWait = 60s;

// Sets environment variables for the test's life (and its children's).
class ScopedEnvironment {
 public:
  void Set(const char* name, const std::string& value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first, it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// This test binary again, running PortRegistryChild.Runs in `mode` with the environment
// given (and this process's own, which holds the registry settings).
std::unique_ptr<ChildProcess> StartChild(const std::string& mode) {
  return ChildProcess::Start(std::filesystem::read_symlink("/proc/self/exe").string(),
                             {"--gtest_filter=PortRegistryChild.Runs"},
                             {std::string(kChildMode) + "=" + mode});
}

// The child's next line that starts with prefix, that prefix taken off.
std::optional<std::string> ChildSays(ChildProcess& child, const std::string& prefix) {
  while (auto line = child.ReadStdoutLine(kChildWait)) {
    if (line->starts_with(prefix)) return line->substr(prefix.size());
  }
  return std::nullopt;
}

bool Listen(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as servers set it
  sockaddr_in a = LoopbackAddress(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
  ::close(fd);
  return ok;
}

// n consecutive ports, each claimed in the shared registry and free now, so that no other
// test is handed them while this one hands them out from a registry of its own.
std::vector<PortClaim> ConsecutivePorts(int n) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    PortClaim first = ClaimFreePort();
    if (!first || first.port() > 65535 - n) continue;
    std::vector<PortClaim> claims;
    claims.push_back(std::move(first));
    for (int i = 1; i < n; ++i) {
      PortClaim next = ClaimPort(static_cast<uint16_t>(claims[0].port() + i));
      if (!next || !Listen(next.port())) break;
      claims.push_back(std::move(next));
    }
    if (static_cast<int>(claims.size()) == n) return claims;
  }
  return {};
}

// The children of the tests below, in the mode their parent sets:
//   hold:<port>       claims the port, says "claim <port> taken|refused", then waits to be killed
//   take:<count>      <count> times claims a free port and lets it go again, saying "port <n>"
//   serve:<stop file> claims a free port, listens on it a moment and lets it go, again and
//                     again until the stop file appears (100000 rounds at most), saying
//                     "ready" after the first and "took <port>:<times> ..." at the end
TEST(PortRegistryChild, Runs) {
  const char* mode_env = std::getenv(kChildMode);
  if (!mode_env) GTEST_SKIP() << "runs only as the child of the port registry tests";
  const std::string mode = mode_env;
  const std::string arg = mode.substr(mode.find(':') + 1);
  if (mode.starts_with("hold:")) {
    PortClaim claim = ClaimPort(static_cast<uint16_t>(std::stoi(arg)));
    std::printf("claim %s %s\n", arg.c_str(), claim ? "taken" : "refused");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::hours(1));
  } else if (mode.starts_with("take:")) {
    for (int i = 0, n = std::stoi(arg); i < n; ++i)
      std::printf("port %u\n", unsigned{ClaimFreePort().port()});
  } else if (mode.starts_with("serve:")) {
    std::map<uint16_t, int> taken;
    for (int round = 0; round < 100000 && !std::filesystem::exists(arg); ++round) {
      PortClaim claim = ClaimFreePort();
      if (claim && Listen(claim.port())) ++taken[claim.port()];
      if (round == 0) {
        std::printf("ready\n");
        std::fflush(stdout);
      }
    }
    std::string took;
    for (const auto& [port, times] : taken) took += " " + std::to_string(port) + ":" + std::to_string(times);
    std::printf("took%s\n", took.c_str());
  }
  std::fflush(stdout);
}

// A claim is its holder's alone, in this process or another, until the claim goes or its
// holder process dies; then the port can be claimed again.
TEST(PortRegistryTest, AClaimIsItsHoldersUntilItGoesOrItsHolderDies) {
  TempDir dir("port-registry");
  ScopedEnvironment env;
  env.Set("TESSIVA_TEST_PORT_REGISTRY", dir.path().string());
  PortClaim claim = ClaimFreePort();
  ASSERT_TRUE(claim);
  const uint16_t port = claim.port();
  EXPECT_TRUE(std::filesystem::exists(dir.path() / (std::to_string(port) + ".lock")));
  EXPECT_FALSE(ClaimPort(port)) << "a second claim in the same process";
  PortClaim moved = std::move(claim);
  EXPECT_FALSE(claim);
  EXPECT_FALSE(ClaimPort(port)) << "the moved claim still holds it";
  {
    auto child = StartChild("hold:" + std::to_string(port));
    ASSERT_TRUE(child);
    EXPECT_EQ(ChildSays(*child, "claim "), std::to_string(port) + " refused");
  }
  moved = PortClaim();
  // Held by another process, then free again once that process is killed.
  auto holder = StartChild("hold:" + std::to_string(port));
  ASSERT_TRUE(holder);
  ASSERT_EQ(ChildSays(*holder, "claim "), std::to_string(port) + " taken");
  EXPECT_FALSE(ClaimPort(port));
  holder->Kill();
  ASSERT_TRUE(holder->Wait(kChildWait));
  EXPECT_TRUE(ClaimPort(port));
}

// Another process's free ports never include one that is claimed, however often it asks:
// in a range of four with one claimed here, it gets the three others only.
TEST(PortRegistryTest, AnotherProcessIsNeverHandedAClaimedPort) {
  std::vector<PortClaim> range = ConsecutivePorts(4);
  ASSERT_EQ(range.size(), 4u);
  const uint16_t first = range[0].port();
  TempDir dir("port-registry");
  ScopedEnvironment env;
  env.Set("TESSIVA_TEST_PORT_REGISTRY", dir.path().string());
  env.Set("TESSIVA_TEST_PORT_RANGE", std::to_string(first) + "-" + std::to_string(first + 3));
  PortClaim held = ClaimPort(static_cast<uint16_t>(first + 1));
  ASSERT_TRUE(held);
  auto child = StartChild("take:300");
  ASSERT_TRUE(child);
  std::map<uint16_t, int> handed;
  for (int i = 0; i < 300; ++i) {
    auto port = ChildSays(*child, "port ");
    ASSERT_TRUE(port) << "after " << i << " ports";
    ++handed[static_cast<uint16_t>(std::stoi(*port))];
  }
  EXPECT_EQ(handed.count(held.port()), 0u);
  EXPECT_EQ(handed.count(0), 0u) << "a free port was always found";
  for (const auto& [port, times] : handed) EXPECT_TRUE(port >= first && port <= first + 3) << port;
}

// A broker restarted on its port gets it back while another process keeps taking free
// ports of the same small range and listening on them: the port stays claimed while no
// broker listens.
TEST(MosquittoBrokerTest, RestartKeepsItsPortWhileAnotherProcessTakesFreePorts) {
  if (::access("/usr/sbin/mosquitto", X_OK) != 0) GTEST_SKIP() << "/usr/sbin/mosquitto is missing";
  std::vector<PortClaim> range = ConsecutivePorts(3);
  ASSERT_EQ(range.size(), 3u);
  const uint16_t first = range[0].port();
  TempDir dir("port-registry");
  ScopedEnvironment env;
  env.Set("TESSIVA_TEST_PORT_REGISTRY", dir.path().string());
  env.Set("TESSIVA_TEST_PORT_RANGE", std::to_string(first) + "-" + std::to_string(first + 2));
  auto started = MosquittoBroker::Start({});
  ASSERT_TRUE(started) << started.error().text();
  auto broker = std::move(*started);
  const uint16_t port = broker->port();
  const std::string stop = dir.File("stop");
  auto child = StartChild("serve:" + stop);
  ASSERT_TRUE(child);
  ASSERT_TRUE(ChildSays(*child, "ready"));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto restarted = broker->Restart();
    ASSERT_TRUE(restarted) << restarted.error().text();
    EXPECT_EQ(broker->port(), port);
  }
  std::FILE* f = std::fopen(stop.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  auto took = ChildSays(*child, "took");
  ASSERT_TRUE(took);
  EXPECT_EQ(took->find(" " + std::to_string(port) + ":"), std::string::npos) << *took;
  EXPECT_NE(*took, "") << "the other process took no port at all";
}

}  // namespace
}  // namespace base::testkit
