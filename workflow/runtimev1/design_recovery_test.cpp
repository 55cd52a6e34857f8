/*
 * Runs Service's commit for a failed instance against a small seeded workflow, along with the JSON
 * form and equality of its records and the downstream node search. The fixture seeds one failed
 * instance and builds a receipt that fits it exactly, so a test changes one part of the receipt,
 * the anchor or the affected list and checks the code that comes back. A successful commit is
 * judged by the instance, its runs and its last event, a refused or failed one by the store being
 * unchanged. The commit ends the failed state, so a test that commits twice on one instance must
 * first set it back to failed.
 */
#include "workflow/runtimev1/design_recovery.h"

#include <fstream>
#include <functional>
#include <iterator>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "workflow/runtimev1/recovery_test_fixture.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A failed instance over start > s1 > render > s3 > end: s1 succeeded, render failed at attempt 3.
class DesignRecoveryTest : public RecoveryFixture {
 protected:
  // Leaves s3 without a run and render without an attempt 2, so the tests can tell a node that
  // never ran from one that did, and the highest attempt from the number of runs. The seven events
  // give the recovery's own event sequence 8.
  void SetUp() override {
    Instance(WordGraphDefinition("start:start s1:skill render:capability s3:skill end:end",
                                 "start>s1 s1>render render>s3 s3>end"),
             "failed");
    Run("wfi_1", "start", 1, "succeeded");
    Run("wfi_1", "s1", 1, "succeeded", "d1");
    Run("wfi_1", "render", 1, "failed");
    Run("wfi_1", "render", 3, "failed");
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(svc_.AppendEvent(kUser, {.instance_id = "wfi_1", .type = "e"}));
  }
  // Fits the seeded instance in each field the commit compares. No waiting target is set, since
  // this commit refuses one, and design_recovery_id stays empty because the instance has not been
  // recovered before.
  DesignRecoveryReceipt Receipt() {
    DesignRecoveryReceipt r;
    r.recovery_id = "rec-1";
    r.request.prepared_start_ref = {.prepare_id = "prep-1", .start_request_id = "start-1"};
    r.request.workflow_instance_id = "wfi_1";
    // Must be the latest run of its node; wfn_render_1 also failed but is refused as stale.
    r.request.failed_node_run_id = "wfn_render_3";
    r.request.expected_closure = Closure("design-1", "3");
    r.closure = Closure("design-1", "4");
    return r;
  }
  // The default list names render twice, so callers that rely on it also pass a duplicate.
  base::Status Commit(const DesignRecoveryReceipt& r,
                      std::vector<std::string> affected = {"render", "s3", "end", "render"},
                      const std::string& anchor = "render") {
    return svc_.CommitDesignRecovery(kUser, "wfi_1", anchor, affected, r, state_);
  }
};

TEST_F(DesignRecoveryTest, CommitInvalidatesAffectedRunsAndQueuesTheInstance) {
  // Moves time on after seeding, so a timestamp left over from SetUp cannot pass for the commit's
  // own.
  clock_.Advance(std::chrono::minutes(5));
  const base::Timestamp at = clock_.Now().UTC();
  // The anchor s3 is not the node that failed, and s1 lies upstream of it: the affected list is
  // taken as given, not worked out from the graph.
  ASSERT_TRUE(Commit(Receipt(), {"s1", "render", "s3", "render"}, "s3"));
  EXPECT_EQ(writer_.writes, 1);

  const InstanceRecord inst = *svc_.GetInstance(kUser, "wfi_1");
  EXPECT_EQ(inst.status, "queued");
  EXPECT_EQ(*inst.application_design_closure_ref, Closure("design-1", "4"));
  EXPECT_EQ(inst.design_recovery_id, "rec-1");
  EXPECT_FALSE(inst.error);
  EXPECT_FALSE(inst.finished_at);
  EXPECT_EQ(inst.updated_at, at);

  // One invalidated run per distinct node that ran; s3 never ran. (NodeRuns lists by node
  // and attempt.)
  const auto runs = Runs();
  // Four seeded runs, which are kept, plus one each for s1 and render. The repeated render adds
  // nothing more.
  ASSERT_EQ(runs.size(), 6u);
  std::map<std::string, NodeRun> invalidated;
  for (const auto& run : runs) {
    // emplace keeps the first run per node, so a second invalidated run of render would be missed
    // here; the total of 6 above catches it.
    if (run.status == "invalidated") invalidated.emplace(run.node_id, run);
  }
  ASSERT_EQ(invalidated.size(), 2u);
  for (const auto& [node, run] : invalidated) {
    EXPECT_EQ(run.finished_at, at);
    EXPECT_EQ(run.error->code, "workflow_retry_invalidated");
    EXPECT_EQ(run.error->message, "Superseded by retry from s3");
    EXPECT_FALSE(run.error->retryable);
    // The invalidated run is a marker that never executed, so it has no input and no start time,
    // only a finish.
    EXPECT_TRUE(run.input.empty());
    EXPECT_FALSE(run.started_at);
    EXPECT_TRUE(run.node_run_id.starts_with("wfn_"));
  }
  EXPECT_EQ(invalidated.at("s1").attempt, 2);
  // One above the highest attempt, 3 + 1. Counting render's two runs would give 3 and collide with
  // the failed one.
  EXPECT_EQ(invalidated.at("render").attempt, 4);
  // The higher attempt is what makes the marker, and not the failed attempt 3, the node's latest
  // run.
  EXPECT_EQ(LatestNodeRuns(runs).at("render").status, "invalidated");

  const auto events = Events();
  ASSERT_EQ(events.size(), 8u);
  const Event& e = events.back();
  EXPECT_EQ(e.sequence, 8);
  EXPECT_EQ(e.type, "instance.design_recovered");
  EXPECT_EQ(e.status, "queued");
  EXPECT_EQ(e.node_id, "s3");
  EXPECT_EQ(e.created_at, at);
  EXPECT_EQ(*e.payload.FindString("recovery_id"), "rec-1");
  // The payload repeats the caller's list with its order, its duplicate and s3, which had no run
  // to invalidate; it is not a list of the runs made.
  EXPECT_EQ(StringList(e.payload.Find("invalidated_node_ids")),
            (std::vector<std::string>{"s1", "render", "s3", "render"}));
  EXPECT_EQ(*e.payload.FindObject("previous_closure")->FindString("revision_or_version"), "3");
  EXPECT_EQ(*e.payload.FindObject("current_closure")->FindString("revision_or_version"), "4");

  // The receipt is committed once: the instance is no longer failed.
  EXPECT_EQ(Code(Commit(Receipt())), "workflow_instance_not_failed");
  // Failed again, it runs under rec-1, which the old request does not quote.
  ASSERT_TRUE(svc_.UpdateInstance(kUser, "wfi_1", "failed", std::nullopt, std::nullopt));
  EXPECT_EQ(Code(Commit(Receipt())), "workflow_design_recovery_scope_mismatch");
}

// Each case spoils one thing in an otherwise valid commit, so the code returned belongs to that
// thing alone.
TEST_F(DesignRecoveryTest, RefusalsLeaveTheStoreAsItWas) {
  using Edit = std::function<void(DesignRecoveryReceipt&)>;
  struct Case {
    const char* name;
    Edit edit;
    std::string anchor;
    std::vector<std::string> affected;
    std::string code;
  };
  const std::vector<std::string> ok = {"render", "s3"};
  // The two stale cases show that both conditions count: wfn_render_1 failed but is not the
  // latest, wfn_s1_1 is the latest of s1 but did not fail. The closure case " Latest " shows that
  // spaces and capitals do not get a floating revision past the check.
  const std::vector<Case> cases = {
      {"waiting target",
       [](auto& r) {
         r.request.waiting = WaitingDesignRecoveryTarget{"x", "q", 1};
       },
       "render", ok, "workflow_design_recovery_request_invalid"},
      {"no recovery id", [](auto& r) { r.recovery_id.clear(); }, "render", ok,
       "workflow_design_recovery_scope_mismatch"},
      {"other instance", [](auto& r) { r.request.workflow_instance_id = "wfi_2"; }, "render", ok,
       "workflow_design_recovery_scope_mismatch"},
      {"prepare id", [](auto& r) { r.request.prepared_start_ref.prepare_id = "prep-2"; }, "render", ok,
       "workflow_design_recovery_scope_mismatch"},
      {"design recovery id", [](auto& r) { r.request.prepared_start_ref.design_recovery_id = "rec-0"; },
       "render", ok, "workflow_design_recovery_scope_mismatch"},
      {"expected closure", [](auto& r) { r.request.expected_closure.object_id = "design-2"; }, "render", ok,
       "workflow_design_recovery_scope_mismatch"},
      {"latest closure", [](auto& r) { r.closure.revision_or_version = " Latest "; }, "render", ok,
       "workflow_design_recovery_scope_mismatch"},
      {"draft closure", [](auto& r) { r.closure.lifecycle_state = "draft"; }, "render", ok,
       "workflow_design_recovery_scope_mismatch"},
      {"other application", [](auto& r) { r.closure.application_id = "app.other"; }, "render", ok,
       "workflow_design_recovery_scope_mismatch"},
      {"earlier failed run", [](auto& r) { r.request.failed_node_run_id = "wfn_render_1"; }, "render", ok,
       "workflow_design_recovery_stale_attempt"},
      {"succeeded run", [](auto& r) { r.request.failed_node_run_id = "wfn_s1_1"; }, "render", ok,
       "workflow_design_recovery_stale_attempt"},
      {"unknown anchor", [](auto&) {}, "zz", ok, "workflow_retry_anchor_invalid"},
      {"no affected", [](auto&) {}, "render", {}, "workflow_retry_anchor_invalid"},
      {"unknown affected", [](auto&) {}, "render", {"render", "zz"}, "workflow_retry_anchor_invalid"},
  };
  // Taken once before the loop, so a change left behind by one case would also fail those after
  // it.
  const std::string before = Fingerprint();
  for (const auto& c : cases) {
    DesignRecoveryReceipt r = Receipt();
    c.edit(r);
    EXPECT_EQ(Code(Commit(r, c.affected, c.anchor)), c.code) << c.name;
    EXPECT_EQ(Fingerprint(), before) << c.name;
  }
  EXPECT_EQ(writer_.writes, 0);
  // A caller differing in either part of the identity gets not found rather than a mismatch, so
  // the answer does not reveal that the instance exists.
  EXPECT_EQ(Code(svc_.CommitDesignRecovery({"ent", "u2"}, "wfi_1", "render", ok, Receipt(), state_)),
            "workflow_not_found");
  EXPECT_EQ(Code(svc_.CommitDesignRecovery({"ent2", "u1"}, "wfi_1", "render", ok, Receipt(), state_)),
            "workflow_not_found");
}

// On equal attempts the run listed first counts as the latest, and a receipt quoting the second is
// stale.
TEST_F(DesignRecoveryTest, FirstOfTwoEqualAttemptsIsTheLatestRun) {
  // SaveNodeRun keeps one run per attempt; two runs with one attempt come from a state
  // file, so the second is spliced into a written one.
  NodeRun twin = Run("wfi_1", "s3", 4, "failed");
  NodeRun other = twin;
  other.node_run_id = "wfn_s3_4b";
  application::testing::TempDir dir;
  const fs::path state = dir.path() / "u1.json";
  // Without the injected writer SaveMemory produces a real file, which is read back and edited
  // below.
  svc_.SetMemorySnapshotWriter(nullptr);
  ASSERT_TRUE(svc_.SaveMemory(state));
  std::string text;
  {
    std::ifstream in(state);
    text.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Relies on the state file holding a run in the same bytes Encode gives; the assert after the
  // search stops the test if that changes.
  const std::string enc = *json::Encode(twin);
  const size_t at = text.find(enc);
  ASSERT_NE(at, std::string::npos);
  // Goes straight after the twin with a comma, which keeps the array valid and fixes which of the
  // two comes first.
  text.insert(at + enc.size(), "," + *json::Encode(other));
  { std::ofstream(state, std::ios::trunc) << text; }
  Service loaded(clock_, video_);
  ASSERT_TRUE(loaded.LoadMemory(state));
  // Four seeded runs, the twin and its copy: loading kept both runs of attempt 4.
  ASSERT_EQ(loaded.NodeRuns(kUser, "wfi_1")->size(), 6u);

  DesignRecoveryReceipt r = Receipt();
  r.request.failed_node_run_id = "wfn_s3_4b";
  EXPECT_EQ(Code(loaded.CommitDesignRecovery(kUser, "wfi_1", "s3", {"s3"}, r, "")),
            "workflow_design_recovery_stale_attempt");
  r.request.failed_node_run_id = "wfn_s3_4";
  ASSERT_TRUE(loaded.CommitDesignRecovery(kUser, "wfi_1", "s3", {"s3"}, r, ""));
  EXPECT_EQ(LatestNodeRuns(*loaded.NodeRuns(kUser, "wfi_1")).at("s3").attempt, 5);
}

// A commit whose state file cannot be written must leave memory as it was, or the two would
// disagree.
TEST_F(DesignRecoveryTest, FailedWriteRestoresMemoryAndEmptyPathWritesNothing) {
  const std::string before = Fingerprint();
  writer_.fail = true;
  EXPECT_EQ(Code(Commit(Receipt())), "injected_state_file_write_failure");
  EXPECT_EQ(Fingerprint(), before);

  // The real writer, with a directory that cannot be made (a file stands in its way).
  Service plain(clock_, video_);
  application::testing::TempDir dir;
  // Only the instance and its runs are copied, not the seven events, so this store starts with no
  // events and its first recovery event has sequence 1.
  ASSERT_TRUE(plain.InsertInstance(*svc_.GetInstance(kUser, "wfi_1")));
  for (const auto& run : Runs()) ASSERT_TRUE(plain.SaveNodeRun(kUser, run));
  { std::ofstream(dir.path() / "blocker") << "x"; }
  EXPECT_FALSE(plain.CommitDesignRecovery(kUser, "wfi_1", "render", {"render"}, Receipt(),
                                          dir.path() / "blocker" / "s.json"));
  EXPECT_EQ(plain.GetInstance(kUser, "wfi_1")->status, "failed");
  EXPECT_EQ(plain.NodeRuns(kUser, "wfi_1")->size(), 4u);
  EXPECT_TRUE(plain.Events(kUser, "wfi_1", 0, 500)->empty());

  // Committed with the real writer, the state file holds the recovery.
  const fs::path state = dir.path() / "data" / "u1.json";
  // The data directory does not exist yet; the commit has to create it.
  ASSERT_TRUE(plain.CommitDesignRecovery(kUser, "wfi_1", "render", {"render"}, Receipt(), state));
  Service reloaded(clock_, video_);
  ASSERT_TRUE(reloaded.LoadMemory(state));
  EXPECT_EQ(reloaded.GetInstance(kUser, "wfi_1")->design_recovery_id, "rec-1");
  EXPECT_EQ(reloaded.Events(kUser, "wfi_1", 0, 500)->size(), 1u);
  EXPECT_EQ(reloaded.Events(kUser, "wfi_1", 0, 500)->front().sequence, 1);

  writer_.fail = false;
  ASSERT_TRUE(svc_.CommitDesignRecovery(kUser, "wfi_1", "render", {"render"}, Receipt(), ""));
  // Still 0 after both commits: the injected failure was not counted, and an empty path skips the
  // writer while the commit still takes effect in memory.
  EXPECT_EQ(writer_.writes, 0);
  EXPECT_EQ(svc_.GetInstance(kUser, "wfi_1")->status, "queued");
}

TEST(DesignRecoveryRecords, JsonFormAndDownstreamSet) {
  DesignRecoveryReceipt r;
  r.recovery_id = "rec-1";
  r.request.prepared_start_ref = {.prepare_id = "p", .start_request_id = "s"};
  r.request.workflow_instance_id = "wfi_1";
  r.request.waiting = WaitingDesignRecoveryTarget{"wfn_1", "wfiq_1", 2};
  // An empty design_recovery_id is left out, whereas an empty failed_node_run_id is written as an
  // empty string.
  EXPECT_EQ(
      *json::Encode(r.request),
      R"({"prepared_start_ref":{"prepare_id":"p","start_request_id":"s"},"workflow_instance_id":"wfi_1",)"
      R"("failed_node_run_id":"","waiting":{"node_run_id":"wfn_1","interaction_id":"wfiq_1",)"
      R"("interaction_revision":2},"expected_closure":{"schema":"","application_id":"","object_id":"",)"
      R"("revision_or_version":"","lifecycle_state":""}})");
  DesignRecoveryReceipt back;
  ASSERT_TRUE(json::DecodeInto(*json::Encode(r), back));
  EXPECT_EQ(back.request, r.request);
  // This field is absent from the JSON when empty, yet equality must still cover it.
  back.request.prepared_start_ref.design_recovery_id = "x";
  EXPECT_FALSE(back.request == r.request);

  // a, b and c form a cycle, so the search must not revisit nodes. From b it reaches c, then a and
  // end; start and d are not reachable from it.
  const Definition def = WordGraphDefinition("start:start a:skill b:skill c:skill d:skill end:end",
                                             "start>a a>b b>c c>a start>d d>end c>end");
  EXPECT_EQ(DownstreamNodes(def, "b"), (std::set<std::string>{"a", "b", "c", "end"}));
  EXPECT_EQ(DownstreamNodes(def, "end"), (std::set<std::string>{"end"}));
}

}  // namespace
}  // namespace workflow::runtimev1
