/*
 * Exercises the start paths of the service against a fake clock, scripted video contracts and a
 * temporary directory. Most cases start an instance, then read it back through the service and
 * compare statuses, ids, events and error codes. Durable starts are also checked by loading the
 * state file into a second service, which stands for a restart. Other cases cover replays, a
 * failed write, many threads starting the same keys, and the size limit of the control context.
 */
#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "workflow/execution_policy.h"
#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

namespace fs = std::filesystem;
using application::testing::TempDir;
using application::testing::WriteFile;

using workflow::testing::Code;

const Identity kStarter{"ent-1", "user-1"};

// A new fixture is built for each test, so every test begins with an empty service, its own
// directory and an unchanged record. The members are declared in the order they depend on each
// other: clock_ and video_ exist before svc_ is built and outlive it.
class StartTest : public ::testing::Test {
 protected:
  StartTest() : svc_(clock_, video_) {}
  // The tests do not create the folders between the temporary directory and the file, so the
  // durable start has to.
  fs::path StatePath() const { return dir_.path() / "data" / "workflow_v1" / "ent-1" / "user-1.json"; }

  base::FakeClock clock_{testing::T0()};
  workflow::testing::ScriptedVideoContracts video_;
  Service svc_;
  TempDir dir_;
  PreparedWorkflowStartRecord record_ = testing::PreparedVideoRecord();
};

TEST(IdempotentInstanceID, DerivedFromIdentityAndTrimmedKey) {
  const std::string id = IdempotentInstanceID("e", "u", " k ");
  EXPECT_EQ(id, IdempotentInstanceID("e", "u", "k"));
  // Four characters of "wfi_" plus 32 hex digits for 16 bytes of hash make 36.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(id.starts_with("wfi_"));
  EXPECT_NE(id, IdempotentInstanceID("e2", "u", "k"));
  EXPECT_NE(id, IdempotentInstanceID("e", "u2", "k"));
  EXPECT_NE(id, IdempotentInstanceID(" e", "u", "k"));  // the identity as given
  EXPECT_EQ(PreparedStartKey("start-1"), "prepared-workflow-start:start-1");
}

TEST_F(StartTest, PreparedStartMakesARunningInstanceWithItsEntryNodeReady) {
  auto commit =
      svc_.StartPreparedWorkflowDurable(kStarter, record_.workflow_definition, record_, StatePath());
  ASSERT_TRUE(commit) << commit.error().text();
  const InstanceRecord& inst = commit->instance;
  EXPECT_EQ(inst.instance_id, IdempotentInstanceID("ent-1", "user-1", "prepared-workflow-start:start-1"));
  EXPECT_EQ(inst.status, "running");
  // The record counter starts at zero and is raised before use, so the first instance has number
  // 1.
  EXPECT_EQ(inst.id, 1);
  EXPECT_FALSE(inst.execution_policy);
  EXPECT_TRUE(inst.creation_request);
  EXPECT_EQ(inst.application_prepare_action, "");
  EXPECT_EQ(inst.prepare_id, record_.prepare_id);
  const json::Value* refs = inst.control_context.Find("source_artifact_refs");
  ASSERT_NE(refs, nullptr);
  EXPECT_EQ(commit->current_node_ids, std::vector<std::string>{record_.workflow_definition.entry_node_id});
  // The two opening events have the sequences 1 and 2, and the cursor is the higher one.
  EXPECT_EQ(commit->runtime_cursor, 2);
  auto events = svc_.Events(kStarter, inst.instance_id, 0, 10);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].type, "instance.created");
  EXPECT_EQ((*events)[1].type, "node.ready");
  EXPECT_EQ((*events)[1].node_id, record_.workflow_definition.entry_node_id);

  // The receipt reads it back by the start request's key; a restart finds it on disk.
  EXPECT_TRUE(svc_.GetInstanceByIdempotencyKey(kStarter, PreparedStartKey("start-1")));
  EXPECT_EQ(Code(svc_.GetInstanceByIdempotencyKey(kStarter, "  ")), "idempotency_key_required");
  // A second service shares no memory with the first, so what it finds after LoadMemory came from
  // the file.
  Service restarted(clock_, video_);
  ASSERT_TRUE(restarted.LoadMemory(StatePath()));
  EXPECT_EQ(restarted.GetInstance(kStarter, inst.instance_id)->status, "running");
  EXPECT_EQ(restarted.NodeRuns(kStarter, inst.instance_id)->size(), 1u);
}

// The instance is changed between the two starts, so the test can tell a replay of the live state
// from a copy of the first answer.
TEST_F(StartTest, ReplayReturnsTheStoredInstanceAndWritesNothing) {
  auto first = svc_.StartPreparedWorkflowDurable(kStarter, record_.workflow_definition, record_, StatePath());
  ASSERT_TRUE(first);
  const std::string id = first->instance.instance_id;
  // These calls move the status on, add an open run for node "zz" and append a third event. The
  // replay must show all three changes.
  ASSERT_TRUE(svc_.UpdateInstance(kStarter, id, "waiting_user", {}, {}));
  ASSERT_TRUE(svc_.SaveNodeRun(kStarter, {.instance_id = id, .node_id = "zz", .status = "waiting"}));
  ASSERT_TRUE(svc_.AppendEvent(kStarter, {.instance_id = id, .type = "x"}));

  auto replay =
      svc_.StartPreparedWorkflowDurable(kStarter, record_.workflow_definition, record_, StatePath());
  ASSERT_TRUE(replay);
  EXPECT_EQ(replay->instance.instance_id, id);
  EXPECT_EQ(replay->instance.status, "waiting_user");
  // Two opening events and the appended one give 3; a replay that wrote its own events would raise
  // this number.
  EXPECT_EQ(replay->runtime_cursor, 3);
  EXPECT_EQ(replay->current_node_ids,
            (std::vector<std::string>{record_.workflow_definition.entry_node_id, "zz"}));
  EXPECT_EQ(svc_.Events(kStarter, id, 0, 10)->size(), 3u);
  EXPECT_EQ(svc_.InstanceCount(), 1u);

  PreparedWorkflowStartRecord other = record_;
  // The start request id stays the same, so the lookup reaches the stored instance and the
  // differing prepare id makes it a conflict.
  other.prepare_id = "prep-2";
  EXPECT_EQ(Code(svc_.StartPreparedWorkflow(kStarter, other.workflow_definition, other)),
            "workflow_start_idempotency_conflict");
  other = record_;
  // The same conflict caused by the design closure alone, with the prepare id matching again.
  other.application_design_closure_ref.revision_or_version = "r9";
  EXPECT_EQ(Code(svc_.StartPreparedWorkflow(kStarter, other.workflow_definition, other)),
            "workflow_start_idempotency_conflict");
}

TEST_F(StartTest, PreparedStartRulesInOrder) {
  using Edit = std::function<void(PreparedWorkflowStartRecord&, Definition&, Identity&)>;
  // The edits work on copies of the record, the local definition and the identity. A blank
  // enterprise would also differ from the record's, so its code shows that the identity is
  // validated before it is compared.
  const struct {
    const char* name;
    Edit edit;
    std::string code;
  } cases[] = {
      {"blank enterprise", [](auto&, auto&, Identity& id) { id.enterprise_code = " "; },
       "enterprise_code_required"},
      {"expired", [](auto& r, auto&, auto&) { r.expires_at = testing::T0(); }, "prepared_start_expired"},
      {"other user", [](auto&, auto&, Identity& id) { id.user_id = "user-2"; },
       "prepared_start_identity_mismatch"},
      {"padded enterprise", [](auto&, auto&, Identity& id) { id.enterprise_code = "ent-1 "; },
       "prepared_start_identity_mismatch"},
      {"local definition differs", [](auto&, Definition& d, auto&) { d.name = "Other"; },
       "workflow_definition_mismatch"},
      {"input null", [](auto& r, auto&, auto&) { r.workflow_input.text = "null"; },
       "prepared_start_workflow_input_invalid"},
      {"input list", [](auto& r, auto&, auto&) { r.workflow_input.text = "[1]"; },
       "prepared_start_workflow_input_invalid"},
      {"view ref not an object",
       [](auto& r, auto&, auto&) { r.control_context.accepted_source_relationship_view_ref.text = "[1]"; },
       "prepared_start_source_relationship_view_ref_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PreparedWorkflowStartRecord r = record_;
    // Copied before the edit, so a changed name in the local definition does not reach the one
    // inside the record, and the two differ.
    Definition local = r.workflow_definition;
    Identity id = kStarter;
    c.edit(r, local, id);
    EXPECT_EQ(Code(svc_.StartPreparedWorkflow(id, local, r)), c.code);
  }
  // No refused start may leave an instance behind.
  EXPECT_EQ(svc_.InstanceCount(), 0u);
  EXPECT_EQ(Code(svc_.StartPreparedWorkflowDurable(kStarter, record_.workflow_definition, record_, "  ")),
            "workflow_runtime_snapshot_path_required");
}

TEST_F(StartTest, PreparedStartControlContext) {
  PreparedWorkflowStartRecord r = record_;
  r.control_context.source_artifact_refs.clear();
  r.control_context.accepted_source_relationship_view_ref.text = "";
  auto none = svc_.StartPreparedWorkflow(kStarter, r.workflow_definition, r);
  ASSERT_TRUE(none) << none.error().text();
  // Without references the key is still there and holds null, while the view key below is missing
  // altogether.
  ASSERT_NE(none->control_context.Find("source_artifact_refs"), nullptr);
  EXPECT_TRUE(none->control_context.Find("source_artifact_refs")->IsNull());
  EXPECT_EQ(none->control_context.Find("accepted_source_relationship_view_ref"), nullptr);

  // A new start request id gives a new instance id. With "start-1" the call would replay the first
  // instance and its control context.
  r.start_request_id = "start-2";
  r.control_context.source_artifact_refs = {"artifact://a"};
  r.control_context.accepted_source_relationship_view_ref.text = R"({"view_id":"v1"})";
  auto with = svc_.StartPreparedWorkflow(kStarter, r.workflow_definition, r);
  ASSERT_TRUE(with) << with.error().text();
  // The encoded text has the view key first although it is set second, so the expected string
  // follows the encoder's key order and not the order of insertion.
  EXPECT_EQ(
      *json::Encode(with->control_context),
      R"({"accepted_source_relationship_view_ref":{"view_id":"v1"},"source_artifact_refs":["artifact://a"]})");
}

TEST_F(StartTest, FailedDurableWriteRollsTheStartBack) {
  // "blocker" is a regular file, so the state path below it can't be created and the write fails.
  WriteFile(dir_.path() / "blocker", "x");
  auto failed = svc_.StartPreparedWorkflowDurable(kStarter, record_.workflow_definition, record_,
                                                  dir_.path() / "blocker" / "state.json");
  ASSERT_FALSE(failed);
  const std::string key = PreparedStartKey("start-1");
  EXPECT_EQ(Code(svc_.GetInstanceByIdempotencyKey(kStarter, key)), "workflow_not_found");
  EXPECT_EQ(svc_.InstanceCount(), 0u);
  // The same start can be made again from the beginning.
  auto again = svc_.StartPreparedWorkflowDurable(kStarter, record_.workflow_definition, record_, StatePath());
  ASSERT_TRUE(again) << again.error().text();
  // Two events and not four: the failed start's journal was erased along with its instance.
  EXPECT_EQ(svc_.Events(kStarter, again->instance.instance_id, 0, 10)->size(), 2u);
}

// Threads race on one prepared start and one idempotent managed start. The prepared one covers
// waiting for a pending write, the managed one the second lookup under the exclusive lock.
TEST_F(StartTest, ConcurrentStartsOfOneKeyMakeOneInstance) {
  constexpr int kThreads = 16;
  // Each thread writes to its own element and the vectors are read after the join, so they need no
  // lock.
  std::vector<std::string> prepared(kThreads), managed(kThreads);
  std::atomic<int> failures{0};
  const Definition def = testing::ChainDefinition(2);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto p = svc_.StartPreparedWorkflowDurable(kStarter, record_.workflow_definition, record_, StatePath());
      auto m = svc_.StartManagedSnapshotIdempotent(kStarter, def, {}, "job-7");
      if (!p || !m) {
        ++failures;
        return;
      }
      prepared[t] = p->instance.instance_id;
      managed[t] = m->instance_id;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::set(prepared.begin(), prepared.end()).size(), 1u);
  EXPECT_EQ(std::set(managed.begin(), managed.end()).size(), 1u);
  // One prepared and one managed instance, however many threads took part.
  EXPECT_EQ(svc_.InstanceCount(), 2u);
  // The prepared start writes two events and the managed start one. A larger number would mean
  // that a losing thread added its own.
  EXPECT_EQ(svc_.Events(kStarter, prepared[0], 0, 10)->size(), 2u);
  EXPECT_EQ(svc_.Events(kStarter, managed[0], 0, 10)->size(), 1u);
  Service restarted(clock_, video_);
  ASSERT_TRUE(restarted.LoadMemory(StatePath()));
  EXPECT_TRUE(restarted.GetInstance(kStarter, prepared[0]));
}

TEST_F(StartTest, ProductionStart) {
  const Definition def = testing::ChainDefinition(1);
  ProductionRunContext ctx = workflow::testing::V1Context();
  auto a = svc_.StartProductionSnapshot(kStarter, def, {}, ctx);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->status, "queued");
  ASSERT_TRUE(a->execution_policy);
  EXPECT_EQ(a->execution_policy->schema, "tessiva.workflow_execution_policy_pin.v1");
  EXPECT_FALSE(a->execution_policy->execution_release);
  EXPECT_TRUE(a->production_context);
  auto b = svc_.StartProductionSnapshot(kStarter, def, {}, ctx);
  ASSERT_TRUE(b);
  // Production starts take no idempotency key, so the same arguments make a second instance.
  EXPECT_NE(a->instance_id, b->instance_id);

  // The context is bound to the workflow of the default chain definition, so a definition with
  // another id fails the binding check.
  EXPECT_EQ(Code(svc_.StartProductionSnapshot(kStarter, testing::ChainDefinition(1, "other"), {}, ctx)),
            "production_run_context_workflow_binding_mismatch");
  // v2 needs the method coverage of the video contracts, not wired here.
  EXPECT_EQ(Code(svc_.StartProductionSnapshot(kStarter, def, {}, workflow::testing::V2Context())),
            "production_video_contracts_unavailable");
}

TEST_F(StartTest, DefinitionStartsThatNothingCalls) {
  const Definition def = testing::ChainDefinition(1);
  auto snap = svc_.StartSnapshot(kStarter, def, {});
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->test_run);
  // Snapshot starts record version 0, while the application start below records the definition's
  // version 1.
  EXPECT_EQ(snap->workflow_version, 0);
  EXPECT_EQ(svc_.StartApplicationSnapshot(kStarter, def, {})->workflow_version, 1);
  EXPECT_EQ(Code(svc_.StartManagedSnapshotIdempotent(kStarter, def, {}, " ")), "idempotency_key_required");

  ExecutionPolicyPin pin = ExecutionPolicyPinFromProductionRunContext(workflow::testing::V1Context());
  auto with = svc_.StartApplicationSnapshotWithPolicy(kStarter, def, {}, pin);
  ASSERT_TRUE(with) << with.error().text();
  ASSERT_TRUE(with->execution_policy);
  Definition versioned = def;
  // The padding shows that the value is trimmed, and 2.0.0 differs from the pin's 1.0.0. The plain
  // form reports a version mismatch.
  versioned.metadata.Set("application_package_version", " 2.0.0 ");
  EXPECT_EQ(Code(svc_.StartApplicationSnapshotWithPolicy(kStarter, versioned, {}, pin)),
            "workflow_execution_policy_application_version_mismatch");
  // The idempotent form compares the package version too, as a binding mismatch.
  EXPECT_EQ(Code(svc_.StartApplicationSnapshotWithPolicyIdempotent(kStarter, versioned, {}, pin, "k")),
            "workflow_execution_policy_binding_mismatch");
  ExecutionPolicyPin other = pin;
  other.workflow_id = "other";
  EXPECT_EQ(Code(svc_.StartApplicationSnapshotWithPolicy(kStarter, def, {}, other)),
            "workflow_execution_policy_binding_mismatch");
  versioned.metadata.Set("application_package_version", "1.0.0");
  auto first = svc_.StartApplicationSnapshotWithPolicyIdempotent(kStarter, versioned, {}, pin, "k");
  ASSERT_TRUE(first) << first.error().text();
  // " k " is trimmed to "k" before hashing, so the call returns the first instance.
  EXPECT_EQ(
      svc_.StartApplicationSnapshotWithPolicyIdempotent(kStarter, versioned, {}, pin, " k ")->instance_id,
      first->instance_id);
  Definition bad = def;
  // An entry node that does not exist is caught by the validation of the definition, before an
  // instance is made.
  bad.entry_node_id = "nowhere";
  EXPECT_EQ(Code(svc_.StartSnapshot(kStarter, bad, {})), "workflow_definition_invalid");
}

TEST_F(StartTest, ControlContextReplacement) {
  auto inst = svc_.StartManagedSnapshot(kStarter, testing::ChainDefinition(1), {});
  ASSERT_TRUE(inst);
  // {"k":"…"} is 8 bytes around the text.
  json::Object exact{{"k", std::string(kMaxControlContextBytes - 8, 'x')}};
  ASSERT_EQ(json::Encode(exact)->size(), kMaxControlContextBytes);
  // The clock stands still by itself. Without this step updated_at would equal the time of the
  // start and the After check below would fail.
  clock_.Advance(std::chrono::seconds(5));
  auto stored = svc_.SetInstanceControlContext(kStarter, inst->instance_id, exact);
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(stored->control_context, exact);
  EXPECT_TRUE(stored->updated_at.After(inst->updated_at));
  // One character more than the exact case, so the encoded text is one byte over the limit.
  json::Object over{{"k", std::string(kMaxControlContextBytes - 7, 'x')}};
  EXPECT_EQ(Code(svc_.SetInstanceControlContext(kStarter, inst->instance_id, over)),
            "workflow_control_context_invalid");
  EXPECT_EQ(Code(svc_.SetInstanceControlContext({"ent-1", "user-2"}, inst->instance_id, exact)),
            "workflow_not_found");
  // Neither the oversized context nor the other user's call changed what is stored.
  EXPECT_EQ(svc_.GetInstance(kStarter, inst->instance_id)->control_context, exact);
}

}  // namespace
}  // namespace workflow::runtimev1
