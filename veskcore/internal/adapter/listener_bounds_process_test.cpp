// The adapter's HTTP listener within its bounds, through the real tessiadapter over
// loopback: callers that hold a connection without doing work (slow or silent heads,
// idle kept-alive connections, slow or stalled bodies, more connections than the usual
// descriptor limit) lock nobody out; requests over the bound of those in progress wait
// and are refused only after their wait; a handler thread that cannot have memory is
// refused instead of ending the process; and under an address-space limit it holds
// hundreds of idle connections. Then the framing it refuses and the empty line it skips.
#include <gtest/gtest.h>

#include <poll.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/descriptor_limit.h"
#include "base/http/server.h"
#include "base/testkit/small_stack.h"
#include "veskcore/internal/adapter/core/adapter_process_testing.h"

namespace veskcore::adapter::listener_bounds_test {
namespace {

using namespace std::chrono_literals;
using testing::AdapterProcess;
using testing::EchoDispatch;
using testing::ServerTookAll;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kToken = "t0k";
constexpr rlim_t kEightGiB = rlim_t{8} << 30;

// Starts the adapter with a soft address-space limit, which it takes over from this
// process when it is spawned; this process's own limit is back as it was on return.
base::Result<std::unique_ptr<AdapterProcess>> StartUnderAddressSpaceLimit(rlim_t limit,
                                                                          AdapterProcess::Env env = {}) {
  rlimit was{};
  ::getrlimit(RLIMIT_AS, &was);
  rlimit lowered = was;
  lowered.rlim_cur = limit;
  if (::setrlimit(RLIMIT_AS, &lowered) != 0) return base::Fail("setrlimit_failed");
  env["TESSI_DESKTOP_TOKEN"] = kToken;
  auto p = AdapterProcess::Start(env);
  ::setrlimit(RLIMIT_AS, &was);
  return p;
}

// A "Vm...:" line of /proc/<pid>/status in KiB, -1 when unreadable.
long VmKiB(pid_t pid, const std::string& key) { return testing::ProcStatusKiB(pid, key); }

// A soft limit of the process as /proc shows it ("Max address space", "Max open files").
std::string SoftLimit(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with(name)) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "";
}

std::size_t OpenDescriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
       !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// The threads of the process with the name (as /proc/<pid>/task/*/comm has it).
long ThreadsNamed(pid_t pid, std::string_view name) {
  long n = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec)) {
    std::ifstream comm(it->path() / "comm");
    std::string line;
    std::getline(comm, line);
    if (line == name) ++n;
  }
  return n;
}

int HealthStatus(const std::string& addr) { return testing::Http(addr, "GET", "/orvanta/v1/health").status; }

// Health until it answers 200 (connections just let go may still hold their places).
bool HealthComesBack(const std::string& addr) {
  for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until; std::this_thread::sleep_for(50ms)) {
    if (HealthStatus(addr) == 200) return true;
  }
  return false;
}

// Open connections that are closed when the holder goes.
struct Held {
  std::vector<int> fds;
  ~Held() { CloseAll(); }
  void CloseAll() {
    for (int fd : fds) ::close(fd);
    fds.clear();
  }
};

// Opens n connections; false (with the count) when one cannot be made.
::testing::AssertionResult Connect(const std::string& addr, std::size_t n, Held& held) {
  for (std::size_t i = 0; i < n; ++i) {
    const int fd = testing::ConnectTCP(addr);
    if (fd < 0) return ::testing::AssertionFailure() << "connection " << i << ": " << std::strerror(errno);
    held.fds.push_back(fd);
  }
  return ::testing::AssertionSuccess();
}

// How many of the connections the adapter has closed (or answered), looked at now.
std::size_t ClosedNow(const std::vector<int>& fds) {
  std::vector<pollfd> polled;
  for (int fd : fds) polled.push_back({fd, POLLIN, 0});
  if (::poll(polled.data(), polled.size(), 0) <= 0) return 0;
  return static_cast<std::size_t>(std::ranges::count_if(
      polled, [](const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }));
}

// Waits until `want` of the connections have been answered or closed by the adapter, or
// the limit passes; returns what each of those brought (those still open are not read).
std::vector<std::string> Ended(std::vector<int>& fds, std::size_t want, std::chrono::seconds limit = 60s) {
  std::vector<std::string> answers;
  std::vector<bool> done(fds.size(), false);
  for (auto until = SteadyClock::now() + limit; answers.size() < want && SteadyClock::now() < until;) {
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

// One answer on a kept-alive connection (its head and Content-Length bytes); "" when none
// came whole.
std::string ReadOneAnswer(int fd) {
  std::string got;
  char buf[4096];
  std::size_t need = std::string::npos;
  while (need == std::string::npos || got.size() < need) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    got.append(buf, static_cast<std::size_t>(n));
    if (need != std::string::npos) continue;
    const auto end = got.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    const auto at = got.find("Content-Length: ");
    if (at == std::string::npos || at > end) return "";
    need = end + 4 + std::stoul(got.substr(at + 16));
  }
  return got;
}

// What a caller locked out would wait for: the head limit and a body's stall limit (30 s
// each) free what idle callers hold only then. A caller answered well before that was not
// locked out, however busy the machine is; how long each took is shown, not judged.
constexpr auto kLockedOut = 30s;

// An ordinary caller: a ready request on a connection of its own, with its status and
// how long the answer took by this process's clock.
struct Timed {
  int status = 0;
  std::chrono::milliseconds took{};
};

Timed ReadyNow(const std::string& addr) {
  const auto t0 = SteadyClock::now();
  const int status = testing::Http(addr, "GET", "/orvanta/v1/ready").status;
  return {status, std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0)};
}

constexpr std::string_view kReadyKept = "GET /orvanta/v1/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// A fake cloud whose every answer waits until the test opens it: the adapter's health
// route asks the cloud for its skills with the request's context, so each health request
// stays in progress while the cloud holds it.
class HeldCloud {
 public:
  HeldCloud() : server_([this](base::http::Request&, base::http::Response& rs) { Serve(rs); }, Options()) {
    if (!server_.Listen("127.0.0.1:0")) std::abort();
  }
  ~HeldCloud() {
    Open();
    server_.Stop();
  }
  std::string url() const { return "http://" + server_.address(); }
  bool WaitHolding(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return holding_ >= n; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  static base::http::ServerOptions Options() {
    base::http::ServerOptions o;
    // Room for every request the adapter holds, and descriptors for as many connections
    // under the 4096 a test of this binary may leave this process with.
    o.max_connections = 256;
    return o;
  }
  void Serve(base::http::Response& rs) {
    {
      std::unique_lock lock(mu_);
      ++holding_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
    }
    rs.headers.Add("Content-Type", "application/json");
    rs.body = R"({"skills":[]})";
  }

  std::mutex mu_;  // guards holding_ and open_
  std::condition_variable cv_;
  int holding_ = 0;
  bool open_ = false;
  base::http::Server server_;
};

class ListenerBoundsProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sanitizers' shadow memory does not fit such limits.
    if (base::testkit::kSanitizedBuild) GTEST_SKIP() << "address-space limits do not suit sanitizer builds";
    // This process opens more sockets than a usual soft limit allows.
    auto limit = base::RaiseDescriptorLimit();
    if (!limit || limit->soft < 4096) GTEST_SKIP() << "fewer than 4096 descriptors to be had";
  }
};

TEST_F(ListenerBoundsProcess, HoldsFiveHundredIdleConnectionsUnderAnAddressSpaceLimit) {
  auto p = StartUnderAddressSpaceLimit(kEightGiB);
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  ASSERT_EQ(SoftLimit(pid, "Max address space"), std::to_string(kEightGiB));
  const std::string& addr = (*p)->http_addr;
  const long before = VmKiB(pid, "VmSize");
  ASSERT_GT(before, 0);

  Held idle;
  ASSERT_TRUE(Connect(addr, 500, idle));
  // Accepted after the 500, so they are all in when it is answered.
  EXPECT_EQ(HealthStatus(addr), 200);
  ASSERT_TRUE(Alive(pid));
  const long after = VmKiB(pid, "VmSize");
  std::printf("[ memory   ] VmSize %ld MiB at rest, %ld MiB with 500 idle connections\n", before / 1024,
              after / 1024);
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

// A thousand callers each send one byte of a head a second; every other caller is
// answered at once meanwhile, and the slow ones stay open (until their head limit).
TEST_F(ListenerBoundsProcess, SlowHeadsLockNobodyOut) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;
  Held slow;
  ASSERT_TRUE(Connect(addr, 1000, slow));
  const std::string head = "GET /orvanta/v1/ready HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p');
  std::mutex mu;  // guards stop
  std::condition_variable cv;
  bool stop = false;
  std::atomic<bool> sent_all{true};
  std::thread dribble([&] {
    for (std::size_t at = 0;; ++at) {
      for (int fd : slow.fds) {
        if (!testing::SendAll(fd, std::string_view(head).substr(at % head.size(), 1))) sent_all = false;
      }
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, 1s, [&] { return stop; })) return;
    }
  });
  std::vector<Timed> answers;
  for (int i = 0; i < 20; ++i) {
    answers.push_back(ReadyNow(addr));
    std::this_thread::sleep_for(500ms);  // ordinary callers come now and then
  }
  const std::size_t closed = ClosedNow(slow.fds);
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  dribble.join();
  for (std::size_t i = 0; i < answers.size(); ++i) {
    EXPECT_EQ(answers[i].status, 200) << "request " << i;
    EXPECT_LT(answers[i].took, kLockedOut) << "request " << i << " took " << answers[i].took.count() << " ms";
  }
  EXPECT_EQ(closed, 0u) << "slow heads were closed before their head limit";
  EXPECT_TRUE(sent_all.load());
}

// Connections that made a request and stay open (as a client's pool keeps them) hold no
// place: newcomers are answered, and each kept one still serves its next request.
TEST_F(ListenerBoundsProcess, IdleKeptAliveConnectionsLockNobodyOut) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;
  Held kept;
  ASSERT_TRUE(Connect(addr, 200, kept));
  for (std::size_t i = 0; i < kept.fds.size(); ++i) {
    ASSERT_TRUE(testing::SendAll(kept.fds[i], kReadyKept));
    ASSERT_EQ(ReadOneAnswer(kept.fds[i]).substr(0, 15), "HTTP/1.1 200 OK") << "connection " << i;
  }
  for (int i = 0; i < 20; ++i) {
    const Timed t = ReadyNow(addr);
    EXPECT_EQ(t.status, 200) << "newcomer " << i;
    EXPECT_LT(t.took, kLockedOut) << "newcomer " << i << " took " << t.took.count() << " ms";
  }
  for (std::size_t i = 0; i < kept.fds.size(); ++i) {
    ASSERT_TRUE(testing::SendAll(kept.fds[i], kReadyKept));
    EXPECT_EQ(ReadOneAnswer(kept.fds[i]).substr(0, 15), "HTTP/1.1 200 OK") << "kept connection " << i;
  }
}

// Bodies that trickle in (a whole head, then a byte now and then) hold no place: other
// requests, with bodies of their own too, are answered, and the slow ones stay open.
TEST_F(ListenerBoundsProcess, SlowBodiesLockNobodyOut) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;
  Held slow;
  ASSERT_TRUE(Connect(addr, 150, slow));
  for (int fd : slow.fds) {
    ASSERT_TRUE(testing::SendAll(
        fd, std::string("POST /orvanta/v1/runtime/policy HTTP/1.1\r\nHost: x\r\nX-Vesk-Token: ") + kToken +
                "\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{"));
  }
  const std::string echo =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"slow-1","domain_code":"office",)"
      R"("task_code":"echo","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{"text":"hi"}})";
  for (int i = 0; i < 20; ++i) {
    const Timed t = ReadyNow(addr);
    EXPECT_EQ(t.status, 200) << "request " << i;
    EXPECT_LT(t.took, kLockedOut) << "request " << i << " took " << t.took.count() << " ms";
    const auto invoke = testing::RawHttp(
        addr, std::string("POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vesk-Token: ") +
                  kToken + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                  std::to_string(echo.size()) + "\r\n\r\n" + echo);
    EXPECT_EQ(invoke.status, 200) << invoke.raw.substr(0, 300);
    EXPECT_NE(invoke.body.find("\"echo\":\"hi\""), std::string::npos) << invoke.raw.substr(0, 300);
  }
  for (int fd : slow.fds) EXPECT_TRUE(testing::SendAll(fd, " "));
  EXPECT_EQ(ClosedNow(slow.fds), 0u);
}

// Bodies that stop coming are cut at the stall limit, however many there are: none stays
// open, none is answered, and no request is served.
TEST_F(ListenerBoundsProcess, StalledBodiesAreAllCut) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;
  Held stalled;
  ASSERT_TRUE(Connect(addr, 500, stalled));
  for (int fd : stalled.fds) {
    ASSERT_TRUE(testing::SendAll(
        fd, std::string("POST /orvanta/v1/runtime/policy HTTP/1.1\r\nHost: x\r\nX-Vesk-Token: ") + kToken +
                "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"));
  }
  EXPECT_EQ(ReadyNow(addr).status, 200);  // served meanwhile
  const std::vector<std::string> ended = Ended(stalled.fds, stalled.fds.size(), 120s);
  EXPECT_EQ(ended.size(), stalled.fds.size())
      << "still open after 120 s: " << stalled.fds.size() - ended.size();
  const auto answered = std::ranges::count_if(ended, [](const std::string& a) { return !a.empty(); });
  EXPECT_EQ(answered, 0) << "answered instead of closed";
  EXPECT_FALSE(
      std::filesystem::exists(std::filesystem::path((*p)->runtime_dir) / "data/desktop_bootstrap.json"));
}

// Started under a soft descriptor limit of 1024 (as most services are), the adapter raises
// it to the hard limit and holds more silent connections than 1024 while it answers.
TEST_F(ListenerBoundsProcess, SilentConnectionsBeyondTheUsualDescriptorLimitLockNobodyOut) {
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
  if (was.rlim_max < 4096) GTEST_SKIP() << "the hard descriptor limit is under 4096";
  rlimit usual{1024, 4096};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &usual), 0) << std::strerror(errno);
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  // Back as it was where this process may raise it again, else to the new hard limit.
  if (::setrlimit(RLIMIT_NOFILE, &was) != 0) {
    rlimit raised{4096, 4096};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  const std::string& addr = (*p)->http_addr;
  EXPECT_EQ(SoftLimit(pid, "Max open files"), "4096");
  Held silent;
  ASSERT_TRUE(Connect(addr, 1100, silent));
  const Timed t = ReadyNow(addr);
  EXPECT_EQ(t.status, 200);
  EXPECT_LT(t.took, kLockedOut) << t.took.count() << " ms";
  EXPECT_EQ(ClosedNow(silent.fds), 0u);
  // The first of them is still served once it speaks.
  ASSERT_TRUE(testing::SendAll(silent.fds[0],
                               "GET /orvanta/v1/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(testing::ReadToEOF(silent.fds[0]).substr(0, 15), "HTTP/1.1 200 OK");
}

// When accepting finds no descriptor left, the oldest connection without a whole head is
// closed to make room, and the newcomer is served.
TEST_F(ListenerBoundsProcess, OutOfDescriptorsTheOldestWithoutAHeadMakesRoom) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  const std::string& addr = (*p)->http_addr;
  // Room for about a hundred more descriptors from now on.
  const rlim_t room = OpenDescriptors(pid) + 100;
  rlimit tight{room, room};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << std::strerror(errno);
  Held silent;
  ASSERT_TRUE(Connect(addr, 300, silent));
  const Timed t = ReadyNow(addr);
  EXPECT_EQ(t.status, 200);
  EXPECT_LT(t.took, kLockedOut) << t.took.count() << " ms";
  // The oldest were closed, without an answer, to make room.
  const std::vector<std::string> ended = Ended(silent.fds, 1);
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended[0], "");
  EXPECT_TRUE((*p)->WaitForLog("closed without a whole head to make room for newer ones"));
  EXPECT_TRUE(Alive(pid));
}

// With every place taken by requests in progress, a newcomer waits for a place and is
// answered 503 once its wait is over; the process lives on and serves again.
TEST_F(ListenerBoundsProcess, RequestsOverTheBoundWaitThenAreRefused) {
  HeldCloud cloud;
  auto p = StartUnderAddressSpaceLimit(kEightGiB, {{"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()}});
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  const std::string& addr = (*p)->http_addr;
  const std::size_t bound = base::http::ServerOptions{}.max_connections;
  constexpr std::size_t kOver = 12;

  Held busy;
  ASSERT_TRUE(Connect(addr, bound, busy));
  for (int fd : busy.fds) {
    ASSERT_TRUE(
        testing::SendAll(fd, "GET /orvanta/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  ASSERT_TRUE(cloud.WaitHolding(static_cast<int>(bound)));
  // A handler thread for each request in progress, its stack and the allocator's heap of
  // it: all of them leave the 8 GiB a wide margin. Each event loop's heap takes the
  // allocator's 32 MiB too, one loop a core: a machine of more than 16 cores has the room
  // of those beyond.
  const long peak = VmKiB(pid, "VmPeak");
  const long loops = ThreadsNamed(pid, "http-loop");
  std::printf("[ memory   ] VmPeak %ld MiB with %zu requests in progress and %ld event loops\n", peak / 1024,
              bound, loops);
  EXPECT_LT(peak, (6L << 20) + std::max(0L, loops - 16) * (32L << 10))
      << "VmPeak " << peak << " KiB, VmSize " << VmKiB(pid, "VmSize") << " KiB with " << bound
      << " requests in progress";
  // The ready route is answered by the event loop itself: it needs no place.
  // (One that needed a place would wait its 5 s for one and be answered 503.)
  const Timed ready = ReadyNow(addr);
  EXPECT_EQ(ready.status, 200) << ready.took.count() << " ms";
  Held over;
  ASSERT_TRUE(Connect(addr, kOver, over));
  for (int fd : over.fds) {
    ASSERT_TRUE(
        testing::SendAll(fd, "GET /orvanta/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  const std::vector<std::string> refused = Ended(over.fds, kOver);
  ASSERT_EQ(refused.size(), kOver);
  for (const auto& answer : refused) EXPECT_EQ(answer.substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE((*p)->WaitForLog("at the bound of " + std::to_string(bound) + " requests in progress"));
  EXPECT_TRUE(Alive(pid));

  cloud.Open();
  const std::vector<std::string> served = Ended(busy.fds, bound);
  ASSERT_EQ(served.size(), bound);
  for (const auto& answer : served) EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_TRUE(HealthComesBack(addr));
}

TEST_F(ListenerBoundsProcess, AHandlerThreadWithoutMemoryIsRefusedNotTheProcess) {
  HeldCloud cloud;
  auto p = AdapterProcess::Start(
      {{"TESSI_DESKTOP_TOKEN", kToken}, {"TESSI_DESKTOP_VESKCLOUD_BASE_URL", cloud.url()}});
  ASSERT_TRUE(p) << p.error().text();
  const pid_t pid = (*p)->pid();
  const std::string& addr = (*p)->http_addr;
  // Room for a few handler threads (a stack and the allocator's heap each, about 36 MiB),
  // not 64.
  const long size = VmKiB(pid, "VmSize");
  ASSERT_GT(size, 0);
  const rlim_t limit = static_cast<rlim_t>(size) * 1024 + (rlim_t{640} << 20);
  rlimit tight{limit, limit};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &tight, nullptr), 0) << std::strerror(errno);

  Held busy;
  ASSERT_TRUE(Connect(addr, 64, busy));
  for (int fd : busy.fds) {
    ASSERT_TRUE(
        testing::SendAll(fd, "GET /orvanta/v1/health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  }
  const std::vector<std::string> refused = Ended(busy.fds, 1);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(refused[0].substr(0, 32), "HTTP/1.1 503 Service Unavailable");
  EXPECT_TRUE((*p)->WaitForLog(" for want of memory or a thread")) << (*p)->Log();
  ASSERT_TRUE(Alive(pid)) << (*p)->Log();

  cloud.Open();
  busy.CloseAll();
  EXPECT_TRUE(HealthComesBack(addr));
  EXPECT_TRUE(Alive(pid)) << (*p)->Log();
}

std::string InvokeHead(std::size_t length, std::string_view connection) {
  return testing::InvokeHead(kToken, length, connection);
}

// Sixty-four uploads that brought 2 MiB of a 4 MiB body and then a byte every 20 s, as
// much as the budget of held bytes takes, do no work: each round a newcomer's 1 MiB POST
// is answered at once, and a steady upload of 32 MiB at 1 MiB/s, begun with the first of
// them, is read to its end meanwhile. Quiet ones, the largest first, are let go to make room.
TEST_F(ListenerBoundsProcess, DrippingUploadsLockNoUploadOut) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;

  Held hogs;
  ASSERT_TRUE(Connect(addr, 64, hogs));
  const std::string hog = InvokeHead(4 * kMiB, "keep-alive") + "{" + std::string(2 * kMiB, ' ');
  for (int fd : hogs.fds) ASSERT_TRUE(testing::SendAll(fd, hog));
  // The hogs hold the budget once the adapter has read their 2 MiB: before that, one still
  // bringing them would rightly let go of an upload that has only begun.
  ASSERT_TRUE(ServerTookAll(testing::PortOf(addr)));
  std::mutex mu;  // guards stop
  std::condition_variable cv;
  bool stop = false;
  std::thread drip([&] {
    for (;;) {
      {
        std::unique_lock lock(mu);
        if (cv.wait_for(lock, 20s, [&] { return stop; })) return;
      }
      for (int fd : hogs.fds) (void)::send(fd, " ", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    }
  });
  const auto stop_dripping = [&] {
    {
      std::lock_guard lock(mu);
      stop = true;
      cv.notify_all();
    }
    if (drip.joinable()) drip.join();
  };

  // The steady upload, paced by its own clock: 64 KiB every 1/16 s.
  const std::string steady_body = EchoDispatch(32 * kMiB - 4096, "steady");
  std::atomic<std::size_t> steady_sent{0};
  testing::HttpAnswer steady;
  std::thread upload([&] {
    const int fd = testing::ConnectTCP(addr, 600s);
    if (fd < 0) return;
    const std::string request = InvokeHead(steady_body.size(), "close") + steady_body;
    auto next = SteadyClock::now();
    for (std::size_t at = 0; at < request.size(); at += 64 * 1024) {
      std::this_thread::sleep_until(next);
      next += 62500us;
      if (!testing::SendAll(fd, std::string_view(request).substr(at, 64 * 1024))) break;
      steady_sent = std::min(request.size(), at + 64 * 1024);
    }
    steady.raw = testing::ReadToEOF(fd);
    ::close(fd);
  });

  // Newcomers, one every few seconds for a minute, the first together with the steady
  // upload's first bytes: an upload that has only begun has brought less than a hog whose
  // burst came a moment before, and still keeps its room.
  const std::string newcomer_body = EchoDispatch(kMiB, "newcomer");
  std::vector<Timed> rounds;
  for (const auto limit = SteadyClock::now() + 60s; steady_sent == 0 && SteadyClock::now() < limit;) {
    std::this_thread::sleep_for(1ms);
  }
  const auto until = SteadyClock::now() + 60s;
  do {
    const auto t0 = SteadyClock::now();
    const auto a = testing::RawHttp(addr, InvokeHead(newcomer_body.size(), "close") + newcomer_body, 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
    const bool echoed = a.body.find("\"msg\":\"ok\"") != std::string::npos;
    rounds.push_back({echoed ? a.status : -a.status, took});
    std::this_thread::sleep_for(4s);
  } while (SteadyClock::now() < until);
  upload.join();
  stop_dripping();

  std::size_t let_go = 0, open = 0;
  for (int fd : hogs.fds) {
    pollfd polled{fd, POLLIN, 0};
    if (::poll(&polled, 1, 0) <= 0) {
      ++open;
    } else if (testing::ReadToEOF(fd).starts_with("HTTP/1.1 503")) {
      ++let_go;
    }
  }
  std::printf("[ hogs     ] %zu of 64 let go with a 503, %zu still open, %zu closed otherwise\n", let_go,
              open, hogs.fds.size() - let_go - open);
  std::printf("[ rounds   ] %zu newcomers:", rounds.size());
  for (const Timed& r : rounds)
    std::printf(" %d in %lld ms;", r.status, static_cast<long long>(r.took.count()));
  std::printf("\n");
  EXPECT_GE(rounds.size(), 3u);
  for (std::size_t i = 0; i < rounds.size(); ++i) {
    EXPECT_EQ(rounds[i].status, 200) << "newcomer " << i;
    EXPECT_LT(rounds[i].took, kLockedOut) << "newcomer " << i << " took " << rounds[i].took.count() << " ms";
  }
  EXPECT_EQ(steady.raw.substr(0, 15), "HTTP/1.1 200 OK") << steady.raw.substr(0, 300);
  EXPECT_NE(steady.raw.find("\"msg\":\"ok\""), std::string::npos) << steady.raw.substr(0, 300);
  EXPECT_GT(let_go, 0u);
  EXPECT_TRUE((*p)->WaitForLog("let go, the quiet and large first, when others needed room")) << (*p)->Log();
}

// The threads of the process (from /proc), sampled while fn runs: at rest before it, and
// the most seen meanwhile.
template <class Fn>
std::pair<long, long> ThreadsWhile(pid_t pid, Fn&& fn) {
  const long before = testing::ProcStatusKiB(pid, "Threads");
  std::atomic<bool> done{false};
  std::atomic<long> most{before};
  std::thread sampler([&] {
    while (!done) {
      const long now = testing::ProcStatusKiB(pid, "Threads");
      if (now > most) most = now;
      std::this_thread::sleep_for(200us);
    }
  });
  fn();
  done = true;
  sampler.join();
  return {before, most.load()};
}

// One client opens kept-alive connections one after another, one request in progress at
// a time: the thread that waits a moment for its last connection's next request takes
// each new one, so the adapter's threads follow the requests in progress, not the
// connections left open. A thread a connection would reach the pool's bound (one a
// place, 128). Sharing, the growth is a few threads: one more each time a request comes
// while the thread that answered the last is held by the scheduler in the moment before
// its wait, which a loaded machine makes more often (up to 9 seen with four tests a core
// on every core). The bound is a quarter of the pool's, far from either.
TEST_F(ListenerBoundsProcess, KeptAliveConnectionsOpenedOneAfterAnotherShareAThread) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string& addr = (*p)->http_addr;
  const std::string echo = EchoDispatch(300, "kept");
  const std::string request = InvokeHead(echo.size(), "keep-alive") + echo;
  Held kept;
  std::size_t answered = 0;
  const auto [before, most] = ThreadsWhile((*p)->pid(), [&] {
    for (int i = 0; i < 2000; ++i) {
      const int fd = testing::ConnectTCP(addr);
      if (fd < 0) break;
      kept.fds.push_back(fd);
      if (!testing::SendAll(fd, request)) break;
      if (ReadOneAnswer(fd).substr(0, 15) != "HTTP/1.1 200 OK") break;
      ++answered;
    }
  });
  std::printf("[ threads  ] %ld at rest, at most %ld over 2000 kept-alive connections\n", before, most);
  EXPECT_EQ(answered, 2000u);
  const long bound = static_cast<long>(base::http::ServerOptions{}.max_connections / 4);
  EXPECT_LE(most - before, bound) << "threads grew from " << before << " to " << most;
}

// The loops follow the cores the adapter may run on.
TEST_F(ListenerBoundsProcess, RunsAnEventLoopForEachCoreItMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t some;
  CPU_ZERO(&some);
  int taken = 0;
  for (int cpu = 0; cpu < CPU_SETSIZE && taken < 3; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &some);
      ++taken;
    }
  }
  // Taken over by the adapter when it is spawned; this thread's own is back on return.
  ASSERT_EQ(::sched_setaffinity(0, sizeof some, &some), 0);
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(ThreadsNamed((*p)->pid(), "http-loop"), taken);
  EXPECT_EQ(ReadyNow((*p)->http_addr).status, 200);
}

// What the listener reads of a request's framing, through the real adapter: a
// Transfer-Encoding that is not a list of codings is refused (400 and a close) and never
// reaches the route; one empty line before a request line is skipped.
class ListenerFramingProcess : public ::testing::Test {};

TEST_F(ListenerFramingProcess, ATransferEncodingThatIsNotAListOfCodingsIsRefused) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string echo =
      R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"te-1","domain_code":"office",)"
      R"("task_code":"echo","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{"text":"hello"}})";
  char size[16];
  std::snprintf(size, sizeof size, "%zx", echo.size());
  const std::string chunked_body = std::string(size) + "\r\n" + echo + "\r\n0\r\n\r\n";
  struct Case {
    const char* name;
    std::string field;  // the Transfer-Encoding line(s)
    int status;
  };
  const std::vector<Case> cases = {
      {"chunked", "Transfer-Encoding: chunked\r\n", 200},
      {"a word after chunked", "Transfer-Encoding: chunked abc\r\n", 400},
      {"a coding after chunked without a comma", "Transfer-Encoding: chunked gzip\r\n", 400},
      {"a tab and a word", "Transfer-Encoding: chunked\t abc\r\n", 400},
      {"a parameter without a name", "Transfer-Encoding: chunked;\r\n", 400},
      {"a folded line", "Transfer-Encoding: chunked\r\n abc\r\n", 400},
      {"a last coding other than chunked", "Transfer-Encoding: gzip\r\n", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = testing::RawHttp(
        (*p)->http_addr,
        std::string("POST /orvanta/v1/skills/invoke HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Vesk-Token: ") + kToken +
            "\r\nContent-Type: application/json\r\nConnection: close\r\n" + c.field + "\r\n" + chunked_body);
    EXPECT_EQ(a.status, c.status) << a.raw.substr(0, 300);
    if (c.status == 200) {
      EXPECT_NE(a.body.find("\"echo\":\"hello\""), std::string::npos) << a.raw.substr(0, 300);
    } else {
      EXPECT_EQ(a.raw.find("echo"), std::string::npos) << a.raw.substr(0, 300);
      EXPECT_EQ(a.Header("Connection"), "close");
      // The connection ended after the refusal: nothing that followed was read as a request.
      EXPECT_EQ(a.raw.find("HTTP/1.1", 1), std::string::npos) << a.raw.substr(0, 300);
    }
  }
}

TEST_F(ListenerFramingProcess, OneEmptyLineBeforeARequestLineIsSkipped) {
  auto p = AdapterProcess::Start({{"TESSI_DESKTOP_TOKEN", kToken}});
  ASSERT_TRUE(p) << p.error().text();
  const std::string ready = "GET /orvanta/v1/ready HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string last = "GET /orvanta/v1/ready HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string policy =
      std::string("POST /orvanta/v1/runtime/policy HTTP/1.1\r\nHost: x\r\nX-Vesk-Token: ") + kToken +
      "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
  };
  const std::vector<Case> cases = {
      {"after a request", ready + "\r\n" + last, {200, 200}},
      {"after a POST body", policy + "\r\n" + last, {200, 200}},
      {"before the first request", "\r\n" + last, {200}},
      {"two of them", ready + "\r\n\r\n" + last, {200, 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto a = testing::RawHttp((*p)->http_addr, c.bytes);
    std::vector<int> statuses;
    for (std::size_t at = a.raw.find("HTTP/1.1 "); at != std::string::npos;
         at = a.raw.find("HTTP/1.1 ", at + 1)) {
      statuses.push_back(std::atoi(a.raw.c_str() + at + 9));
    }
    EXPECT_EQ(statuses, c.statuses) << a.raw.substr(0, 600);
  }
}

}  // namespace
}  // namespace veskcore::adapter::listener_bounds_test
