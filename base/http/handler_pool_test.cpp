// The handler threads: at most `places` jobs compute at once and the rest wait without a
// thread until one steps aside; a job waiting for its socket's next bytes parks without a
// thread and comes back when they come, or is handed back once its time passes quietly.
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/handler_pool.h"
#include "base/http/server_testing.h"

namespace base::http::pool_test {
namespace {

using namespace std::chrono_literals;
using internal::HandlerJob;
using internal::HandlerPool;
using internal::HandlerRoom;
using SteadyClock = std::chrono::steady_clock;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// A job that counts its runs and hand-backs. Told to, it parks on its socket (once, or at
// each run), or blocks until let go.
class Job final : public HandlerJob {
 public:
  explicit Job(HandlerPool& pool, int fd = -1) : pool_(pool), fd_(fd) {}
  void Run(HandlerRoom& room) override {
    std::unique_lock lock(mu_);
    tid = ThisThread();
    if (room.resumed) ++resumed;
    ++runs;
    if (room.resumed && park_runs == 0) CloseIfServed();
    cv_.notify_all();
    cv_.wait(lock, [&] { return !block; });
    if (fd_ >= 0 && park_runs > 0) {
      --park_runs;
      lock.unlock();
      // The last thing the run does: once parked, the job may be another thread's.
      const auto parking = pool_.Park(room, this, fd_, SteadyClock::now() + park_for);
      lock.lock();
      if (parking == HandlerPool::Parking::kReady) {
        ++ready_at_once;
        if (park_runs == 0) CloseIfServed();
      }
      parked = parking == HandlerPool::Parking::kParked;
    }
  }
  void HandBack() override {
    std::lock_guard lock(mu_);
    ++handed_back;
    cv_.notify_all();
  }
  void Refuse() override {}

  // Waits (bounded) until the count reaches n.
  bool WaitFor(const int& count, int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return count >= n; });
  }
  void LetGo() {
    std::lock_guard lock(mu_);
    block = false;
    cv_.notify_all();
  }
  int Runs() { return Count(runs); }
  int Count(const int& count) {
    std::lock_guard lock(mu_);
    return count;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool block = false;
  bool close_once_served = false;  // closes its socket once its bytes are taken, as a loop may
  bool closed = false;
  int park_runs = 0;
  std::chrono::milliseconds park_for = 600s;
  std::atomic<bool> parked{false};
  std::atomic<pid_t> tid{0};
  int runs = 0;
  int resumed = 0;
  int ready_at_once = 0;  // its socket had bytes before it was in the pool's set
  int handed_back = 0;

 private:
  void CloseIfServed() {
    if (close_once_served && !std::exchange(closed, true)) ::close(fd_);
  }

  HandlerPool& pool_;
  const int fd_;
};

struct SocketPair {
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  int fd[2] = {-1, -1};
};

TEST(HandlerPoolTest, AParkedJobHoldsNoThreadAndComesBackWhenItsSocketHasSomething) {
  HandlerPool pool({.max_threads = 4, .places = 1});
  SocketPair s;
  Job parking(pool, s.fd[0]), next(pool);
  parking.park_runs = 1;
  const testing::OnExit stop([&] {
    (void)pool.Withdraw(&parking);
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&parking, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(parking.WaitFor(parking.runs, 1));
  for (const auto until = SteadyClock::now() + 20s; !parking.parked && SteadyClock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(parking.parked);
  // The thread is free again, though it holds the one place while it looks for work: the
  // next job waits for that place only until the thread takes it, and runs on it.
  const auto start = pool.Submit(&next, true);
  EXPECT_TRUE(start == HandlerPool::Start::kRunning || start == HandlerPool::Start::kWaiting);
  ASSERT_TRUE(next.WaitFor(next.runs, 1));
  EXPECT_EQ(next.tid.load(), parking.tid.load()) << "a new thread was made while the only one was free";
  EXPECT_EQ(parking.Count(parking.handed_back), 0);

  ASSERT_EQ(::send(s.fd[1], "x", 1, 0), 1);
  ASSERT_TRUE(parking.WaitFor(parking.runs, 2));
  EXPECT_EQ(parking.Count(parking.resumed), 1);
  // Not parked again, its second run ends by handing it back.
  ASSERT_TRUE(parking.WaitFor(parking.handed_back, 1));
}

TEST(HandlerPoolTest, AParkedJobLeftQuietIsHandedBackWithoutARun) {
  HandlerPool pool({.max_threads = 2, .places = 1});
  SocketPair s;
  Job parking(pool, s.fd[0]);
  parking.park_runs = 1;
  parking.park_for = 0ms;
  const testing::OnExit stop([&] {
    (void)pool.Withdraw(&parking);
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&parking, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(parking.WaitFor(parking.handed_back, 1));
  EXPECT_EQ(parking.Runs(), 1);
  EXPECT_EQ(parking.Count(parking.resumed), 0);
  EXPECT_FALSE(pool.Withdraw(&parking)) << "handed back, it is no longer the pool's";
}

// A socket that has bytes as its job parks is ready the moment it is in the set, and a
// thread waiting for parked sockets may see it before the parking call has returned: the
// job is served once, by its own thread or by the one that saw it, never by both, and
// never before the call is done with its socket.
TEST(HandlerPoolTest, AJobWhoseSocketIsReadyAsItParksIsServedOnce) {
  // On one core, the woken thread often runs before the parking one is back from its call.
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(::sched_getcpu(), &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);  // the pool's threads inherit it
  const testing::OnExit restore([&] { ::sched_setaffinity(0, sizeof before, &before); });
  HandlerPool pool({.max_threads = 4, .places = 2});
  constexpr int kJobs = 1000;
  SocketPair quiet_socket;
  Job quiet(pool, quiet_socket.fd[0]);  // parked for good: its thread waits on the set
  quiet.park_runs = 1;
  std::vector<std::unique_ptr<SocketPair>> sockets;
  std::vector<std::unique_ptr<Job>> jobs;
  const testing::OnExit stop([&] {
    (void)pool.Withdraw(&quiet);
    for (auto& job : jobs) (void)pool.Withdraw(job.get());
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&quiet, true), HandlerPool::Start::kRunning);
  for (const auto until = SteadyClock::now() + 20s; !quiet.parked && SteadyClock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(quiet.parked);
  int at_once = 0;
  for (int i = 0; i < kJobs; ++i) {
    sockets.push_back(std::make_unique<SocketPair>());
    jobs.push_back(std::make_unique<Job>(pool, sockets.back()->fd[0]));
    Job& job = *jobs.back();
    // Parked quiet first, then again with its byte unread: a socket parked before is
    // modified in the set, not added.
    job.park_runs = 2;
    job.close_once_served = true;
    const auto start = pool.Submit(&job, true);
    ASSERT_TRUE(start == HandlerPool::Start::kRunning || start == HandlerPool::Start::kWaiting);
    for (const auto until = SteadyClock::now() + 20s; !job.parked && SteadyClock::now() < until;)
      std::this_thread::yield();
    ASSERT_TRUE(job.parked) << "job " << i;
    ASSERT_EQ(::send(sockets.back()->fd[1], "x", 1, 0), 1);
    ASSERT_TRUE(job.WaitFor(job.handed_back, 1)) << "job " << i;
    std::lock_guard lock(job.mu_);
    EXPECT_EQ(job.resumed + job.ready_at_once, 2) << "job " << i;
    EXPECT_EQ(job.runs, 1 + job.resumed) << "job " << i;
    if (job.closed) sockets.back()->fd[0] = -1;
    at_once += job.ready_at_once;
  }
  EXPECT_EQ(quiet.Runs(), 1) << "the quiet job was run again";
  std::printf("%d of %d jobs read their socket on the thread that parked them\n", at_once, kJobs);
}

TEST(HandlerPoolTest, AWithdrawnJobIsTheCallersAndNoLongerThePools) {
  HandlerPool pool({.max_threads = 2, .places = 1});
  SocketPair s;
  Job parking(pool, s.fd[0]), blocker(pool), queued(pool);
  parking.park_runs = 1;
  blocker.block = true;
  const testing::OnExit stop([&] {
    blocker.LetGo();
    (void)pool.Withdraw(&queued);
    (void)pool.Withdraw(&parking);
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&parking, true), HandlerPool::Start::kRunning);
  for (const auto until = SteadyClock::now() + 20s; !parking.parked && SteadyClock::now() < until;)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(parking.parked);
  EXPECT_TRUE(pool.Withdraw(&parking));
  EXPECT_FALSE(pool.Withdraw(&parking));
  // Its socket's bytes no longer bring it back: the next run the pool makes is another's.
  ASSERT_EQ(::send(s.fd[1], "x", 1, 0), 1);
  const auto start = pool.Submit(&blocker, true);
  EXPECT_TRUE(start == HandlerPool::Start::kRunning || start == HandlerPool::Start::kWaiting);
  ASSERT_TRUE(blocker.WaitFor(blocker.runs, 1));
  // The only place is taken: the next job waits for one, and is withdrawn from its wait.
  EXPECT_EQ(pool.Submit(&queued, true), HandlerPool::Start::kWaiting);
  EXPECT_TRUE(pool.Withdraw(&queued));
  blocker.LetGo();
  ASSERT_TRUE(blocker.WaitFor(blocker.handed_back, 1));
  EXPECT_EQ(parking.Runs(), 1);
  EXPECT_EQ(queued.Runs(), 0);
}

// At most `places` jobs compute at once; one more waits, without a thread, until those
// that hold their places too long step aside (here at a time the test names).
TEST(HandlerPoolTest, JobsBeyondThePlacesWaitUntilTheHoldersStepAside) {
  HandlerPool pool({.max_threads = 8, .places = 2});
  Job a(pool), b(pool), c(pool);
  for (Job* j : {&a, &b, &c}) j->block = true;
  const testing::OnExit stop([&] {
    for (Job* j : {&a, &b, &c}) j->LetGo();
    (void)pool.Withdraw(&c);
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&a, true), HandlerPool::Start::kRunning);
  ASSERT_EQ(pool.Submit(&b, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(a.WaitFor(a.runs, 1));
  ASSERT_TRUE(b.WaitFor(b.runs, 1));
  EXPECT_EQ(pool.Submit(&c, false), HandlerPool::Start::kRunning)
      << "a caller that never waits runs beyond them";
  ASSERT_TRUE(c.WaitFor(c.runs, 1));
  c.LetGo();
  ASSERT_TRUE(c.WaitFor(c.handed_back, 1));

  Job d(pool);
  const testing::OnExit withdraw([&] { (void)pool.Withdraw(&d); });
  EXPECT_EQ(pool.Submit(&d, true), HandlerPool::Start::kWaiting);
  const auto due = pool.StepAsideDue();
  ASSERT_TRUE(due.has_value()) << "jobs hold places: one is due to step aside";
  pool.StepAside(*due - 1ms);
  EXPECT_EQ(d.Runs(), 0) << "nothing has held its place for long yet";
  pool.StepAside(*due + 1h);
  ASSERT_TRUE(d.WaitFor(d.runs, 1));
  ASSERT_TRUE(d.WaitFor(d.handed_back, 1));
}

}  // namespace
}  // namespace base::http::pool_test
