// Background work on the server's task runner: the callback retry schedule on an
// injected clock, Stop waiting for running jobs, and a stopped retry resuming at the next
// start.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json/record.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "veskcore/internal/adapter/core/server.h"
#include "veskcore/internal/adapter/core/task_runner.h"
#include "veskcore/internal/adapter/dispatch/background_jobs.h"

namespace veskcore::adapter {
namespace {

namespace json = base::json;
using base::testkit::Answer;
using base::testkit::FakeCloud;
using std::chrono::seconds;

// Drives background jobs in-process, with a fake cloud taking the callbacks and a fresh folder
// holding the job files. submitBackground starts a job on the server's task runner, and the tests
// follow it by reading its record back with loadBackgroundJob. Retry waits go through
// RecordingClock, so a test must see a sleep begin before it advances the fake time. Stop is
// checked on a bare TaskRunner and on a whole server, where it has to leave a record that a second
// server on the same folder can pick up.
constexpr const char* kCallback = "/api/v1/orvanta/results/callback";

// A fake clock that also records every Sleep it is asked for.
class RecordingClock : public base::Clock {
 public:
  base::Timestamp Now() const override { return fake.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return fake.SteadyNow(); }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    {
      // The lock covers only the push: fake.Sleep blocks until the test moves the time, and
      // holding mu_ through it would block the test in WaitForSleep and sleeps().
      std::lock_guard<std::mutex> g(mu_);
      sleeps_.push_back(d);
    }
    cv_.notify_all();
    return fake.Sleep(ctx, d);
  }
  // Waits (real time, bounded) until n sleeps were asked for and the last one is waiting.
  bool WaitForSleep(std::size_t n) const {
    std::unique_lock<std::mutex> lk(mu_);
    if (!cv_.wait_for(lk, seconds(60), [&] { return sleeps_.size() >= n; })) return false;
    lk.unlock();
    // The count rises before fake.Sleep is entered, so reaching n does not yet show a waiting
    // thread. This second wait makes sure there is a sleeper for the next Advance to wake.
    return fake.WaitForSleepers(1, std::chrono::milliseconds(60000));
  }
  std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard<std::mutex> g(mu_);
    return sleeps_;
  }

  base::FakeClock fake;

 private:
  mutable std::mutex mu_;  // guards sleeps_
  mutable std::condition_variable cv_;
  mutable std::vector<std::chrono::nanoseconds> sleeps_;
};

class BackgroundTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.RuntimeDir = dir_.path().string();
    cfg_.VeskCloudBaseURL = cloud_.url();
    cfg_.InstanceToken = "inst";
    cfg_.CallbackMode = "async";
    cloud_.SetDefault(Answer::Json(200, "{}"));
  }

  tool::ToolDispatch Dispatch(const std::string& key) {
    // The key is pasted into the JSON unescaped, so it must hold no quotes or backslashes. task_id
    // is t1 for each job here; the tests look the records up by the key.
    return json::Decode<tool::ToolDispatch>(
               R"({"protocol_version":"orvanta.ai_task_tool_dispatch.v1","task_id":"t1","domain_code":"d",)"
               R"("task_code":"c","tool_name":"desktop.echo","executor_type":"local_skill","arguments":{},)"
               R"("enterprise_code":"E","user_id":"U","instance_code":"I","idempotency_key":")" +
               key +
               R"(","invocation_policy":{"background":true},"result_callback":{"protocol_version":)"
               R"("orvanta.ai_task_tool_result.v1","method":"POST","path":"/api/v1/orvanta/results/callback"}})")
        .value();
  }
  std::optional<BackgroundJobRecord> WaitFor(const std::string& id, std::string_view callback_status) {
    // 3000 polls 20 ms apart give about 60 s. On running out, the record is returned as it stands,
    // so a caller has to check its fields, not just that there is one.
    for (int i = 0; i < 3000; ++i) {
      auto rec = loadBackgroundJob(cfg_, id);
      if (rec && rec->callback_status == callback_status) return rec;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return loadBackgroundJob(cfg_, id);
  }

  FakeCloud cloud_;
  base::testkit::TempDir dir_{"background-tasks"};
  Config cfg_;
};

TEST(TaskRunner, StopCancelsTheContextAndJoinsEveryTask) {
  TaskRunner tasks;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(tasks.Start([&](const base::Context& ctx) {
      // Each task ends only through cancellation, so a Stop that joined without cancelling first
      // would hang here.
      ctx.Wait();
      ended++;
    }));
  }
  tasks.Stop();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_TRUE(tasks.context().Done());
  // A runner that was stopped refuses new work: Start returns false, and the count still being 3
  // at the end shows the refused task never ran.
  EXPECT_FALSE(tasks.Start([&](const base::Context&) { ended++; }));
  tasks.Stop();  // a second Stop is harmless
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskRunner, FinishedTasksAreReapedAndStopFromATaskDoesNotHang) {
  auto tasks = std::make_unique<TaskRunner>();
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(tasks->Start([&](const base::Context&) { ran++; }));
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  ASSERT_TRUE(tasks->Start([&](const base::Context&) {
    // A thread cannot join itself, so Stop has to treat the calling task apart from the others.
    // The flag is set only once Stop has returned, which is what the bounded wait below checks.
    tasks->Stop();
    std::lock_guard<std::mutex> g(mu);
    stopped = true;
    // Notifying under the lock keeps the waiter from returning, and so from destroying cv, before
    // notify_all is done.
    cv.notify_all();
  }));
  std::unique_lock<std::mutex> lk(mu);
  ASSERT_TRUE(cv.wait_for(lk, seconds(60), [&] { return stopped; }));
  EXPECT_EQ(ran.load(), 50);
}

TEST_F(BackgroundTasksTest, CallbackRetriesFollowTheScheduleOnTheServersClock) {
  // Seven refusals, then the cloud takes the callback.
  std::vector<Answer> answers(7, Answer::Json(500, "{}"));
  answers.push_back(Answer::Json(200, "{}"));
  cloud_.On("POST", kCallback, answers);
  RecordingClock clock;
  auto s = NewServer(cfg_, {.clock = &clock});
  auto [accepted, st] = submitBackground(s, Dispatch("J1"));
  ASSERT_TRUE(st) << st.error().text();
  for (std::size_t i = 1; i <= 7; ++i) {
    ASSERT_TRUE(clock.WaitForSleep(i)) << "retry " << i;
    // Advancing by exactly the last requested wait wakes that retry and no later one. The whole
    // schedule, 1+2+5+10+30+60+60 = 168 s, passes without real waiting.
    clock.fake.Advance(clock.sleeps().back());
  }
  auto rec = WaitFor("J1", kCallbackDelivered);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->callback_status, kCallbackDelivered);
  EXPECT_EQ(rec->status, kJobSucceeded);
  // Seven refused attempts and the delivered one make 8, with one sleep between each two, hence
  // the seven waits below.
  EXPECT_EQ(rec->callback_attempts, 8);
  EXPECT_EQ(clock.sleeps(),
            (std::vector<std::chrono::nanoseconds>{seconds(1), seconds(2), seconds(5), seconds(10),
                                                   seconds(30), seconds(60), seconds(60)}));
  EXPECT_EQ(cloud_.Requests("POST", kCallback).size(), 8u);
}

TEST_F(BackgroundTasksTest, StopEndsAWaitingRetryAndTheNextStartDeliversIt) {
  cloud_.On("POST", kCallback, Answer::Json(503, "{}"));
  RecordingClock clock;
  auto s = NewServer(cfg_, {.clock = &clock});
  ASSERT_TRUE(submitBackground(s, Dispatch("J2")).status);
  ASSERT_TRUE(clock.WaitForSleep(1));
  s->Stop();  // returns although the retry waits a (fake) second that never passes
  auto rec = loadBackgroundJob(cfg_, "J2");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, kJobCallbackPending);
  EXPECT_EQ(rec->callback_status, kCallbackRetrying);
  // The first server is gone before the second opens the same runtime folder, so a delivery after
  // this point comes from the new one.
  s.reset();

  cloud_.On("POST", kCallback, Answer::Json(200, "{}"));
  // Nothing advances the clock from here on, so the resumed delivery must go out at start, without
  // waiting out the rest of the earlier delay. The count of 2 is the 503 before the stop plus this
  // attempt.
  auto again = NewServer(cfg_, {.clock = &clock});
  rec = WaitFor("J2", kCallbackDelivered);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, kJobSucceeded);
  EXPECT_EQ(rec->callback_attempts, 2);
}

// An executor that holds each dispatch until released.
class GatedExecutor : public DispatchExecutor {
 public:
  DispatchOutcome Execute(const base::Context&, const tool::ToolDispatch& d) override {
    std::unique_lock<std::mutex> lk(mu_);
    entered_ = true;
    cv_.notify_all();
    // The context is ignored on purpose of the test: cancellation by Stop cannot end this wait,
    // only Release can, so the job is still running when Stop begins.
    cv_.wait(lk, [&] { return released_; });
    finished_ = true;
    tool::ToolResult r;
    r.protocol_version = std::string(tool::kResultProtocol);
    r.task_id = d.task_id;
    r.status = "success";
    return {r, base::Ok()};
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, seconds(60), [&] { return entered_; });
  }
  void Release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool finished() {
    std::lock_guard<std::mutex> g(mu_);
    return finished_;
  }

 private:
  std::mutex mu_;  // guards the flags
  std::condition_variable cv_;
  bool entered_ = false, released_ = false, finished_ = false;
};

TEST_F(BackgroundTasksTest, StopReturnsOnlyAfterRunningJobsEnd) {
  cfg_.CallbackMode = "sync";
  auto s = NewServer(cfg_);
  auto gate = std::make_shared<GatedExecutor>();
  s->services().execute_dispatch = gate;
  ASSERT_TRUE(submitBackground(s, Dispatch("J3")).status);
  ASSERT_TRUE(gate->WaitEntered());
  bool finished_at_stop = false;
  std::optional<BackgroundJobRecord> rec_at_stop;
  // Stop blocks until the job ends and the job waits for Release, so Stop needs its own thread.
  // Both values are taken right after it returns, and join makes them visible to the test.
  std::thread stopper([&] {
    s->Stop();
    finished_at_stop = gate->finished();
    rec_at_stop = loadBackgroundJob(cfg_, "J3");
  });
  // Releasing earlier could let the job finish before Stop was called, and the test would then
  // pass without Stop waiting for anything.
  s->tasks().context().Wait();  // Stop has begun
  gate->Release();
  stopper.join();
  EXPECT_TRUE(finished_at_stop);
  ASSERT_TRUE(rec_at_stop);
  EXPECT_EQ(rec_at_stop->status, kJobSucceeded);
}

}  // namespace
}  // namespace veskcore::adapter
