/*
 * Tests the commit that moves an instance waiting on the user to a new application design closure.
 * Build sets up a waiting instance with its runs and interactions, Receipt makes a recovery that
 * this instance accepts, and Commit sends it to the service. The tests then cover the accepted
 * commit and its replays, a table of refusals, failed state file writes, and a commit without a
 * file. Refusals and failures compare Fingerprint before and after, so a partial change to the
 * store would show up.
 */
#include <cctype>
#include <fstream>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "workflow/runtimev1/design_recovery.h"
#include "workflow/runtimev1/recovery_test_fixture.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// An instance waiting on the user at the remote capability node "render":
//   start > render > u2 > s3 > end, and start > side > end.
// u2 ran once before and its interaction was completed; side waits on a pending
// interaction of its own, outside render's downstream set.
class WaitingDesignRecoveryTest : public RecoveryFixture {
 public:
  // Returns void because the ASSERT macros need it; a failed one leaves Build but not the test
  // that called it. Set waiting_actor before calling, since it is copied into the first
  // interaction here.
  void Build() {
    Instance(
        WordGraphDefinition("start:start render:capability u2:user_input s3:skill end:end side:user_input",
                            "start>render render>u2 u2>s3 s3>end start>side side>end"),
        "waiting_user");
    Run("wfi_1", "start", 1, "succeeded");
    // Attempt 1 and invocation disp-1 must agree with the control attached below and with the run
    // wfn_render_1 named in Receipt; the refusal table breaks these links one at a time.
    Run("wfi_1", "render", 1, "waiting", "disp-1");
    Run("wfi_1", "u2", 1, "succeeded");
    Run("wfi_1", "side", 1, "waiting");
    Interaction waiting{.interaction_id = "wfiq_q1",
                        .instance_id = "wfi_1",
                        .node_id = "render",
                        .type = "user_input",
                        .actor_id = waiting_actor};
    ASSERT_TRUE(svc_.CreateInteraction(kUser, waiting));
    // Ties the interaction to the remote pause and to the invocation that caused it. The case
    // "other invocation" changes the run to disp-2 and gets a pause mismatch.
    ASSERT_TRUE(svc_.AttachInteractionControl(kUser, waiting,
                                              {.contract_identity = {"c1", "r1", "published"},
                                               .remote_pause_ref = {"pause-1", 1},
                                               .source_node_id = "render",
                                               .source_attempt = 1,
                                               .source_invocation_id = "disp-1"}));
    ASSERT_TRUE(svc_.CreateInteraction(
        kUser, {.interaction_id = "wfiq_q2", .instance_id = "wfi_1", .node_id = "u2", .type = "user_input"}));
    // Completed rather than left pending, because a pending interaction downstream of render would
    // make the commit refuse.
    ASSERT_TRUE(svc_.CompleteInteraction(kUser, "wfiq_q2", "u1", json::Object{{"ok", true}}));
    ASSERT_TRUE(svc_.CreateInteraction(
        kUser,
        {.interaction_id = "wfiq_q3", .instance_id = "wfi_1", .node_id = "side", .type = "user_input"}));
  }
  // The recovery id is a parameter so that a replay can send the same request under another id.
  DesignRecoveryReceipt Receipt(const std::string& recovery_id = "rec-1") {
    DesignRecoveryReceipt r;
    r.recovery_id = recovery_id;
    r.request.prepared_start_ref = {.prepare_id = "prep-1", .start_request_id = "start-1"};
    r.request.workflow_instance_id = "wfi_1";
    r.request.waiting = WaitingDesignRecoveryTarget{"wfn_render_1", "wfiq_q1", 1};
    // The expected closure is the design the instance must still be on, version 3; the closure set
    // next is the one it moves to, version 4.
    r.request.expected_closure = Closure("design-1", "3");
    r.closure = Closure("design-1", "4");
    return r;
  }
  base::Status Commit(const DesignRecoveryReceipt& r) {
    return svc_.CommitWaitingDesignRecovery(kUser, r, state_);
  }

  // Actor of the interaction on render. The case "waiting step of another actor" sets it to u9 to
  // provoke an actor mismatch.
  std::string waiting_actor{};
};

TEST_F(WaitingDesignRecoveryTest, CommitSupersedesDownstreamAndReplaysAsCommitted) {
  Build();
  // Moves the clock away from the time used in Build, so timestamps equal to this moment must come
  // from the commit.
  clock_.Advance(std::chrono::minutes(3));
  const base::Timestamp at = clock_.Now().UTC();
  ASSERT_FALSE(*svc_.WaitingDesignRecoveryCommitted(kUser, Receipt().request));
  ASSERT_TRUE(Commit(Receipt()));
  EXPECT_EQ(writer_.writes, 1);

  const InstanceRecord inst = *svc_.GetInstance(kUser, "wfi_1");
  EXPECT_EQ(inst.status, "queued");
  EXPECT_EQ(inst.design_recovery_id, "rec-1");
  EXPECT_EQ(*inst.application_design_closure_ref, Closure("design-1", "4"));
  EXPECT_EQ(inst.updated_at, at);

  // The waiting node and u2 ran, so they get invalidated runs; s3 and end never ran.
  std::map<std::string, NodeRun> invalidated;
  // Keyed by node, so the size check below counts nodes that have an invalidated run.
  for (const auto& run : Runs()) {
    if (run.status == "invalidated") invalidated.emplace(run.node_id, run);
  }
  ASSERT_EQ(invalidated.size(), 2u);
  // The first attempts stay in the history as they were, and the invalidation is recorded as
  // attempt 2 of each node.
  EXPECT_EQ(invalidated.at("render").attempt, 2);
  EXPECT_EQ(invalidated.at("u2").attempt, 2);
  EXPECT_EQ(invalidated.at("u2").error->code, "workflow_design_recovery_invalidated");
  EXPECT_EQ(invalidated.at("u2").error->message, "Superseded by explicit waiting design recovery");
  EXPECT_EQ(invalidated.at("u2").finished_at, at);

  // The interaction on u2 is superseded although it was already completed, as its answer belongs
  // to the old design. The one on side stays pending because side is not downstream of render.
  EXPECT_EQ(InteractionStatus(),
            (std::map<std::string, std::string>{
                {"wfiq_q1", "superseded"}, {"wfiq_q2", "superseded"}, {"wfiq_q3", "pending"}}));

  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  const Event& e = events[0];
  EXPECT_EQ(e.sequence, 1);
  EXPECT_EQ(e.type, "instance.waiting_design_recovered");
  EXPECT_EQ(e.status, "queued");
  EXPECT_EQ(e.node_id, "render");
  EXPECT_EQ(*e.payload.FindString("superseded_interaction_id"), "wfiq_q1");
  // The payload lists the whole downstream set with render first, including s3 and end, which got
  // no invalidated run.
  EXPECT_EQ(StringList(e.payload.Find("invalidated_node_ids")),
            (std::vector<std::string>{"render", "u2", "s3", "end"}));
  DesignRecoveryReceipt stored;
  ASSERT_TRUE(json::FromValue(*e.payload.Find("receipt"), stored));
  EXPECT_EQ(stored.request, Receipt().request);
  EXPECT_EQ(stored.recovery_id, "rec-1");

  // Replays: the same request for the same waiting run is already committed, whatever
  // recovery id the cloud gave it; another request for that run conflicts.
  const std::string after = Fingerprint();
  // An unchanged fingerprint and write count show that a replay succeeds without adding an event
  // or saving again.
  EXPECT_TRUE(Commit(Receipt()));
  EXPECT_TRUE(Commit(Receipt("rec-2")));
  EXPECT_EQ(Fingerprint(), after);
  EXPECT_EQ(writer_.writes, 1);
  EXPECT_TRUE(*svc_.WaitingDesignRecoveryCommitted(kUser, Receipt().request));
  DesignRecoveryReceipt other = Receipt();
  // Still the same waiting run but with version 9 expected instead of 3, so the request differs
  // from the committed one and conflicts.
  other.request.expected_closure.revision_or_version = "9";
  EXPECT_EQ(Code(Commit(other)), "workflow_design_recovery_conflict");
  EXPECT_EQ(Code(svc_.WaitingDesignRecoveryCommitted(kUser, other.request)),
            "workflow_design_recovery_conflict");
  other = Receipt();
  other.request.waiting->node_run_id = "wfn_other";
  // A request for a run that was never recovered is simply not committed, even though its expected
  // closure matches; it is not a conflict.
  EXPECT_FALSE(*svc_.WaitingDesignRecoveryCommitted(kUser, other.request));
  EXPECT_EQ(Code(svc_.WaitingDesignRecoveryCommitted({"ent", "u2"}, other.request)), "workflow_not_found");
}

// One refused commit. The first hook runs before Build, the second changes the built store, and
// edit alters the receipt; code is the expected error.
struct RefusalCase {
  const char* name;
  std::function<void(WaitingDesignRecoveryTest&)> before_build, after_build;
  std::function<void(DesignRecoveryReceipt&)> edit;
  std::string code;
};

// GoogleTest finds this by argument lookup and prints the case name in failure messages instead of
// the bytes of the struct.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class WaitingDesignRecoveryRefusal : public WaitingDesignRecoveryTest,
                                     public ::testing::WithParamInterface<RefusalCase> {};

const auto kNothing = [](WaitingDesignRecoveryTest&) {};
const auto kNoEdit = [](DesignRecoveryReceipt&) {};

// Each row departs from the accepted setup in one respect. Malformed requests and stale ones get
// different codes: interaction revision 0 is invalid in itself, while revision 2 is well formed
// but does not match the stored interaction. Active work counts on any branch, so a ready run on
// side refuses the commit although side is not downstream of render.
const RefusalCase kRefusals[] = {
    {"not waiting", kNothing,
     [](auto& t) {
       // A failed ASSERT returns from this lambda only, so the test body goes on but is marked as
       // failed.
       ASSERT_TRUE(t.svc_.UpdateInstance(kUser, "wfi_1", "running", std::nullopt, std::nullopt));
     },
     kNoEdit, "workflow_instance_not_waiting"},
    {"no waiting target", kNothing, kNothing, [](auto& r) { r.request.waiting.reset(); },
     "workflow_waiting_design_recovery_request_invalid"},
    {"failed node run id", kNothing, kNothing, [](auto& r) { r.request.failed_node_run_id = "wfn_x"; },
     "workflow_waiting_design_recovery_request_invalid"},
    {"revision 0", kNothing, kNothing, [](auto& r) { r.request.waiting->interaction_revision = 0; },
     "workflow_waiting_design_recovery_request_invalid"},
    {"no recovery id", kNothing, kNothing, [](auto& r) { r.recovery_id.clear(); },
     "workflow_waiting_design_recovery_request_invalid"},
    {"closure of another application", kNothing, kNothing,
     [](auto& r) { r.closure.application_id = "app.x"; }, "workflow_design_recovery_scope_mismatch"},
    {"closure not published", kNothing, kNothing, [](auto& r) { r.closure.lifecycle_state = "draft"; },
     "workflow_design_recovery_scope_mismatch"},
    {"design recovery id", kNothing, kNothing,
     [](auto& r) { r.request.prepared_start_ref.design_recovery_id = "rec-0"; },
     "workflow_design_recovery_scope_mismatch"},
    {"expected closure", kNothing, kNothing, [](auto& r) { r.request.expected_closure.object_id = "x"; },
     "workflow_design_recovery_scope_mismatch"},
    {"revision moved on", kNothing, kNothing, [](auto& r) { r.request.waiting->interaction_revision = 2; },
     "workflow_design_recovery_stale_interaction"},
    {"unknown interaction", kNothing, kNothing,
     [](auto& r) { r.request.waiting->interaction_id = "wfiq_zz"; },
     "workflow_design_recovery_stale_interaction"},
    {"interaction answered", kNothing,
     [](auto& t) { ASSERT_TRUE(t.svc_.CompleteInteraction(kUser, "wfiq_q1", "u1", json::Object{})); },
     kNoEdit, "workflow_design_recovery_stale_interaction"},
    {"another run", kNothing, kNothing, [](auto& r) { r.request.waiting->node_run_id = "wfn_render_0"; },
     "workflow_design_recovery_stale_attempt"},
    {"run no longer waiting", kNothing, [](auto& t) { t.Run("wfi_1", "render", 1, "failed", "disp-1"); },
     kNoEdit, "workflow_design_recovery_stale_attempt"},
    {"other invocation", kNothing, [](auto& t) { t.Run("wfi_1", "render", 1, "waiting", "disp-2"); }, kNoEdit,
     "workflow_design_recovery_pause_mismatch"},
    {"node ready elsewhere", kNothing, [](auto& t) { t.Run("wfi_1", "side", 2, "ready"); }, kNoEdit,
     "workflow_design_recovery_execution_active"},
    {"node running elsewhere", kNothing, [](auto& t) { t.Run("wfi_1", "start", 2, "running"); }, kNoEdit,
     "workflow_design_recovery_execution_active"},
    {"downstream interaction pending", kNothing,
     [](auto& t) {
       // Placed on u2, inside the downstream set. The pending interaction that Build leaves on
       // side does not block the commit.
       ASSERT_TRUE(t.svc_.CreateInteraction(
           kUser,
           {.interaction_id = "wfiq_q4", .instance_id = "wfi_1", .node_id = "u2", .type = "user_input"}));
     },
     kNoEdit, "workflow_design_recovery_other_interaction_pending"},
    {"waiting step of another actor", [](auto& t) { t.waiting_actor = "u9"; }, kNothing, kNoEdit,
     "workflow_design_recovery_actor_mismatch"},
};

TEST_P(WaitingDesignRecoveryRefusal, LeavesTheStoreAsItWas) {
  const RefusalCase& c = GetParam();
  c.before_build(*this);
  Build();
  c.after_build(*this);
  // Taken after both hooks, so the changes made by the case itself are part of the state that must
  // be kept.
  const std::string before = Fingerprint();
  DesignRecoveryReceipt r = Receipt();
  c.edit(r);
  EXPECT_EQ(Code(Commit(r)), c.code);
  EXPECT_EQ(Fingerprint(), before);
  // A refused commit must not reach the state file writer at all.
  EXPECT_EQ(writer_.writes, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, WaitingDesignRecoveryRefusal, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "revision 0" becomes "revision_0". The cast is needed because
                             // isalnum is undefined for negative char values. Case names must stay
                             // distinct after the replacement.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A commit whose state file cannot be written has to leave memory as it was, or the running
// service and the file would disagree after a restart.
TEST_F(WaitingDesignRecoveryTest, FailedWriteUndoesEveryChange) {
  Build();
  const std::string before = Fingerprint();
  writer_.fail = true;
  EXPECT_EQ(Code(Commit(Receipt())), "injected_state_file_write_failure");
  EXPECT_EQ(Fingerprint(), before);
  EXPECT_EQ(svc_.GetInstance(kUser, "wfi_1")->status, "waiting_user");
  EXPECT_EQ(InteractionStatus().at("wfiq_q1"), "pending");
  // The failed attempt must not count as a replay, otherwise the retry below would succeed without
  // doing anything.
  EXPECT_FALSE(*svc_.WaitingDesignRecoveryCommitted(kUser, Receipt().request));

  // The real writer under a directory that cannot be made.
  application::testing::TempDir dir;
  { std::ofstream(dir.path() / "blocker") << "x"; }
  svc_.SetMemorySnapshotWriter(nullptr);
  // The path runs through blocker, which is a regular file, so the directory d cannot be created
  // beneath it.
  EXPECT_FALSE(svc_.CommitWaitingDesignRecovery(kUser, Receipt(), dir.path() / "blocker" / "d" / "u1.json"));
  EXPECT_EQ(Fingerprint(), before);

  // Retried once the file can be written, the commit goes through and reads back.
  const fs::path state = dir.path() / "data" / "u1.json";
  ASSERT_TRUE(svc_.CommitWaitingDesignRecovery(kUser, Receipt(), state));
  // A second service knows only what the file holds, so these checks prove that the committed
  // recovery and the new status were both saved.
  Service reloaded(clock_, video_);
  ASSERT_TRUE(reloaded.LoadMemory(state));
  EXPECT_TRUE(*reloaded.WaitingDesignRecoveryCommitted(kUser, Receipt().request));
  EXPECT_EQ(reloaded.GetInstance(kUser, "wfi_1")->status, "queued");
}

TEST_F(WaitingDesignRecoveryTest, EmptyPathCommitsInMemoryOnly) {
  Build();
  ASSERT_TRUE(svc_.CommitWaitingDesignRecovery(kUser, Receipt(), ""));
  // The counting writer is still installed here, so zero writes means that the empty path skipped
  // saving.
  EXPECT_EQ(writer_.writes, 0);
  EXPECT_EQ(svc_.GetInstance(kUser, "wfi_1")->status, "queued");
}

}  // namespace
}  // namespace workflow::runtimev1
