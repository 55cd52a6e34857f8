// Saves that meet share one write of the state file: every caller returns only once a
// write that carries its change is on disk, with that write's status.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <random>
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

// Holds each write until the test lets it go, with the status the test chooses, and keeps
// the encodings it was given.
class GateWriter final : public MemorySnapshotWriter {
 public:
  base::Status Write(const fs::path&, std::string_view encoded) override {
    std::unique_lock lock(mu_);
    encodings_.emplace_back(encoded);
    cv_.notify_all();
    const size_t index = encodings_.size() - 1;
    cv_.wait(lock, [&] { return released_ > index; });
    return index < fail_.size() && fail_[index] ? base::Fail("disk_full_for_test") : base::Status();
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
  void Release(size_t n, bool fail) {
    std::lock_guard lock(mu_);
    if (fail_.size() < n) fail_.resize(n);
    fail_[n - 1] = fail;
    released_ = std::max(released_, n);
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
  std::vector<bool> fail_ = std::vector<bool>(16);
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
  gate.Release(1, /*fail=*/true);
  starter.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "disk_full_for_test");

  // The replay found the start gone and made it again: the next write carries it.
  EXPECT_NE(gate.AwaitWrite(2).find(instance_id), std::string::npos);
  gate.Release(2, /*fail=*/false);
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
  gate.Release(1, /*fail=*/false);
  a.join();
  EXPECT_TRUE(first);
  EXPECT_NE(gate.AwaitWrite(2).find(R"("n":"5")"), std::string::npos);
  gate.Release(2, /*fail=*/true);
  b.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text(), "disk_full_for_test");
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
