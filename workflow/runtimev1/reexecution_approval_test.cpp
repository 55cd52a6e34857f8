/*
 * Pauses a small workflow instance in front of its approvals and drives the snapshot, save and
 * reopen operations of svc_ through it. A snapshot is taken from the built instance and handed
 * back to Save and Reopen, together with the control expected to be stored (prior) and its
 * replacement (next). A successful Save with reserve set withdraws the approvals, which is the
 * state Reopen starts from. Refusals are checked by error code, and many of them also by comparing
 * Fingerprint before and after the call. The tests move clock_ to tell new timestamps from old
 * ones and set writer_.fail to make the state write fail.
 */
#include "workflow/runtimev1/reexecution_approval.h"

#include <cctype>
#include <functional>
#include <ostream>

#include <gtest/gtest.h>

#include "workflow/runtimev1/recovery_test_fixture.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using namespace testing;

// The parse result is dereferenced unchecked, so the text must be valid JSON with an object at its
// top level.
json::Object Control(const std::string& text) { return json::Read(text)->AsObject(); }

// An instance paused in front of two approvals downstream of s1:
//   start > render > s1 > ap1 > end, s1 > ap2 > end.
// s1 succeeded with a dispatch; the completed interaction c0 sits on s1 itself.
class ReexecutionApprovalTest : public RecoveryFixture {
 public:
  // Reads c0_actor, so a test that wants another actor must set it before calling this. With
  // second_approval false, ap2 is still in the graph but has no run and no interaction, which lets
  // a test add that checkpoint later.
  void Build(bool second_approval = true) {
    Instance(WordGraphDefinition("start:start render:capability s1:skill ap1:approval ap2:approval end:end",
                                 "start>render render>s1 s1>ap1 s1>ap2 ap1>end ap2>end"),
             "waiting_approval");
    Run("wfi_1", "start", 1, "succeeded");
    Run("wfi_1", "render", 1, "succeeded", "d0");
    Run("wfi_1", "s1", 1, "succeeded", "d1");
    Checkpoint("ap1", "wfiq_a1");
    if (second_approval) Checkpoint("ap2", "wfiq_a2");
    ASSERT_TRUE(svc_.CreateInteraction(
        kUser, {.interaction_id = "wfiq_c0", .instance_id = "wfi_1", .node_id = "s1", .type = "user_input"}));
    ASSERT_TRUE(svc_.CompleteInteraction(kUser, "wfiq_c0", c0_actor, json::Object{{"ok", true}}));
  }
  // Creates both halves of a checkpoint: a waiting run whose output names the interaction, and the
  // pending approval on the same node. The two ids must agree, or the snapshot is refused with a
  // scope conflict. The run has an empty dispatch id.
  void Checkpoint(const std::string& node, const std::string& interaction) {
    Run("wfi_1", node, 1, "waiting", "", json::Object{{"interaction_id", interaction}});
    ASSERT_TRUE(svc_.CreateInteraction(kUser, {.interaction_id = interaction,
                                               .instance_id = "wfi_1",
                                               .node_id = node,
                                               .type = "approval",
                                               .prompt = "approve?"}));
  }
  base::Result<ReexecutionApprovalSnapshot> Snapshot(const std::string& source = "s1") {
    return svc_.ReexecutionApprovalSnapshot(kUser, "wfi_1", source);
  }
  // A prior of nullopt claims that the instance has no control yet, which differs from an empty
  // object. With reserve false the interactions keep their status; with true the pending approvals
  // and the completed interactions in the snapshot become superseded.
  base::Status Save(const ReexecutionApprovalSnapshot& snap, std::optional<json::Object> prior,
                    std::optional<json::Object> next, bool reserve) {
    return svc_.SaveReexecutionApprovalControl(kUser, snap, prior, next, reserve, state_);
  }
  // Expects a snapshot whose interactions an earlier Save has already superseded, and as prior the
  // control which that Save stored.
  base::Status Reopen(const ReexecutionApprovalSnapshot& snap, std::optional<json::Object> prior,
                      std::optional<json::Object> next) {
    return svc_.ReopenRejectedReexecutionApproval(kUser, snap, prior, next, state_);
  }

  // The default passes the actor check of the snapshot; "u9" makes it fail with the actor mismatch
  // code.
  std::string c0_actor = "u1";
};

TEST_F(ReexecutionApprovalTest, SnapshotListsLatestRunsCheckpointsAndCompletedInteractions) {
  Build();
  // A later attempt replaces the earlier one in the list even when it was invalidated, so render
  // appears once, as attempt 2, and attempt 1 is dropped.
  Run("wfi_1", "render", 2, "invalidated");
  auto snap = Snapshot();
  ASSERT_TRUE(snap) << snap.error().text();
  EXPECT_EQ(snap->source_node_run_id, "wfn_s1_1");
  EXPECT_EQ(snap->source_dispatch_id, "d1");
  std::vector<std::string> nodes;
  for (const auto& n : snap->nodes)
    nodes.push_back(n.node_id + "/" + std::to_string(n.attempt) + "/" + n.status);
  // Sorted by node id; "end" never ran.
  EXPECT_EQ(nodes, (std::vector<std::string>{"ap1/1/waiting", "ap2/1/waiting", "render/2/invalidated",
                                             "s1/1/succeeded", "start/1/succeeded"}));
  ASSERT_EQ(snap->interactions.size(), 2u);
  EXPECT_EQ(snap->interactions[0], (ReexecutionApprovalInteraction{"wfiq_a1", 1, "ap1", "wfn_ap1_1"}));
  EXPECT_EQ(snap->interactions[1], (ReexecutionApprovalInteraction{"wfiq_a2", 1, "ap2", "wfn_ap2_1"}));
  ASSERT_EQ(snap->completed_interactions.size(), 1u);
  // The completed interaction sits on the source itself and is still listed. Its run id is empty
  // because that field is filled for waiting checkpoints.
  EXPECT_EQ(snap->completed_interactions[0], (ReexecutionApprovalInteraction{"wfiq_c0", 1, "s1", ""}));

  const std::string text = *json::Encode(*snap);
  EXPECT_NE(
      text.find(
          R"({"node_id":"start","node_run_id":"wfn_start_1","attempt":1,"status":"succeeded","dispatch_id":""})"),
      std::string::npos)
      << text;
  // With nothing but an instance id set, empty strings and the two empty lists are still written,
  // while completed_interactions is left out through kOmitEmpty.
  ReexecutionApprovalSnapshot bare{.instance_id = "i"};
  EXPECT_EQ(*json::Encode(bare),
            R"({"instance_id":"i","source_node_id":"","source_node_run_id":"","source_dispatch_id":"",)"
            R"("nodes":[],"interactions":[]})");
}

// One way to spoil the built instance and the code the snapshot must then give. The name also
// becomes part of the test name and selects when change runs.
struct SnapshotCase {
  const char* name;
  std::function<void(ReexecutionApprovalTest&)> change;
  std::string code;
};

// GoogleTest finds this by argument-dependent lookup and prints the name of the case instead of
// the raw bytes of the struct.
void PrintTo(const SnapshotCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is mixed in here rather than in the base fixture, so that plain TEST_F
// tests can go on using ReexecutionApprovalTest.
class SnapshotRefusal : public ReexecutionApprovalTest, public ::testing::WithParamInterface<SnapshotCase> {};

const SnapshotCase kSnapshotRefusals[] = {
    {"not waiting for approval",
     [](auto& t) {
       ASSERT_TRUE(t.svc_.UpdateInstance(kUser, "wfi_1", "running", std::nullopt, std::nullopt));
     },
     "node_reexecution_run_not_quiescent"},
    {"source without dispatch", [](auto& t) { t.Run("wfi_1", "s1", 1, "succeeded"); },
     "node_reexecution_approval_source_invalid"},
    {"source failed", [](auto& t) { t.Run("wfi_1", "s1", 2, "failed", "d2"); },
     "node_reexecution_approval_source_invalid"},
    {"user input pending upstream",
     [](auto& t) {
       ASSERT_TRUE(t.svc_.CreateInteraction(
           kUser,
           {.interaction_id = "wfiq_u", .instance_id = "wfi_1", .node_id = "render", .type = "user_input"}));
     },
     "node_reexecution_approval_scope_conflict"},
    {"approval pending on the source",
     [](auto& t) {
       // The type is right but the place is not: a pending approval counts as a checkpoint
       // downstream of the source, not on the source itself.
       ASSERT_TRUE(t.svc_.CreateInteraction(
           kUser, {.interaction_id = "wfiq_s", .instance_id = "wfi_1", .node_id = "s1", .type = "approval"}));
     },
     "node_reexecution_approval_scope_conflict"},
    {"waiting run names another interaction",
     [](auto& t) {
       // The pending interaction on ap2 is still wfiq_a2, so the run and the interaction no longer
       // point at one another.
       t.Run("wfi_1", "ap2", 1, "waiting", "", json::Object{{"interaction_id", "wfiq_zz"}});
     },
     "node_reexecution_approval_scope_conflict"},
    {"interaction id as a number",
     [](auto& t) {
       t.Run("wfi_1", "ap2", 1, "waiting", "", json::Object{{"interaction_id", 7}});
     },
     "node_reexecution_approval_scope_conflict"},
    {"waiting run without output", [](auto& t) { t.Run("wfi_1", "ap2", 1, "waiting"); },
     "node_reexecution_approval_scope_conflict"},
    {"no checkpoint",
     [](auto& t) {
       // Both runs stay waiting without a pending interaction, which would also fit the
       // execution-active case below. The expected code shows that the absence of checkpoints is
       // reported first; that other code needs one approval still pending.
       ASSERT_TRUE(t.svc_.CompleteInteraction(kUser, "wfiq_a1", "u1", json::Object{}));
       ASSERT_TRUE(t.svc_.CompleteInteraction(kUser, "wfiq_a2", "u1", json::Object{}));
     },
     "node_reexecution_approval_checkpoint_required"},
    {"approval waiting without a pending interaction",
     [](auto& t) { ASSERT_TRUE(t.svc_.CompleteInteraction(kUser, "wfiq_a2", "u1", json::Object{})); },
     "node_reexecution_approval_execution_active"},
    {"node running", [](auto& t) { t.Run("wfi_1", "render", 2, "running"); },
     "node_reexecution_approval_execution_active"},
    {"completed by another actor", [](auto& t) { t.c0_actor = "u9"; },
     "node_reexecution_approval_actor_mismatch"},
};

TEST_P(SnapshotRefusal, RefusesAndChangesNothing) {
  const SnapshotCase& c = GetParam();
  // The actor has to change before Build completes c0 with it, whereas the other cases alter
  // records that Build creates. The case is picked by its name, so renaming it in the table means
  // changing both comparisons here.
  if (std::string(c.name) == "completed by another actor") c.change(*this);
  Build();
  if (std::string(c.name) != "completed by another actor") c.change(*this);
  // Taken after the change, so the comparison at the end covers the refused calls and not the
  // setup.
  const std::string before = Fingerprint();
  EXPECT_EQ(Code(Snapshot()), c.code);
  // A save against any snapshot takes the same fresh snapshot first.
  EXPECT_EQ(Code(Save(ReexecutionApprovalSnapshot{.instance_id = "wfi_1", .source_node_id = "s1"},
                      std::nullopt, Control(R"({"a":1})"), true)),
            c.code);
  EXPECT_EQ(Fingerprint(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, SnapshotRefusal, ::testing::ValuesIn(kSnapshotRefusals),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "no checkpoint" becomes "no_checkpoint". Names must still differ
                             // after this replacement. The cast matters because isalnum is
                             // undefined for negative char values.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

TEST_F(ReexecutionApprovalTest, ReserveSupersedesAndReopenRevivesTheApprovals) {
  Build();
  const auto snap = *Snapshot();

  // Preflight: only the control changes.
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Save(snap, std::nullopt, Control(R"({"intent":"preflight","n":2})"), false));
  EXPECT_EQ(InteractionStatus(),
            (std::map<std::string, std::string>{
                {"wfiq_a1", "pending"}, {"wfiq_a2", "pending"}, {"wfiq_c0", "completed"}}));
  InstanceRecord inst = *svc_.GetInstance(kUser, "wfi_1");
  EXPECT_EQ(*json::Encode(inst.control_context), R"({"intent":"preflight","n":2})");
  EXPECT_EQ(inst.updated_at, clock_.Now().UTC());
  EXPECT_EQ(inst.status, "waiting_approval");
  EXPECT_TRUE(Events().empty());

  // Start: a prior written with its keys in another order and 2.0 for 2 is the same control.
  ASSERT_TRUE(
      Save(snap, Control(R"({"n":2.0,"intent":"preflight"})"), Control(R"({"intent":"committing"})"), true));
  EXPECT_EQ(InteractionStatus(),
            (std::map<std::string, std::string>{
                {"wfiq_a1", "superseded"}, {"wfiq_a2", "superseded"}, {"wfiq_c0", "superseded"}}));
  // One write for each accepted save: the preflight and the start.
  EXPECT_EQ(writer_.writes, 2);
  // With the approvals withdrawn the snapshot no longer holds.
  EXPECT_EQ(Code(Save(snap, Control(R"({"intent":"committing"})"), std::nullopt, false)),
            "node_reexecution_approval_checkpoint_required");

  // The cloud rejected the commit: the approvals come back as new interactions.
  clock_.Advance(std::chrono::seconds(10));
  // Read after the advance and before Reopen, so the timestamps below can be compared for exact
  // equality.
  const base::Timestamp at = clock_.Now().UTC();
  ASSERT_TRUE(Reopen(snap, Control(R"({"intent":"committing"})"), Control(R"({"intent":"rejected"})")));
  inst = *svc_.GetInstance(kUser, "wfi_1");
  EXPECT_EQ(inst.status, "waiting_approval");
  EXPECT_EQ(*json::Encode(inst.control_context), R"({"intent":"rejected"})");
  EXPECT_EQ(inst.updated_at, at);

  // Keyed by node, since the ids of the new interactions are not known in advance.
  std::map<std::string, Interaction> reopened;
  const auto all = *svc_.Interactions(kUser, "wfi_1");
  for (const auto& in : all) {
    if (in.status == "pending") reopened.emplace(in.node_id, in);
  }
  ASSERT_EQ(reopened.size(), 2u);
  const auto latest = LatestNodeRuns(Runs());
  for (const std::string node : {"ap1", "ap2"}) {
    const Interaction& in = reopened.at(node);
    EXPECT_TRUE(in.interaction_id.starts_with("wfiq_"));
    EXPECT_NE(in.interaction_id, node == "ap1" ? "wfiq_a1" : "wfiq_a2");
    // A reopened approval is a new interaction, so its revision starts at 1 again.
    EXPECT_EQ(in.core_interaction_revision, 1);
    EXPECT_EQ(in.type, "approval");
    EXPECT_EQ(in.prompt, "approve?");
    EXPECT_EQ(in.created_at, at);
    EXPECT_TRUE(in.actor_id.empty());
    EXPECT_FALSE(in.completed_at);
    const NodeRun& run = latest.at(node);
    // Attempt 1 is the run that Checkpoint made; reopening adds a second attempt rather than
    // reusing it.
    EXPECT_EQ(run.attempt, 2);
    EXPECT_EQ(run.status, "waiting");
    // The new run must name the new interaction, otherwise the next snapshot would end in a scope
    // conflict.
    EXPECT_EQ(*run.output.FindString("interaction_id"), in.interaction_id);
    EXPECT_EQ(run.input, (json::Object{{"k", node}}));
  }
  // The answered interaction returns to completed under its own id, while the old approvals stay
  // superseded and are replaced.
  EXPECT_EQ(InteractionStatus().at("wfiq_c0"), "completed");
  EXPECT_EQ(InteractionStatus().at("wfiq_a1"), "superseded");

  const auto events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].sequence, 1);
  EXPECT_EQ(events[0].type, "instance.node_reexecution_rejected_approval_reopened");
  EXPECT_EQ(events[0].status, "waiting_approval");
  EXPECT_EQ(events[0].node_id, "s1");
  EXPECT_EQ(*events[0].payload.FindString("reason"), "confirmed_precommit_rejection");
  std::vector<ReexecutionApprovalInteraction> listed;
  ASSERT_TRUE(json::FromValue(*events[0].payload.Find("superseded_interactions"), listed));
  // The event records the withdrawn approvals with their old ids and revisions, not the new ones.
  EXPECT_EQ(listed, snap.interactions);

  // The instance waits on the new approvals, so a fresh snapshot holds again.
  auto again = Snapshot();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->interactions.size(), 2u);
}

TEST_F(ReexecutionApprovalTest, StaleSnapshotsAndControlsAreRefused) {
  Build(/*second_approval=*/false);
  const auto early = *Snapshot();
  const std::string before = Fingerprint();
  // No control on the instance: an empty object is not the absent control.
  EXPECT_EQ(Code(Save(early, json::Object{}, Control(R"({"a":1})"), false)),
            "node_reexecution_approval_control_stale");
  EXPECT_EQ(Code(Save(early, Control(R"({"a":1})"), Control(R"({"a":2})"), false)),
            "node_reexecution_approval_control_stale");
  EXPECT_EQ(Fingerprint(), before);

  // Another checkpoint appeared after the snapshot was taken.
  Checkpoint("ap2", "wfiq_a2");
  const std::string with_second = Fingerprint();
  EXPECT_EQ(Code(Save(early, std::nullopt, Control(R"({"a":1})"), true)),
            "node_reexecution_approval_snapshot_stale");
  EXPECT_EQ(Fingerprint(), with_second);

  // A control over 64 KiB is refused before anything is looked at.
  const auto snap = *Snapshot();
  // The value alone fills the limit; the braces, key and quotes take the encoded text 11 bytes
  // over it.
  json::Object big{{"blob", std::string(kMaxControlContextBytes, 'x')}};
  EXPECT_EQ(Code(Save(snap, std::nullopt, big, false)), "workflow_control_context_invalid");
  // The approvals are still pending here, which by itself gives a scope conflict as shown below,
  // so the size check comes first.
  EXPECT_EQ(Code(Reopen(snap, std::nullopt, big)), "workflow_control_context_invalid");
  EXPECT_EQ(writer_.writes, 0);

  // Reopen: not yet superseded, and a pending interaction of the instance.
  EXPECT_EQ(Code(Reopen(snap, std::nullopt, std::nullopt)), "node_reexecution_approval_scope_conflict");
  ASSERT_TRUE(Save(snap, std::nullopt, Control(R"({"i":"c"})"), true));
  ReexecutionApprovalSnapshot moved = snap;
  moved.interactions[0].revision = 2;
  EXPECT_EQ(Code(Reopen(moved, Control(R"({"i":"c"})"), std::nullopt)),
            "node_reexecution_approval_snapshot_stale");
  moved = snap;
  // Nodes are sorted by id, so this drops "start". A missing node makes the snapshot as stale as a
  // changed revision does.
  moved.nodes.pop_back();
  EXPECT_EQ(Code(Reopen(moved, Control(R"({"i":"c"})"), std::nullopt)),
            "node_reexecution_approval_snapshot_stale");
  EXPECT_EQ(Code(Reopen(snap, Control(R"({"i":"other"})"), std::nullopt)),
            "node_reexecution_approval_control_stale");
  // This interaction is not in the snapshot, and a pending one blocks reopening even when snapshot
  // and control both match.
  ASSERT_TRUE(svc_.CreateInteraction(
      kUser,
      {.interaction_id = "wfiq_new", .instance_id = "wfi_1", .node_id = "start", .type = "user_input"}));
  EXPECT_EQ(Code(Reopen(snap, Control(R"({"i":"c"})"), std::nullopt)),
            "node_reexecution_approval_scope_conflict");
  // Another user gets "not found" although the prior is also wrong and an interaction is pending,
  // so the instance lookup precedes those checks.
  EXPECT_EQ(
      Code(svc_.ReopenRejectedReexecutionApproval({"ent", "u2"}, snap, std::nullopt, std::nullopt, state_)),
      "workflow_not_found");
}

TEST_F(ReexecutionApprovalTest, FailedWritesPutEverythingBack) {
  Build();
  const auto snap = *Snapshot();
  const std::string before = Fingerprint();
  // Reserving touches both the control and the interaction statuses, so the fingerprint below
  // shows that all of it was undone.
  writer_.fail = true;
  EXPECT_EQ(Code(Save(snap, std::nullopt, Control(R"({"i":"c"})"), true)),
            "injected_state_file_write_failure");
  EXPECT_EQ(Fingerprint(), before);

  writer_.fail = false;
  ASSERT_TRUE(Save(snap, std::nullopt, Control(R"({"i":"c"})"), true));
  const std::string reserved = Fingerprint();
  writer_.fail = true;
  clock_.Advance(std::chrono::seconds(5));
  EXPECT_EQ(Code(Reopen(snap, Control(R"({"i":"c"})"), Control(R"({"i":"r"})"))),
            "injected_state_file_write_failure");
  // The new interactions are gone, c0 is superseded again, runs, events and control as they were.
  EXPECT_EQ(Fingerprint(), reserved);
  EXPECT_EQ(InteractionStatus().size(), 3u);
  EXPECT_EQ(InteractionStatus().at("wfiq_c0"), "superseded");

  writer_.fail = false;
  EXPECT_TRUE(Reopen(snap, Control(R"({"i":"c"})"), Control(R"({"i":"r"})")));
  // The three earlier interactions plus two new approvals. The retry can use the same snapshot and
  // prior because the failed attempt left both valid.
  EXPECT_EQ(InteractionStatus().size(), 5u);
}

}  // namespace
}  // namespace workflow::runtimev1
