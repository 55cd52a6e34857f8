// The handler threads: a job that waits for more work of its own gives its thread to a
// job submitted meanwhile, at once and without a new thread.
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/http/exchange.h"
#include "base/http/server_testing.h"

namespace base::http::pool_test {
namespace {

using namespace std::chrono_literals;
using internal::HandlerJob;
using internal::HandlerPool;
using internal::HandlerRoom;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The scheduler's state of a thread of this process ('S': asleep in a wait).
char ThreadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A job that records its thread, then (when told to) waits for more work on a socket
// nobody writes to, for far longer than the test lasts.
class Job final : public HandlerJob {
 public:
  Job(HandlerPool& pool, int fd) : pool_(pool), fd_(fd) {}
  void Run(HandlerRoom& room) override {
    tid = ThisThread();
    ssize_t got = 0;
    if (fd_ >= 0) more = pool_.AwaitMore(room, fd_, 600s, /*regular=*/false, got);
    std::lock_guard lock(mu_);
    ran = true;
    cv_.notify_all();
  }
  void HandBack() override {}
  void Refuse() override {}
  bool WaitRan() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return ran; });
  }

  std::atomic<pid_t> tid{0};
  HandlerPool::More more = HandlerPool::More::kNotNow;

 private:
  HandlerPool& pool_;
  const int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ran = false;
};

TEST(HandlerPoolTest, AJobWaitingForMoreOfItsOwnGivesItsThreadToANewJob) {
  HandlerPool pool({.max_threads = 4});
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Job waiting(pool, pair[0]), next(pool, -1);
  // However the test ends, the waiting job's socket ends its wait, and both jobs are done
  // before they go.
  const testing::OnExit stop([&] {
    ::shutdown(pair[1], SHUT_RDWR);
    (void)pool.Withdraw(&next);
    pool.Stop();
    ::close(pair[0]);
    ::close(pair[1]);
  });
  ASSERT_EQ(pool.Submit(&waiting, true), HandlerPool::Start::kRunning);
  // Asleep in its wait for more work.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until && (waiting.tid == 0 || ThreadState(waiting.tid) != 'S');) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(ThreadState(waiting.tid), 'S');
  EXPECT_EQ(pool.Submit(&next, true), HandlerPool::Start::kRunning);
  ASSERT_TRUE(waiting.WaitRan());
  EXPECT_EQ(waiting.more, HandlerPool::More::kClaimed);
  ASSERT_TRUE(next.WaitRan());
  EXPECT_EQ(next.tid.load(), waiting.tid.load()) << "a new thread was made while one only waited";
}

}  // namespace
}  // namespace base::http::pool_test
