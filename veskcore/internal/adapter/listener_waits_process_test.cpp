// The adapter's handler threads through the real tessiadapter, on two cores: beside
// requests that wait on a slow native core (a stand-in on loopback that answers each after
// 100 ms), a cheap invoke is served about as fast as alone. A request that waits on a peer
// holds no place among the requests that compute, so the cheap one never queues behind it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/http/server.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter::listener_waits_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterProcess;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "t0k";
constexpr const char* kCoreToken = "core-t0k";
constexpr auto kCoreAnswersAfter = 100ms;
constexpr int kWaiting = 96;  // beside 16 more, still under the bound of 128 in progress
constexpr int kEchoes = 300;

// Reads one whole answer of a kept-alive connection: true when it is a 200.
bool ReadAnswer(int fd, std::string& got) {
  char buf[8192];
  for (;;) {
    const auto end = got.find("\r\n\r\n");
    const auto at = got.find("Content-Length: ");
    if (end != std::string::npos && at != std::string::npos && at < end) {
      const std::size_t whole = end + 4 + std::stoul(got.substr(at + 16));
      if (got.size() >= whole) {
        const bool ok = got.starts_with("HTTP/1.1 200 OK");
        got.erase(0, whole);
        return ok;
      }
    } else if (end != std::string::npos) {
      return false;
    }
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r <= 0) return false;
    got.append(buf, static_cast<std::size_t>(r));
  }
}

// The median time of `n` invokes of desktop.echo (or of those a few seconds take), one
// after another on one connection; negative when one failed.
double MedianEchoMs(const std::string& addr, int n) {
  const std::string body =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","enterprise_code":"ENT-1",)"
      R"("instance_code":"desk-01","task_id":"task-1","domain_code":"office","task_code":"t",)"
      R"("tool_name":"desktop.echo","executor_type":"local_skill","arguments":{"text":"hello"}})";
  const std::string request =
      "POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vesk-Token: " + std::string(kToken) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
      body;
  const int fd = testing::ConnectTCP(addr, 30s);
  if (fd < 0) return -1;
  std::vector<double> took;
  std::string got;
  // At most a few seconds: a server that makes the cheap request queue fails in time.
  const auto until = SteadyClock::now() + 3s;
  for (int i = 0; i < n && SteadyClock::now() < until; ++i) {
    const auto t0 = SteadyClock::now();
    if (!testing::SendAll(fd, request) || !ReadAnswer(fd, got)) {
      ::close(fd);
      return -1;
    }
    took.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
  }
  ::close(fd);
  const auto middle = took.begin() + static_cast<std::ptrdiff_t>(took.size() / 2);
  std::nth_element(took.begin(), middle, took.end());
  return *middle;
}

// Starts the adapter on two of the cores this thread may run on (its threads inherit
// them), so that it has two places whatever the machine.
base::Result<std::unique_ptr<AdapterProcess>> StartOnTwoCores(const AdapterProcess::Env& env) {
  cpu_set_t mine;
  if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return AdapterProcess::Start(env);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  (void)::sched_setaffinity(0, sizeof two, &two);
  auto started = AdapterProcess::Start(env);
  (void)::sched_setaffinity(0, sizeof mine, &mine);
  return started;
}

TEST(ListenerWaitsProcess, ACheapInvokeBesideRequestsWaitingOnTheNativeCoreIsServedAsAlone) {
  // The native core's stand-in: every call waits, as a core busy with a window would.
  std::atomic<int> in_core{0}, reached_core{0};
  base::http::Server core([&](base::http::Request&, base::http::Response& rs) {
    reached_core.fetch_add(1);
    in_core.fetch_add(1);
    std::this_thread::sleep_for(kCoreAnswersAfter);
    in_core.fetch_sub(1);
    rs.headers.Add("Content-Type", "application/json");
    rs.body = R"({"status":"success","output":{"windows":[{"native_window":1001,"process_id":42,)"
              R"("title":"Notes","process_path":"C:/notes.exe"}]}})";
  });
  ASSERT_TRUE(core.Listen("127.0.0.1:0"));
  auto p = StartOnTwoCores({{"TESSI_DESKTOP_TOKEN", kToken},
                            {"TESSI_NATIVE_CORE_BASE_URL", "http://" + core.address()},
                            {"TESSI_NATIVE_CORE_TOKEN", kCoreToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string addr = (*p)->http_addr;

  const double alone = MedianEchoMs(addr, kEchoes);
  ASSERT_GE(alone, 0) << (*p)->Log();

  // Clients that each ask for the windows again as soon as they have them.
  const std::string windows =
      "GET /orvanta/v1/software-robot/windows HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vesk-Token: " +
      std::string(kToken) + "\r\n\r\n";
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back([&] {
      const int fd = testing::ConnectTCP(addr, 30s);
      std::string got;
      while (fd >= 0 && !stop.load()) {
        if (!testing::SendAll(fd, windows) || !ReadAnswer(fd, got)) {
          failed.fetch_add(1);
          break;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  struct JoinAll {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAll() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, waiting};
  // Once each has asked once, they keep about as many waiting on the core at a time.
  for (const auto until = SteadyClock::now() + 30s;
       reached_core.load() < kWaiting && SteadyClock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_GE(reached_core.load(), kWaiting) << (*p)->Log();

  const double beside = MedianEchoMs(addr, kEchoes);
  ASSERT_GE(beside, 0) << (*p)->Log();
  std::printf("invoke echo median: %.3f ms alone, %.3f ms beside %d requests waiting on the core\n", alone,
              beside, kWaiting);
  EXPECT_LE(beside, 3 * alone + 2.0) << "the cheap invoke queued behind requests that wait";
  stop = true;
  EXPECT_EQ(failed.load(), 0);
}

}  // namespace
}  // namespace veskcore::adapter::listener_waits_test
