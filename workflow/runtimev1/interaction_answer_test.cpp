// The durable interaction answer: completed and written to the state file together, or,
// when the write fails, the interaction exactly as it was, no event and the write error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/reader.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;

const Identity kAnswerOwner{"ent", "u1"};

// Fails every write while `fail` is set and counts the writes it let through.
class SwitchableAnswerWriter final : public MemorySnapshotWriter {
 public:
  // The path is ignored. A failing write returns before the counter and `last` change, so both
  // describe successful writes only.
  base::Status Write(const fs::path&, std::string_view encoded) override {
    if (fail) return base::Fail("disk_full_for_test");
    ++written;
    last = std::string(encoded);
    return {};
  }
  bool fail = false;
  int written = 0;
  std::string last;
};

class DurableAnswer : public ::testing::Test {
 protected:
  // A constructor can't use the ASSERT macros, so the checks are EXPECT and `made` is tested again
  // before it is read.
  DurableAnswer() : svc_(clock_) {
    svc_.SetMemorySnapshotWriter(&writer_);
    EXPECT_TRUE(svc_.InsertInstance(testing::PlainInstance("ent", "u1", "wfi_a")));
    auto made = svc_.CreateInteraction(kAnswerOwner, {.instance_id = "wfi_a", .node_id = "s1"});
    EXPECT_TRUE(made);
    if (made) interaction_ = *made;
  }
  base::json::Object Answer() { return base::json::Object{{"ok", true}}; }

  // Members are built in this order and destroyed in reverse, so the clock and the writer exist
  // before the service and outlive it.
  base::FakeClock clock_{testing::T0()};
  SwitchableAnswerWriter writer_;
  Service svc_;
  Interaction interaction_;
  const fs::path path_ = "/state/u1.json";  // never touched: the writer stands in
};

TEST_F(DurableAnswer, AFailedWriteLeavesTheInteractionPendingAndUnchanged) {
  // Set after the fixture has created its records, so the only write that can fail is the one for
  // the answer.
  writer_.fail = true;
  auto done =
      svc_.CompleteInteractionDurable(kAnswerOwner, interaction_.interaction_id, 1, Answer(), "u1", path_);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text(), "disk_full_for_test");
  auto listed = svc_.Interactions(kAnswerOwner, "wfi_a");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  const Interaction& kept = listed->front();
  EXPECT_EQ(kept.status, "pending");
  // The revision must stay at 1 as well: the retry below sends 1 again and would otherwise get a
  // revision conflict.
  EXPECT_EQ(kept.core_interaction_revision, 1);
  EXPECT_TRUE(kept.actor_id.empty());
  EXPECT_TRUE(kept.response.empty());
  EXPECT_FALSE(kept.completed_at.has_value());
  // An event left behind by the failed answer would report a completion that never happened.
  EXPECT_TRUE(svc_.Events(kAnswerOwner, "wfi_a", 0, 500)->empty());
  EXPECT_EQ(svc_.GetInstance(kAnswerOwner, "wfi_a")->status, "queued");

  // The same answer goes through once the disk takes it, and the file holds it.
  writer_.fail = false;
  done = svc_.CompleteInteractionDurable(kAnswerOwner, interaction_.interaction_id, 1, Answer(), "u1", path_);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
  // One write for the successful answer; the failed attempt is not counted.
  EXPECT_EQ(writer_.written, 1);
  // The text handed to the writer already holds the answer, so the snapshot is encoded with the
  // completed interaction and not with the pending one.
  EXPECT_NE(writer_.last.find(R"("actor_id":"u1")"), std::string::npos);
  EXPECT_EQ(svc_.Interactions(kAnswerOwner, "wfi_a")->front().status, "completed");
}

TEST_F(DurableAnswer, RefusedAnswersWriteNothing) {
  struct Case {
    std::string name;
    std::string interaction_id;
    int64_t revision;
    std::string want;
  };
  // The interaction is at revision 1, so 0 and 2 test both sides of it. Zero is not a wildcard for
  // "any revision".
  const std::vector<Case> cases = {
      {"revision zero", interaction_.interaction_id, 0, "workflow_revision_conflict"},
      {"stale revision", interaction_.interaction_id, 2, "workflow_revision_conflict"},
      {"unknown interaction", "wfiq_missing", 1, "workflow_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done =
        svc_.CompleteInteractionDurable(kAnswerOwner, c.interaction_id, c.revision, Answer(), "u1", path_);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.want);
  }
  // The id and the revision are right and only the user differs, yet the answer is "not found",
  // just as for an unknown id.
  auto other =
      svc_.CompleteInteractionDurable({"ent", "u2"}, interaction_.interaction_id, 1, Answer(), "u2", path_);
  EXPECT_EQ(other.error().text(), "workflow_not_found");
  // Also shows that inserting the instance and creating the interaction in the fixture wrote
  // nothing.
  EXPECT_EQ(writer_.written, 0);
  ASSERT_TRUE(
      svc_.CompleteInteractionDurable(kAnswerOwner, interaction_.interaction_id, 1, Answer(), "u1", path_));
  // Repeats the accepted call unchanged. The status is what refuses it: the error is "not
  // pending", not a revision conflict.
  auto twice =
      svc_.CompleteInteractionDurable(kAnswerOwner, interaction_.interaction_id, 1, Answer(), "u1", path_);
  EXPECT_EQ(twice.error().text(), "workflow_interaction_not_pending");
  // Still the single write of the accepted answer.
  EXPECT_EQ(writer_.written, 1);
}

// An empty path turns the write off without turning it into an error: the answer succeeds and the
// writer is not called.
TEST_F(DurableAnswer, AnEmptyPathCompletesInMemoryOnly) {
  auto done =
      svc_.CompleteInteractionDurable(kAnswerOwner, interaction_.interaction_id, 1, Answer(), "u1", {});
  ASSERT_TRUE(done);
  EXPECT_EQ(writer_.written, 0);
}

}  // namespace
}  // namespace workflow::runtimev1
