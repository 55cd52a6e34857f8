// The handler threads: at most `places` jobs compute at once and the rest wait without a
// thread until one steps aside; a job waiting for its socket's next bytes parks without a
// thread and comes back when they come, or is handed back once its time passes quietly.
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/http/handler_pool.h"
#include "base/http/server_testing.h"
#include "base/thread_runner.h"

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

// A job that runs a step of its own on its thread: the tests below give it what to do.
class StepJob final : public HandlerJob {
 public:
  explicit StepJob(std::function<void()> step) : step_(std::move(step)) {}
  void Run(HandlerRoom&) override {
    started = true;
    step_();
    done = true;
  }
  void HandBack() override { handed_back = true; }
  void Refuse() override {}
  std::atomic<bool> started{false};
  std::atomic<bool> done{false};
  std::atomic<bool> handed_back{false};

 private:
  std::function<void()> step_;
};

// Waits (bounded) for the condition, giving the pool's threads the time they need.
bool Eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 20s) {
  for (const auto until = SteadyClock::now() + limit; SteadyClock::now() < until;) {
    if (condition()) return true;
    std::this_thread::sleep_for(200us);
  }
  return condition();
}

// Released once, waited on by any number of threads.
class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A job that marks its wait gives its place up as it begins: the next job runs at once,
// not once the first has held its place a while. Back from its wait, the first waits for a
// place while the other holds it, and goes on once it is free.
TEST(HandlerPoolTest, AJobThatWaitsGivesItsPlaceUpAsItBeginsAndTakesOneToGoOn) {
  HandlerPool pool({.max_threads = 4, .places = 1, .watch = false});
  Latch peer_answers, second_may_end;
  std::atomic<bool> in_wait{false}, first_went_on{false};
  StepJob first([&] {
    {
      base::WaitScope waiting;  // as the HTTP client's wait for its peer
      in_wait = true;
      peer_answers.Wait();
    }
    first_went_on = true;
  });
  StepJob second([&] { second_may_end.Wait(); });  // computes, holding the one place
  const testing::OnExit stop([&] {
    peer_answers.Open();
    second_may_end.Open();
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&first, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return in_wait.load(); }));
  // Nothing watches the places here: only the mark can have freed the place.
  EXPECT_EQ(pool.Submit(&second, true), HandlerPool::Start::kRunning) << "the waiting job kept its place";
  ASSERT_TRUE(Eventually([&] { return second.started.load(); }));
  peer_answers.Open();
  ASSERT_TRUE(Eventually([&] { return pool.Wanted(); })) << "back from its wait, it asks for a place";
  EXPECT_FALSE(first_went_on.load()) << "it went on beside the job that holds the one place";
  second_may_end.Open();
  ASSERT_TRUE(Eventually([&] { return first.done.load(); }));
  EXPECT_TRUE(first_went_on.load());
}

// The test thread on the first two cores it may run on, so that the pool made next is made
// on two cores; given back as it ends. Fewer than two: `cpus` holds what there is.
struct TwoCores {
  TwoCores() {
    ok = ::sched_getaffinity(0, sizeof before, &before) == 0;
    for (int cpu = 0; ok && cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
      if (CPU_ISSET(cpu, &before)) cpus.push_back(cpu);
    }
    for (const int cpu : cpus) CPU_SET(cpu, &two);
    bound = cpus.size() == 2 && ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~TwoCores() {
    if (bound) ::sched_setaffinity(0, sizeof before, &before);
  }
  TwoCores(const TwoCores&) = delete;
  TwoCores& operator=(const TwoCores&) = delete;
  static cpu_set_t One(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    return set;
  }
  cpu_set_t before{};
  cpu_set_t two{};
  std::vector<int> cpus;
  bool ok = false;
  bool bound = false;
};

// A job that begins to wait hands its core, with its place, to the thread it wakes for
// the place: that thread is woken on the core the waiting one leaves idle, not queued
// behind what runs on the core it last ran on, and may run on any core once it runs (what
// it makes, a thread or a child, inherits no binding).
TEST(HandlerPoolTest, AJobThatWaitsHandsItsCoreToTheThreadItWakes) {
  TwoCores cores;
  ASSERT_TRUE(cores.ok);
  if (cores.cpus.size() < 2) GTEST_SKIP() << "one core: no core to hand over";
  ASSERT_TRUE(cores.bound);  // the pool is made on two cores
  const std::vector<int>& cpus = cores.cpus;
  const cpu_set_t& two = cores.two;
  HandlerPool pool({.max_threads = 4, .places = 1, .kept_idle = 4, .watch = false});
  // What each round's jobs wait on, and what the woken one saw: kept until the pool stops.
  struct Round {
    Latch go, second_ran;
    std::atomic<int> second_core{-1};
    cpu_set_t second_cores{};
  };
  Latch warm_may_end;
  std::vector<std::unique_ptr<Round>> rounds;
  std::vector<std::unique_ptr<StepJob>> jobs;
  const testing::OnExit stop([&] {
    warm_may_end.Open();
    for (auto& r : rounds) {
      r->go.Open();
      r->second_ran.Open();
    }
    pool.Stop();
  });
  const auto job = [&](std::function<void()> step) -> StepJob& {
    jobs.push_back(std::make_unique<StepJob>(std::move(step)));
    return *jobs.back();
  };
  // Two idle threads first: the one woken for the place sleeps as it is given it.
  StepJob& warm_placed = job([&] { warm_may_end.Wait(); });
  StepJob& warm_beside = job([&] { warm_may_end.Wait(); });
  ASSERT_EQ(pool.Submit(&warm_placed, true), HandlerPool::Start::kRunning);
  ASSERT_EQ(pool.Submit(&warm_beside, false), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return warm_placed.started.load() && warm_beside.started.load(); }));
  warm_may_end.Open();
  ASSERT_TRUE(Eventually([&] { return warm_placed.handed_back.load() && warm_beside.handed_back.load(); }));
  ASSERT_TRUE(Eventually([&] { return pool.Busy() == 0; }));
  // Once from each core.
  for (const int core : cpus) {
    rounds.push_back(std::make_unique<Round>());
    Round& r = *rounds.back();
    StepJob& first = job([&r, &two, core] {
      const cpu_set_t here = TwoCores::One(core);
      (void)::sched_setaffinity(0, sizeof here, &here);
      r.go.Wait();
      {
        base::WaitScope waiting;
        r.second_ran.Wait();
      }
      (void)::sched_setaffinity(0, sizeof two, &two);
    });
    StepJob& second = job([&r] {
      r.second_core = ::sched_getcpu();
      (void)::sched_getaffinity(0, sizeof r.second_cores, &r.second_cores);
      r.second_ran.Open();
    });
    ASSERT_EQ(pool.Submit(&first, true), HandlerPool::Start::kRunning);
    ASSERT_TRUE(Eventually([&] { return first.started.load(); }));
    ASSERT_EQ(pool.Submit(&second, true), HandlerPool::Start::kWaiting);
    r.go.Open();
    ASSERT_TRUE(Eventually([&] { return first.handed_back.load() && second.handed_back.load(); }));
    EXPECT_EQ(r.second_core.load(), core) << "woken on another core than the one its place's holder left";
    EXPECT_TRUE(CPU_EQUAL(&r.second_cores, &two)) << "it stayed bound to the core it was handed";
    ASSERT_TRUE(Eventually([&] { return pool.Busy() == 0; }));
  }
}

// A holder that is runnable but waits behind other threads on its core, while another
// core has nothing to run, moves to that core at its next compute point once the
// detector's look from there asks it to (the kernel leaves a thread that has just run where
// it is, here held by its own binding), and may run on any core from then on. A look from
// a core that does not idle moves nothing.
TEST(HandlerPoolTest, AHolderQueuedBehindOthersOnItsCoreIsMovedToTheCoreThatIdles) {
  TwoCores cores;
  ASSERT_TRUE(cores.ok);
  if (cores.cpus.size() < 2) GTEST_SKIP() << "one core: no core to move to";
  ASSERT_TRUE(cores.bound);  // the pool is made on two cores
  const cpu_set_t& two = cores.two;
  const int crowded = cores.cpus[0], idle = cores.cpus[1];
  const cpu_set_t on_crowded = TwoCores::One(crowded), on_idle = TwoCores::One(idle);
  HandlerPool pool({.max_threads = 4, .places = 1, .long_after = std::chrono::hours(1), .watch = false});
  std::atomic<bool> end{false}, moved{false}, free_again{false};
  std::atomic<int> holder_core{-1};
  // Two threads that compute on the crowded core: the holder runs there a third of the time.
  std::vector<std::thread> crowd;
  for (int i = 0; i < 2; ++i) {
    crowd.emplace_back([&] {
      (void)::sched_setaffinity(0, sizeof on_crowded, &on_crowded);
      for (std::atomic<int> n{0}; !end.load();) n.fetch_add(1, std::memory_order_relaxed);
    });
  }
  StepJob holder([&] {
    (void)::sched_setaffinity(0, sizeof on_crowded, &on_crowded);
    while (!end.load()) {
      base::ComputePoint();  // where it moves, asked to
      const int core = ::sched_getcpu();
      holder_core = core;
      if (core == idle) moved = true;
      if (moved.load()) {
        cpu_set_t cores;
        free_again = ::sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_EQUAL(&cores, &two);
      }
    }
  });
  const testing::OnExit stop([&] {
    end = true;
    for (auto& t : crowd) t.join();
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&holder, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return holder_core.load() == crowded; }));
  for (int look = 0; look < 20; ++look) {
    pool.Watch(SteadyClock::now());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(moved.load()) << "moved by a look from a core that does not idle";
  ASSERT_EQ(::sched_setaffinity(0, sizeof on_idle, &on_idle), 0);  // this thread's core idles
  ASSERT_TRUE(Eventually(
      [&] {
        pool.Watch(SteadyClock::now(), true);
        std::this_thread::sleep_for(1ms);
        return moved.load();
      },
      5s))
      << "left behind the threads on its core while another idled";
  EXPECT_TRUE(Eventually([&] { return free_again.load(); }, 5s))
      << "it stayed bound to the core it was moved to";
  end = true;
  ASSERT_TRUE(Eventually([&] { return holder.done.load(); }));
}

// The parked jobs whose next request has come are found only by a look, and a look used to
// give way to every job back from a wait: those back from a wait all went first, however
// many. They take turns: as the one place frees, the parked job that has something runs
// before the jobs back from a wait have all gone on.
TEST(HandlerPoolTest, AParkedJobThatHasSomethingTakesTurnsWithJobsBackFromAWait) {
  HandlerPool pool({.max_threads = 8, .places = 1, .long_after = std::chrono::hours(1), .watch = false});
  constexpr int kBack = 3;
  std::atomic<int> order{0};
  std::atomic<int> parked_went_on_at{-1};
  SocketPair s;
  // Parks as its first run ends; its next run is its turn.
  class ParkingJob final : public HandlerJob {
   public:
    ParkingJob(HandlerPool& pool, int fd, std::atomic<int>& order, std::atomic<int>& at)
        : pool_(pool), fd_(fd), order_(order), at_(at) {}
    void Run(HandlerRoom& room) override {
      if (!room.resumed) {
        parked = pool_.Park(room, this, fd_, SteadyClock::now() + 600s) == HandlerPool::Parking::kParked;
        return;
      }
      at_ = order_.fetch_add(1);
    }
    void HandBack() override { handed_back = true; }
    void Refuse() override {}
    std::atomic<bool> parked{false};
    std::atomic<bool> handed_back{false};

   private:
    HandlerPool& pool_;
    const int fd_;
    std::atomic<int>& order_;
    std::atomic<int>& at_;
  };
  ParkingJob parking(pool, s.fd[0], order, parked_went_on_at);
  Latch peers_answer, holder_may_end;
  std::atomic<int> in_wait{0};
  std::vector<std::unique_ptr<StepJob>> back;
  for (int i = 0; i < kBack; ++i) {
    back.push_back(std::make_unique<StepJob>([&] {
      {
        base::WaitScope waiting;
        ++in_wait;
        peers_answer.Wait();
      }
      (void)order.fetch_add(1);
    }));
  }
  StepJob holder([&] { holder_may_end.Wait(); });  // a wait nobody marks, and nobody watches
  const testing::OnExit stop([&] {
    peers_answer.Open();
    holder_may_end.Open();
    (void)pool.Withdraw(&parking);
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&parking, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return parking.parked.load(); }));
  for (auto& job : back) {
    ASSERT_NE(pool.Submit(job.get(), true), HandlerPool::Start::kNoThread);
    ASSERT_TRUE(Eventually([&] { return job->started.load(); }));
  }
  ASSERT_TRUE(Eventually([&] { return in_wait.load() == kBack; }));
  ASSERT_NE(pool.Submit(&holder, true), HandlerPool::Start::kNoThread);
  ASSERT_TRUE(Eventually([&] { return holder.started.load(); }));
  ASSERT_EQ(::write(s.fd[1], "x", 1), 1);  // the parked job's next request
  peers_answer.Open();
  ASSERT_TRUE(Eventually([&] { return pool.Resuming() == kBack; })) << "the jobs back from their wait";
  holder_may_end.Open();
  ASSERT_TRUE(Eventually([&] {
    return parked_went_on_at.load() >= 0 &&
           std::all_of(back.begin(), back.end(), [](auto& j) { return j->done.load(); });
  }));
  EXPECT_LT(parked_went_on_at.load(), kBack) << "every job back from a wait went on before the parked one";
}

// A wait nobody marks (a lock, here a condition variable) is found by the watcher: a
// holder that does not run and sleeps, at two looks in a row, loses its place to the job
// that waits. One that computes keeps it.
TEST(HandlerPoolTest, TheWatcherTakesThePlaceOfAHolderFoundAsleepAndLeavesOneThatComputes) {
  HandlerPool pool({.max_threads = 4, .places = 1, .long_after = std::chrono::hours(1), .watch = false});
  Latch sleeper_may_end;
  std::atomic<bool> spinning{false}, spin_may_end_flag{false};
  StepJob spinner([&] {
    spinning = true;
    // Computes, without a mark or a point to give way at, until told.
    for (std::atomic<int> n{0}; !spin_may_end_flag.load();) n.fetch_add(1, std::memory_order_relaxed);
  });
  StepJob sleeper([&] { sleeper_may_end.Wait(); });
  StepJob waiting([] {});
  const testing::OnExit stop([&] {
    spin_may_end_flag = true;
    sleeper_may_end.Open();
    (void)pool.Withdraw(&waiting);
    pool.Stop();
  });

  ASSERT_EQ(pool.Submit(&spinner, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return spinning.load(); }));
  ASSERT_EQ(pool.Submit(&waiting, true), HandlerPool::Start::kWaiting);
  for (int look = 0; look < 20; ++look) {
    pool.Watch(SteadyClock::now());
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_FALSE(waiting.started.load()) << "a holder that computes lost its place";
  ASSERT_TRUE(pool.Withdraw(&waiting));
  spin_may_end_flag = true;
  // Handed back once its thread has let the place go.
  ASSERT_TRUE(Eventually([&] { return spinner.handed_back.load(); }));

  ASSERT_EQ(pool.Submit(&sleeper, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return sleeper.started.load(); }));
  ASSERT_EQ(pool.Submit(&waiting, true), HandlerPool::Start::kWaiting);
  pool.Watch(SteadyClock::now());
  EXPECT_FALSE(waiting.started.load()) << "one look cannot tell a sleeper";
  ASSERT_TRUE(Eventually([&] {
    pool.Watch(SteadyClock::now());
    return waiting.started.load();
  })) << "a holder asleep kept its place";
  EXPECT_FALSE(sleeper.done.load());
  sleeper_may_end.Open();
  ASSERT_TRUE(Eventually([&] { return sleeper.done.load() && waiting.done.load(); }));
}

// Where the detector gets no CPU (other processes keep every core busy, and it has idle
// priority), the watcher's own looks still find a holder asleep on a wait nobody marks:
// the job that waits for the one place runs.
TEST(HandlerPoolTest, AHolderAsleepLosesItsPlaceWithoutTheDetector) {
  HandlerPool pool({.max_threads = 4, .places = 1, .long_after = std::chrono::hours(1), .detector = false});
  Latch sleeper_may_end;
  StepJob sleeper([&] { sleeper_may_end.Wait(); });
  StepJob waiting([] {});
  const testing::OnExit stop([&] {
    sleeper_may_end.Open();
    (void)pool.Withdraw(&waiting);
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&sleeper, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return sleeper.started.load(); }));
  ASSERT_EQ(pool.Submit(&waiting, true), HandlerPool::Start::kWaiting);
  EXPECT_TRUE(Eventually([&] { return waiting.done.load(); }, 5s)) << "a holder asleep kept its place";
  EXPECT_FALSE(sleeper.done.load());
}

// A job that has computed at length lets a fresh one have its place at its next
// ComputePoint, and waits meanwhile: the one place never has two computing. Fresh work
// that keeps coming does not starve it: it is owed its share, and ends.
TEST(HandlerPoolTest, AJobThatHasComputedAtLengthLetsFreshWorkGoFirstAndIsNotStarved) {
  HandlerPool pool(
      // A machine busy with other work may leave the heavy job unscheduled past any limit
      // on reaching a point to give way at: that limit is not what this test is about.
      {.max_threads = 8,
       .places = 1,
       .step_aside = std::chrono::hours(1),
       .long_after = std::chrono::milliseconds(1),
       .watch = false});
  std::atomic<int> computing{0}, most_computing{0};
  const auto compute_for = [&](std::chrono::microseconds cpu) {
    const auto until = SteadyClock::now() + cpu;
    while (SteadyClock::now() < until) {
      base::ComputePoint();
      const int now = computing.fetch_add(1) + 1;
      int most = most_computing.load();
      while (now > most && !most_computing.compare_exchange_weak(most, now)) {
      }
      for (int i = 0; i < 2000; ++i) asm volatile("" ::: "memory");  // a little computing
      computing.fetch_sub(1);
    }
  };
  std::atomic<bool> stop_fresh{false};
  StepJob heavy([&] { compute_for(200ms); });
  std::vector<std::unique_ptr<StepJob>> fresh;
  for (int i = 0; i < 400; ++i) fresh.push_back(std::make_unique<StepJob>([&] { compute_for(300us); }));
  const testing::OnExit stop([&] {
    stop_fresh = true;
    for (auto& job : fresh) (void)pool.Withdraw(job.get());
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&heavy, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] { return heavy.started.load(); }));
  // Fresh jobs one after another, always one waiting, while the watcher looks.
  std::size_t next = 0;
  bool fresh_ran_beside = false;
  const bool ended = Eventually([&] {
    while (next < fresh.size() && (next == 0 || fresh[next - 1]->started.load())) {
      (void)pool.Submit(fresh[next++].get(), true);
    }
    pool.Watch(SteadyClock::now());
    fresh_ran_beside = fresh_ran_beside || (fresh[0]->done.load() && !heavy.done.load());
    return heavy.done.load();
  });
  ASSERT_TRUE(ended) << "the heavy job was starved by fresh ones";
  EXPECT_TRUE(fresh_ran_beside) << "fresh work waited for the heavy job to end";
  EXPECT_EQ(most_computing.load(), 1) << "two jobs computed on the one place";
}

// Computes for about `cpu`, with a point to give way at now and then.
void ComputeFor(std::chrono::microseconds cpu) {
  const auto until = SteadyClock::now() + cpu;
  while (SteadyClock::now() < until) {
    base::ComputePoint();
    for (int i = 0; i < 2000; ++i) asm volatile("" ::: "memory");
  }
}

// Computes at length until `done`, or for at most 3 s: false when that passed first.
bool ComputeUntil(const std::atomic<bool>& done) {
  for (const auto limit = SteadyClock::now() + 3s; !done.load();) {
    if (SteadyClock::now() > limit) return false;
    ComputeFor(100us);
  }
  return true;
}

// One place, looked at only when the test calls Watch; past 1 ms a job has computed at
// length, and one asked to give its place up is never taken for one that will not.
HandlerPool::Options OnePlaceLookedAtByHand() {
  return {.max_threads = 4,
          .places = 1,
          .step_aside = std::chrono::hours(1),
          .long_after = std::chrono::milliseconds(1),
          .watch = false};
}

// The work that has computed at length goes by how much it has computed, then by age: a
// request that has only just passed long_after (a cheap one that met a slow first
// allocation, say) goes on before an older one that has computed far longer, rather than
// after the whole of it and every other older one.
TEST(HandlerPoolTest, ARequestJustPastLongAfterGoesOnBeforeAnOlderOneThatComputedFarLonger) {
  HandlerPool pool(OnePlaceLookedAtByHand());
  std::atomic<bool> later_done{false}, older_gave_up{false};
  StepJob older([&] {
    // Computes at length until the later one is done, or long past when it should have been.
    older_gave_up = !ComputeUntil(later_done);
  });
  StepJob later([&] {
    ComputeFor(3ms);
    later_done = true;
  });
  const testing::OnExit stop([&] {
    later_done = true;
    (void)pool.Withdraw(&later);
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&older, true), HandlerPool::Start::kRunning);
  // The older one has computed far past long_after (the watcher counts it) before the other comes.
  const auto began = SteadyClock::now();
  ASSERT_TRUE(Eventually([&] {
    pool.Watch(SteadyClock::now());
    return older.started.load() && SteadyClock::now() - began > 30ms;
  }));
  ASSERT_EQ(pool.Submit(&later, true), HandlerPool::Start::kWaiting);
  ASSERT_TRUE(Eventually([&] {
    pool.Watch(SteadyClock::now());
    return older.done.load() && later.done.load();
  }));
  EXPECT_FALSE(older_gave_up.load()) << "the later job waited for the whole of the older one";
}

// Work that has computed as long goes on in the order its requests came: one back from a
// wait (its answer written to a slow client) does not wait for the whole of a later
// request that took its place meanwhile.
TEST(HandlerPoolTest, AnOlderHeavyJobBackFromAWaitGoesOnBeforeALaterOneThatComputes) {
  HandlerPool pool(OnePlaceLookedAtByHand());
  Latch answer_taken;
  std::atomic<bool> in_wait{false}, older_done{false}, later_gave_up{false};
  StepJob older([&] {
    ComputeFor(5ms);
    {
      base::WaitScope waiting;  // as an answer's write to a client that reads slowly
      in_wait = true;
      answer_taken.Wait();
    }
    ComputeFor(200us);
    older_done = true;
  });
  StepJob later([&] {
    // Computes at length until the older one is done, or long past when it should have been.
    later_gave_up = !ComputeUntil(older_done);
  });
  const testing::OnExit stop([&] {
    answer_taken.Open();
    pool.Stop();
  });
  ASSERT_EQ(pool.Submit(&older, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(Eventually([&] {
    pool.Watch(SteadyClock::now());
    return in_wait.load();
  }));
  ASSERT_EQ(pool.Submit(&later, true), HandlerPool::Start::kRunning) << "the waiting job kept its place";
  // The later one has computed at length (the watcher counts it) before the older goes on.
  const auto began = SteadyClock::now();
  ASSERT_TRUE(Eventually([&] {
    pool.Watch(SteadyClock::now());
    return later.started.load() && SteadyClock::now() - began > 5ms;
  }));
  answer_taken.Open();
  ASSERT_TRUE(Eventually([&] {
    pool.Watch(SteadyClock::now());
    return older.done.load() && later.done.load();
  }));
  EXPECT_FALSE(later_gave_up.load()) << "the older job waited for the whole of the later one";
}

}  // namespace
}  // namespace base::http::pool_test
