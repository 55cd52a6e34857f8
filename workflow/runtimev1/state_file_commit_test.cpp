// Saves that meet share one write of the state file: every caller returns only once a
// write that carries its change is on disk, with that write's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "base/testkit/acking_child.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;
using application::testing::ReadFile;
using application::testing::TempDir;
using application::testing::WriteFile;

const Identity kCommitOwner{"E1", "u1"};
const Identity kCommitStarter{"ent-1", "user-1"};

std::string CommitInstance(int i) { return "wfi_c" + std::to_string(i); }

// The counter "n" of an instance's input as the store holds it; -1 when there is none.
int64_t CounterOf(const Service& svc, const std::string& instance_id) {
  auto inst = svc.GetInstance(kCommitOwner, instance_id);
  if (!inst) return -1;
  const std::string* n = inst->input.FindString("n");
  return n ? std::stoll(*n) : -1;
}

json::Object Counter(int64_t n) { return json::Object{{"n", std::to_string(n)}}; }

// Ends the test binary with a failure when the test has not ended within its bound, so a
// caller stuck for ever on the state file fails the test instead of stalling the run.
class HangWatchdog {
 public:
  HangWatchdog(std::string what, std::chrono::seconds bound)
      : thread_([this, what = std::move(what), bound] {
          std::unique_lock lock(mu_);
          if (cv_.wait_for(lock, bound, [&] { return done_; })) return;
          ADD_FAILURE() << what << " did not end within " << bound.count() << " s";
          std::fprintf(stderr, "%s did not end within %lld s: a caller never returned\n", what.c_str(),
                       static_cast<long long>(bound.count()));
          std::fflush(stderr);
          std::_Exit(1);
        }) {}
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;
  ~HangWatchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;  // last: it starts once the members above are made
};

// Waits until the queue of the state file at path is as `ready` wants it; false, with a
// failure naming what it waited for, when it is not within two minutes.
bool AwaitQueue(const Service& svc, const fs::path& path,
                const std::function<bool(const StateFileQueue&)>& ready, std::string_view what) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (;;) {
    const StateFileQueue q = svc.StateFileQueueOf(path);
    if (ready(q)) return true;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << what << ": durable " << q.durable << ", saves " << q.saves << ", held " << q.held;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

class StateFileCommitTest : public ::testing::Test {
 protected:
  StateFileCommitTest() : svc_(clock_, video_) {}
  fs::path Path() const { return dir_.path() / "data" / "workflow_v1" / "E1" / "u1.json"; }
  void AddInstances(Service& svc, int n) {
    for (int i = 0; i < n; ++i) {
      InstanceRecord r = testing::PlainInstance("E1", "u1", CommitInstance(i));
      r.input = Counter(0);
      ASSERT_TRUE(svc.InsertInstance(r));
    }
  }
  // The record id that an encoding the store wrote gives the instance; -1 without it.
  int64_t RecordIdIn(const std::string& encoded, const std::string& instance_id) const {
    const fs::path file = dir_.path() / "decoded" / "u1.json";
    fs::create_directories(file.parent_path());
    WriteFile(file, encoded + "\n");
    Service decoded(clock_, video_);
    if (auto st = decoded.LoadMemory(file); !st) {
      ADD_FAILURE() << "encoding does not load: " << st.error().text();
      return -1;
    }
    auto inst = decoded.GetInstance(kCommitStarter, instance_id);
    return inst ? inst->id : -1;
  }
  // The file as a fresh store reads it after a restart.
  std::unique_ptr<Service> Reload() const {
    auto loaded = std::make_unique<Service>(clock_, video_);
    if (auto st = loaded->LoadMemory(Path()); !st) {
      ADD_FAILURE() << "state file does not load: " << st.error().text();
    }
    return loaded;
  }

  base::FakeClock clock_{testing::T0()};
  workflow::testing::ScriptedVideoContracts video_;
  Service svc_;
  TempDir dir_;
};

// Counter savers, durable starts and durable answers at once: each finds its own change in
// the file as soon as it returns, and every change acknowledged by another caller before.
TEST_F(StateFileCommitTest, EveryConcurrentChangeIsOnDiskWhenItsCallReturns) {
  constexpr int kSavers = 12, kRounds = 10, kStarts = 8, kAnswers = 8;
  AddInstances(svc_, kSavers + 1);
  const std::string answered = CommitInstance(kSavers);
  std::vector<std::string> questions;
  for (int k = 0; k < kAnswers; ++k) {
    auto q = svc_.CreateInteraction(kCommitOwner, {.instance_id = answered, .node_id = "s1"});
    ASSERT_TRUE(q);
    questions.push_back(q->interaction_id);
  }
  ASSERT_TRUE(svc_.SaveMemory(Path()));

  std::array<std::atomic<int64_t>, kSavers> acknowledged{};
  std::atomic<int> failures{0};
  auto fail = [&](const std::string& what) {
    ++failures;
    ADD_FAILURE() << what;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kSavers; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 1; k <= kRounds; ++k) {
        if (!svc_.UpdateInstanceInput(kCommitOwner, CommitInstance(t), Counter(k))) return fail("update");
        if (auto st = svc_.SaveMemory(Path()); !st) return fail("save: " + st.error().text());
        acknowledged[t] = k;
        // What the others had acknowledged before the file is read must be in it.
        std::array<int64_t, kSavers> seen{};
        for (int u = 0; u < kSavers; ++u) seen[u] = acknowledged[u].load();
        auto loaded = Reload();
        // Nobody but this thread changes its counter, so the file holds exactly this round.
        if (CounterOf(*loaded, CommitInstance(t)) != k) fail("own change not on disk");
        for (int u = 0; u < kSavers; ++u) {
          if (CounterOf(*loaded, CommitInstance(u)) < seen[u]) fail("an acknowledged change went missing");
        }
      }
    });
  }
  threads.emplace_back([&] {
    for (int k = 0; k < kStarts; ++k) {
      PreparedWorkflowStartRecord record = testing::PreparedVideoRecord();
      record.start_request_id = "start-c" + std::to_string(k);
      auto commit =
          svc_.StartPreparedWorkflowDurable(kCommitStarter, record.workflow_definition, record, Path());
      if (!commit) return fail("start: " + commit.error().text());
      auto loaded = Reload();
      if (!loaded->GetInstance(kCommitStarter, commit->instance.instance_id)) fail("start not on disk");
    }
  });
  threads.emplace_back([&] {
    for (const std::string& q : questions) {
      auto done =
          svc_.CompleteInteractionDurable(kCommitOwner, q, 1, json::Object{{"ok", true}}, "u1", Path());
      if (!done) return fail("answer: " + done.error().text());
      auto loaded = Reload();
      auto listed = loaded->Interactions(kCommitOwner, answered);
      bool completed = false;
      for (const auto& in : listed ? *listed : std::vector<Interaction>{}) {
        if (in.interaction_id == q) completed = in.status == "completed";
      }
      if (!completed) fail("answer not on disk");
    }
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);

  auto loaded = Reload();
  for (int t = 0; t < kSavers; ++t) EXPECT_EQ(CounterOf(*loaded, CommitInstance(t)), kRounds);
  EXPECT_EQ(loaded->InstanceCount(), static_cast<size_t>(kSavers + 1 + kStarts));
  EXPECT_EQ(ReadFile(Path()), [&] {
    // What one save of the final store writes.
    const fs::path again = dir_.path() / "again.json";
    EXPECT_TRUE(svc_.SaveMemory(again));
    return ReadFile(again);
  }());
}

// The same changes made from many threads with their saves meeting, or one after another
// with one save at the end: the two files are the same bytes.
TEST_F(StateFileCommitTest, SharedWritesProduceTheBytesOfASingleSave) {
  constexpr int kThreads = 8, kRounds = 6;
  AddInstances(svc_, kThreads);
  Service single(clock_, video_);
  AddInstances(single, kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 1; k <= kRounds; ++k) {
        EXPECT_TRUE(svc_.UpdateInstanceInput(kCommitOwner, CommitInstance(t), Counter(k)));
        EXPECT_TRUE(svc_.UpdateInstance(kCommitOwner, CommitInstance(t), k % 2 ? "running" : "succeeded",
                                        Counter(k * 10), std::nullopt));
        EXPECT_TRUE(svc_.SaveMemory(Path()));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int k = 1; k <= kRounds; ++k) {
      ASSERT_TRUE(single.UpdateInstanceInput(kCommitOwner, CommitInstance(t), Counter(k)));
      ASSERT_TRUE(single.UpdateInstance(kCommitOwner, CommitInstance(t), k % 2 ? "running" : "succeeded",
                                        Counter(k * 10), std::nullopt));
    }
  }
  const fs::path once = dir_.path() / "once" / "u1.json";
  ASSERT_TRUE(single.SaveMemory(once));
  const std::string bytes = ReadFile(once);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(ReadFile(Path()), bytes);
}

// The state file's folder replaced by a file: every save that meets the failing writes
// gets their error, a durable start among them is taken back, and once the folder is back
// one save writes every change the failed ones carried.
TEST_F(StateFileCommitTest, AFailedWriteIsReturnedToEveryCallerItCarried) {
  constexpr int kThreads = 8;
  AddInstances(svc_, kThreads);
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  const std::string before = ReadFile(Path());
  const fs::path folder = Path().parent_path();
  const fs::path moved = folder.parent_path() / "E1.moved";
  fs::rename(folder, moved);
  WriteFile(folder, "not a folder");

  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_TRUE(svc_.UpdateInstanceInput(kCommitOwner, CommitInstance(t), Counter(7)));
      if (svc_.SaveMemory(Path())) ++succeeded;
    });
  }
  PreparedWorkflowStartRecord record = testing::PreparedVideoRecord();
  threads.emplace_back([&] {
    if (svc_.StartPreparedWorkflowDurable(kCommitStarter, record.workflow_definition, record, Path()))
      ++succeeded;
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(succeeded.load(), 0);
  EXPECT_FALSE(svc_.GetInstanceByIdempotencyKey(kCommitStarter, PreparedStartKey(record.start_request_id)));
  EXPECT_EQ(svc_.InstanceCount(), static_cast<size_t>(kThreads));

  fs::remove(folder);
  fs::rename(moved, folder);
  EXPECT_EQ(ReadFile(Path()), before);
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  auto loaded = Reload();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(CounterOf(*loaded, CommitInstance(t)), 7);
  EXPECT_FALSE(
      loaded->GetInstanceByIdempotencyKey(kCommitStarter, PreparedStartKey(record.start_request_id)));
}

// Holds each write until the test lets it go, with the outcome the test chooses, and keeps
// the encodings it was given.
class GateWriter final : public MemorySnapshotWriter {
 public:
  enum class Outcome { kWritten, kFails, kThrowsOutOfMemory, kThrows };
  base::Status Write(const fs::path&, std::string_view encoded) override {
    std::unique_lock lock(mu_);
    encodings_.emplace_back(encoded);
    cv_.notify_all();
    const size_t index = encodings_.size() - 1;
    cv_.wait(lock, [&] { return released_ > index; });
    switch (index < outcomes_.size() ? outcomes_[index] : Outcome::kWritten) {
      case Outcome::kWritten:
        return {};
      case Outcome::kFails:
        return base::Fail("disk_full_for_test");
      case Outcome::kThrowsOutOfMemory:
        throw std::bad_alloc();
      case Outcome::kThrows:
        throw std::runtime_error("writer_broke_for_test");
    }
    return {};
  }
  // Waits until write `n` (1, 2, ...) has begun and returns its encoding. A write that
  // never comes fails the test and lets every write through, so the test ends.
  std::string AwaitWrite(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(60), [&] { return encodings_.size() >= n; })) {
      released_ = std::numeric_limits<size_t>::max();
      cv_.notify_all();
      ADD_FAILURE() << "write " << n << " never began";
      return {};
    }
    return encodings_[n - 1];
  }
  // Lets writes up to `n` go (those not let go before end as written), write n with `outcome`.
  void Release(size_t n, Outcome outcome) {
    std::lock_guard lock(mu_);
    if (outcomes_.size() < n) outcomes_.resize(n, Outcome::kWritten);
    outcomes_[n - 1] = outcome;
    released_ = std::max(released_, n);
    cv_.notify_all();
  }
  // Every write goes through from now on: a test that failed to set its scene ends.
  void ReleaseAll() {
    std::lock_guard lock(mu_);
    released_ = std::numeric_limits<size_t>::max();
    cv_.notify_all();
  }
  size_t Writes() {
    std::lock_guard lock(mu_);
    return encodings_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> encodings_;
  std::vector<Outcome> outcomes_;
  size_t released_ = 0;
};

// A durable start waits for its write unseen: no read finds it, a replay of it waits, and
// when that write fails the start is gone before any later write; the replay then starts
// it afresh and returns once that write is through.
TEST_F(StateFileCommitTest, APreparedStartIsHiddenUntilItsWriteEndsAndGoneWhenItFails) {
  GateWriter gate;
  svc_.SetMemorySnapshotWriter(&gate);
  PreparedWorkflowStartRecord record = testing::PreparedVideoRecord();
  const std::string key = PreparedStartKey(record.start_request_id);
  const std::string instance_id = IdempotentInstanceID("ent-1", "user-1", key);

  base::Result<PreparedWorkflowStartCommit> first = base::Fail("not run");
  std::thread starter([&] {
    first = svc_.StartPreparedWorkflowDurable(kCommitStarter, record.workflow_definition, record, Path());
  });
  const std::string carried = gate.AwaitWrite(1);
  EXPECT_NE(carried.find(instance_id), std::string::npos);
  EXPECT_FALSE(svc_.GetInstanceByIdempotencyKey(kCommitStarter, key));
  EXPECT_FALSE(svc_.GetInstance(kCommitStarter, instance_id));
  EXPECT_TRUE(svc_.ListInstances(kCommitStarter, 10)->empty());
  EXPECT_TRUE(svc_.RecoverableInstances(10).instances.empty());
  EXPECT_FALSE(svc_.Events(kCommitStarter, instance_id, 0, 10));

  base::Result<PreparedWorkflowStartCommit> replay = base::Fail("not run");
  std::thread replayer([&] {
    replay = svc_.StartPreparedWorkflowDurable(kCommitStarter, record.workflow_definition, record, Path());
  });
  gate.Release(1, GateWriter::Outcome::kFails);
  starter.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "disk_full_for_test");

  // The replay found the start gone and made it again: the next write carries it.
  EXPECT_NE(gate.AwaitWrite(2).find(instance_id), std::string::npos);
  gate.Release(2, GateWriter::Outcome::kWritten);
  replayer.join();
  ASSERT_TRUE(replay) << replay.error().text();
  EXPECT_EQ(replay->instance.instance_id, instance_id);
  EXPECT_EQ(gate.Writes(), 2u);
  EXPECT_TRUE(svc_.GetInstanceByIdempotencyKey(kCommitStarter, key));
  EXPECT_EQ(svc_.Events(kCommitStarter, instance_id, 0, 10)->size(), 2u);
}

// A save arriving while a write is on its way is carried by the next one, never by the one
// whose snapshot it missed; a failure of that next write reaches it.
TEST_F(StateFileCommitTest, ASaveIsAnsweredByAWriteThatBeganAfterIt) {
  AddInstances(svc_, 2);
  GateWriter gate;
  svc_.SetMemorySnapshotWriter(&gate);
  base::Status first = base::Fail("not run"), second = base::Fail("not run");
  std::thread a([&] { first = svc_.SaveMemory(Path()); });
  EXPECT_EQ(gate.AwaitWrite(1).find(R"("n":"5")"), std::string::npos);
  ASSERT_TRUE(svc_.UpdateInstanceInput(kCommitOwner, CommitInstance(1), Counter(5)));
  std::thread b([&] { second = svc_.SaveMemory(Path()); });
  gate.Release(1, GateWriter::Outcome::kWritten);
  a.join();
  EXPECT_TRUE(first);
  EXPECT_NE(gate.AwaitWrite(2).find(R"("n":"5")"), std::string::npos);
  gate.Release(2, GateWriter::Outcome::kFails);
  b.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "disk_full_for_test");
}

// A write that fails, or whose writer throws (running out of memory, or anything else),
// answers every caller it carried with its error: led by a save, it takes back the durable
// start among them; led by a durable answer, it puts the answer back. Each time the next
// one holds the file, the last save writes every change the failed writes carried, and the
// store can be destroyed.
TEST_F(StateFileCommitTest, AFailedOrThrowingWriteAnswersItsCallersAndTheNextWriteGoesOn) {
  using Outcome = GateWriter::Outcome;
  const struct {
    const char* name;
    Outcome outcome;
    std::string error;
  } cases[] = {
      {"the writer runs out of memory", Outcome::kThrowsOutOfMemory, std::strerror(ENOMEM)},
      {"the writer throws", Outcome::kThrows, "workflow_runtime_snapshot_write_failed:writer_broke_for_test"},
      {"the write fails", Outcome::kFails, "disk_full_for_test"},
  };
  HangWatchdog watchdog("the failed and throwing writes", std::chrono::minutes(4));
  PreparedWorkflowStartRecord record = testing::PreparedVideoRecord();
  const std::string started_id =
      IdempotentInstanceID("ent-1", "user-1", PreparedStartKey(record.start_request_id));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateWriter gate;
    auto svc = std::make_unique<Service>(clock_, video_);
    AddInstances(*svc, 3);
    auto question = svc->CreateInteraction(kCommitOwner, {.instance_id = CommitInstance(0), .node_id = "s1"});
    ASSERT_TRUE(question);
    svc->SetMemorySnapshotWriter(&gate);

    // Write 1 holds the file while the callers of write 2, and a durable answer, come.
    std::thread first([&] { EXPECT_TRUE(svc->SaveMemory(Path())); });
    gate.AwaitWrite(1);
    std::vector<base::Status> saved(3, base::Fail("not run"));
    base::Result<PreparedWorkflowStartCommit> started = base::Fail("not run");
    base::Result<Interaction> answered = base::Fail("not run");
    std::vector<std::thread> callers;
    auto save = [&](int t) {
      callers.emplace_back([&, t] {
        if (svc->UpdateInstanceInput(kCommitOwner, CommitInstance(t), Counter(t + 1))) {
          saved[t] = svc->SaveMemory(Path());
        }
      });
    };
    save(0);
    save(1);
    callers.emplace_back([&] {
      started = svc->StartPreparedWorkflowDurable(kCommitStarter, record.workflow_definition, record, Path());
    });
    bool scene = AwaitQueue(
        *svc, Path(), [](const StateFileQueue& q) { return q.saves == 3; }, "write 2's callers");
    callers.emplace_back([&] {
      answered = svc->CompleteInteractionDurable(kCommitOwner, question->interaction_id, 1,
                                                 json::Object{{"ok", true}}, "u1", Path());
    });
    scene = scene && AwaitQueue(
                         *svc, Path(), [](const StateFileQueue& q) { return q.durable == 1; }, "the answer");
    if (!scene) gate.ReleaseAll();

    gate.Release(1, Outcome::kWritten);
    first.join();
    const std::string carried = gate.AwaitWrite(2);
    EXPECT_NE(carried.find(R"("n":"2")"), std::string::npos);
    EXPECT_NE(carried.find(started_id), std::string::npos);
    // A save coming now waits behind the answer, whose write carries it.
    save(2);
    if (!AwaitQueue(
            *svc, Path(), [](const StateFileQueue& q) { return q.saves == 3; }, "the answer's save")) {
      gate.ReleaseAll();
    }
    gate.Release(2, c.outcome);
    const std::string answer = gate.AwaitWrite(3);
    EXPECT_EQ(answer.find(started_id), std::string::npos);
    EXPECT_NE(answer.find(R"("status":"completed")"), std::string::npos);
    EXPECT_NE(answer.find(R"("n":"3")"), std::string::npos);
    gate.Release(3, c.outcome);
    for (auto& th : callers) th.join();
    for (const base::Status& st : saved) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), c.error);
    ASSERT_FALSE(answered);
    EXPECT_EQ(answered.error().text(), c.error);
    EXPECT_FALSE(svc->GetInstanceByIdempotencyKey(kCommitStarter, PreparedStartKey(record.start_request_id)));
    auto asked = svc->Interactions(kCommitOwner, CommitInstance(0));
    ASSERT_TRUE(asked);
    ASSERT_EQ(asked->size(), 1u);
    EXPECT_EQ(asked->front().status, "pending");

    // The failed writes' changes stayed in memory, the answer's excepted: the next save
    // writes them.
    gate.Release(4, Outcome::kWritten);
    EXPECT_TRUE(svc->SaveMemory(Path()));
    const std::string next = gate.AwaitWrite(4);
    for (std::string_view n : {R"("n":"1")", R"("n":"2")", R"("n":"3")"}) {
      EXPECT_NE(next.find(n), std::string::npos) << n;
    }
    EXPECT_EQ(next.find(R"("status":"completed")"), std::string::npos);
    svc.reset();
  }
}

// Durable operations that end before they write (answers to no interaction) keep coming
// while a save waits: it waits only for those that were waiting when it came, and goes
// before those that came after it.
TEST_F(StateFileCommitTest, ASaveWaitsOnlyForTheDurableOperationsWaitingWhenItCame) {
  const struct { int before, after; } cases[] = {{0, 4}, {3, 4}};
  HangWatchdog watchdog("the saves among durable operations", std::chrono::minutes(4));
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.before << " before, " << c.after << " after");
    GateWriter gate;
    Service svc(clock_, video_);
    AddInstances(svc, 1);
    svc.SetMemorySnapshotWriter(&gate);
    std::thread first([&] { EXPECT_TRUE(svc.SaveMemory(Path())); });
    gate.AwaitWrite(1);

    std::atomic<int> not_found{0};
    std::vector<std::thread> durable;
    auto come = [&](int n) {
      for (int i = 0; i < n; ++i) {
        durable.emplace_back([&] {
          auto r = svc.CompleteInteractionDurable(kCommitOwner, "wfiq_none", 1, {}, "u1", Path());
          if (!r && r.error().text() == "workflow_not_found") ++not_found;
        });
      }
    };
    come(c.before);
    bool scene = AwaitQueue(
        svc, Path(), [&](const StateFileQueue& q) { return q.durable == c.before; }, "before");
    base::Status saved = base::Fail("not run");
    std::thread save([&] { saved = svc.SaveMemory(Path()); });
    scene = scene && AwaitQueue(
                         svc, Path(), [](const StateFileQueue& q) { return q.saves == 1; }, "the save");
    come(c.after);
    scene = scene && AwaitQueue(
                         svc, Path(),
                         [&](const StateFileQueue& q) { return q.durable == c.before + c.after; }, "after");
    if (!scene) gate.ReleaseAll();

    gate.Release(1, GateWriter::Outcome::kWritten);
    first.join();
    gate.AwaitWrite(2);
    // The save writes while every operation that came after it still waits.
    EXPECT_EQ(svc.StateFileQueueOf(Path()).durable, c.after);
    gate.Release(2, GateWriter::Outcome::kWritten);
    save.join();
    EXPECT_TRUE(saved);
    for (auto& th : durable) th.join();
    EXPECT_EQ(not_found.load(), c.before + c.after);
    EXPECT_EQ(gate.Writes(), 2u);
  }
}

// Start A waits on write 1 while start B joins write 2; write 1 fails and A is taken back,
// and start C comes while B waits: each has a number of its own. After a restart numbers go
// on above every number given, a taken-back start's too.
TEST_F(StateFileCommitTest, InstanceRecordIdsNeverRepeat) {
  HangWatchdog watchdog("the starts", std::chrono::minutes(4));
  GateWriter gate;
  svc_.SetMemorySnapshotWriter(&gate);
  auto record = [](const std::string& request) {
    PreparedWorkflowStartRecord r = testing::PreparedVideoRecord();
    r.start_request_id = request;
    return r;
  };
  auto instance_of = [](const std::string& request) {
    return IdempotentInstanceID("ent-1", "user-1", PreparedStartKey(request));
  };
  const PreparedWorkflowStartRecord a = record("start-a"), b = record("start-b"), c = record("start-c"),
                                    d = record("start-d"), e = record("start-e");

  base::Result<PreparedWorkflowStartCommit> started_a = base::Fail("not run"),
                                            started_b = base::Fail("not run");
  std::thread ta([&] {
    started_a = svc_.StartPreparedWorkflowDurable(kCommitStarter, a.workflow_definition, a, Path());
  });
  const int64_t id_a = RecordIdIn(gate.AwaitWrite(1), instance_of("start-a"));
  std::thread tb([&] {
    started_b = svc_.StartPreparedWorkflowDurable(kCommitStarter, b.workflow_definition, b, Path());
  });
  if (!AwaitQueue(
          svc_, Path(), [](const StateFileQueue& q) { return q.saves == 1; }, "start B"))
    gate.ReleaseAll();
  gate.Release(1, GateWriter::Outcome::kFails);
  ta.join();
  EXPECT_FALSE(started_a);
  gate.AwaitWrite(2);
  auto started_c = svc_.StartPreparedWorkflow(kCommitStarter, c.workflow_definition, c);
  gate.Release(2, GateWriter::Outcome::kWritten);
  tb.join();
  ASSERT_TRUE(started_b) << started_b.error().text();
  ASSERT_TRUE(started_c) << started_c.error().text();
  const int64_t id_b = started_b->instance.id, id_c = started_c->id;
  EXPECT_GT(id_a, 0);
  EXPECT_NE(id_b, id_a);
  EXPECT_NE(id_c, id_a);
  EXPECT_NE(id_c, id_b);

  // D's number is the highest given, and D is taken back: only the file's counter keeps it.
  gate.Release(3, GateWriter::Outcome::kFails);
  EXPECT_FALSE(svc_.StartPreparedWorkflowDurable(kCommitStarter, d.workflow_definition, d, Path()));
  const int64_t id_d = RecordIdIn(gate.AwaitWrite(3), instance_of("start-d"));
  EXPECT_GT(id_d, std::max({id_a, id_b, id_c}));
  svc_.SetMemorySnapshotWriter(nullptr);
  ASSERT_TRUE(svc_.SaveMemory(Path()));
  auto loaded = Reload();
  auto started_e = loaded->StartPreparedWorkflow(kCommitStarter, e.workflow_definition, e);
  ASSERT_TRUE(started_e) << started_e.error().text();
  EXPECT_GT(started_e->id, id_d);
}

// A child saves from four threads, each its own counter, and is killed at random moments:
// after every kill the file loads whole, and each counter is the last one its thread
// acknowledged or the one after it.
TEST(StateFileCommitCrash, SigkillAmongSharedWritesNeverLosesAnAcknowledgedChange) {
  constexpr int kThreads = 4;
  TempDir dir;
  const fs::path path = dir.path() / "data" / "workflow_v1" / "E1" / "u1.json";
  base::FakeClock clock(testing::T0());
  workflow::testing::ScriptedVideoContracts video;
  {
    Service svc(clock, video);
    for (int t = 0; t < kThreads; ++t) {
      InstanceRecord r = testing::PlainInstance("E1", "u1", CommitInstance(t));
      r.input = Counter(0);
      ASSERT_TRUE(svc.InsertInstance(r));
    }
    ASSERT_TRUE(svc.SaveMemory(path));
  }
  std::mt19937 rng(20261229);
  std::array<int64_t, kThreads> acknowledged{};
  for (int round = 0; round < 80; ++round) {
    SCOPED_TRACE(round);
    using Ack = std::array<int64_t, 2>;  // thread, counter
    auto child = base::testkit::AckingChild<Ack>::Fork([&](const auto& ack) {
      Service svc(clock, video);
      if (!svc.LoadMemory(path)) ::_exit(2);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int64_t n = CounterOf(svc, CommitInstance(t)) + 1;; ++n) {
            if (!svc.UpdateInstanceInput(kCommitOwner, CommitInstance(t), Counter(n))) ::_exit(3);
            if (!svc.SaveMemory(path)) ::_exit(4);
            ack(Ack{t, n});
          }
        });
      }
      for (auto& th : threads) th.join();
    });
    ASSERT_TRUE(child);
    auto take = [&](const Ack& ack) {
      ASSERT_GE(ack[0], 0);
      ASSERT_LT(ack[0], kThreads);
      acknowledged[static_cast<size_t>(ack[0])] = ack[1];
    };
    // Let a few saves land, then kill somewhere among the next ones.
    const int saves = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < saves; ++i) {
      Ack ack;
      ASSERT_TRUE(child->Next(&ack));
      take(ack);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 400));
    ASSERT_TRUE(child->Kill()) << "child ended with " << child->exit_code();
    for (Ack ack; child->Next(&ack);) take(ack);

    Service loaded(clock, video);
    ASSERT_TRUE(loaded.LoadMemory(path));
    for (int t = 0; t < kThreads; ++t) {
      const int64_t n = CounterOf(loaded, CommitInstance(t));
      ASSERT_GE(n, acknowledged[t]) << "thread " << t;
      ASSERT_LE(n, acknowledged[t] + 1) << "thread " << t;
      acknowledged[t] = n;
    }
  }
}

}  // namespace
}  // namespace workflow::runtimev1
