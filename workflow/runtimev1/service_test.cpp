/*
 * Drives one in-memory Service through its calls and compares each outcome with an exact error
 * code, order or timestamp; an empty code means success. Most tests share a fixture whose clock
 * moves only when a test advances it and whose video checks can be told to fail, so expected times
 * and refusals are exact. An instance has to be inserted before events, node runs, artifacts or
 * interactions can be attached to it, which is why nearly all tests begin with an insert. Later
 * parts compare an incrementally refreshed view of node runs with a full read, carry a journal
 * through a saved file, and let many threads compete for the same instance.
 */
#include "workflow/runtimev1/service.h"

#include <atomic>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "application/test_util.h"
#include "re2/re2.h"
#include "workflow/runtimev1/application_instance_test_fixture.h"
#include "workflow/runtimev1/coordinator.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using workflow::testing::Hash;

using workflow::testing::Code;

// Has to stay the same pair as the one in Plain below, otherwise the tests would ask for instances
// that belong to somebody else.
const Identity kOwner{"ent", "u1"};

// Holds the service together with the clock and the video checks it was built on. Tests change
// both after construction and see the effect in the service's next call.
class ServiceTest : public ::testing::Test {
 protected:
  // The members are built in the order they are declared, not the order written here, so clock_
  // and video_ must stay above svc_, which receives them in its constructor. They are then also
  // destroyed after it.
  ServiceTest() : svc_(clock_, video_) {}

  // ASSERT_TRUE leaves only this helper when it fails. The calling test is marked as failed but
  // runs on without the instance.
  void Insert(const InstanceRecord& r) { ASSERT_TRUE(svc_.InsertInstance(r)) << r.instance_id; }
  InstanceRecord Plain(const std::string& id) { return testing::PlainInstance("ent", "u1", id); }

  base::FakeClock clock_{testing::T0()};
  workflow::testing::ScriptedVideoContracts video_;
  Service svc_;
};

// Covers the identity check and the id helpers without a service. Blank means empty or whitespace
// only, so a space and a tab are refused just like an empty string.
TEST(Identity, CheckAndIds) {
  EXPECT_EQ(Code(ValidateIdentity(" ", "u1")), "enterprise_code_required");
  EXPECT_EQ(Code(ValidateIdentity("ent", "")), "user_id_required");
  // With both parts blank the enterprise code is the one reported, which fixes the order of the
  // two checks.
  EXPECT_EQ(Code(ValidateIdentity(" ", "\t")), "enterprise_code_required");
  auto a = NewID("wfe");
  auto b = NewID("wfe");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(RE2::FullMatch(*a, "wfe_[0-9a-f]{24}")) << *a;
  EXPECT_NE(*a, *b);
  // A given id is kept with its outer spaces removed, and the prefix matters only when nothing is
  // left after trimming, as in the next case.
  EXPECT_EQ(*NewIDIfEmpty("  x1 ", "wfa"), "x1");
  EXPECT_TRUE(RE2::FullMatch(*NewIDIfEmpty("   ", "wfa"), "wfa_[0-9a-f]{24}"));
  // Both parts are trimmed and joined by a zero byte: three letters, the zero and one letter make
  // 5. The length has to be passed, because a string built from the literal alone would end at the
  // zero. The separator keeps pairs such as ab with c and a with bc apart.
  EXPECT_EQ(RuntimeKey(" ent ", " i "), std::string("ent\0i", 5));
}

// Every operation of one user's instance, run as another identity.
TEST_F(ServiceTest, OtherUsersAndEnterprisesSeeNothing) {
  Insert(Plain("wfi_a"));
  // The node id s1 has to equal source_node_id in the control below; a control that names another
  // node is refused as invalid.
  auto interaction =
      svc_.CreateInteraction(kOwner, {.interaction_id = "q1", .instance_id = "wfi_a", .node_id = "s1"});
  ASSERT_TRUE(interaction);
  const InteractionControl control{.contract_identity = {"c1", "r1", "published"},
                                   .remote_pause_ref = {"pause-1", 1},
                                   .source_node_id = "s1",
                                   .source_attempt = 1,
                                   .source_invocation_id = "inv-1"};
  // Attached as the owner first, so that reading or attaching the control again would succeed for
  // the owner. A refusal in the table below can then only come from the caller's identity.
  ASSERT_TRUE(svc_.AttachInteractionControl(kOwner, *interaction, control));
  ProductionRunContext next = workflow::testing::V1Context();

  using Op = std::function<std::string(const Identity&)>;
  // Each entry reduces its call to the error code, which lets operations with different result
  // types share one list. The lambdas hold references to locals of this test and must not outlive
  // it.
  const std::vector<std::pair<const char*, Op>> ops = {
      {"GetInstance", [&](const Identity& id) { return Code(svc_.GetInstance(id, "wfi_a")); }},
      {"UpdateInstance",
       [&](const Identity& id) { return Code(svc_.UpdateInstance(id, "wfi_a", "failed", {}, {})); }},
      {"UpdateInstanceInput",
       [&](const Identity& id) { return Code(svc_.UpdateInstanceInput(id, "wfi_a", {})); }},
      {"CompareAndSwapInstanceInput",
       [&](const Identity& id) {
         // T0 is the update time a freshly inserted instance carries, so the owner's swap would
         // pass the time comparison and the identity is what gets refused.
         return Code(svc_.CompareAndSwapInstanceInput(id, "wfi_a", {}, testing::T0()));
       }},
      {"AdvanceProductionContext",
       [&](const Identity& id) { return Code(svc_.AdvanceProductionContext(id, "wfi_a", 1, next)); }},
      {"AppendEvent",
       [&](const Identity& id) { return Code(svc_.AppendEvent(id, {.instance_id = "wfi_a"})); }},
      {"RecordEvent",
       [&](const Identity& id) { return Code(svc_.RecordEvent(id, {.instance_id = "wfi_a"})); }},
      {"Events", [&](const Identity& id) { return Code(svc_.Events(id, "wfi_a", 0, 10)); }},
      {"SaveNodeRun",
       [&](const Identity& id) { return Code(svc_.SaveNodeRun(id, {.instance_id = "wfi_a"})); }},
      {"NodeRuns", [&](const Identity& id) { return Code(svc_.NodeRuns(id, "wfi_a")); }},
      {"CreateArtifact",
       [&](const Identity& id) { return Code(svc_.CreateArtifact(id, {.instance_id = "wfi_a"})); }},
      {"Artifacts", [&](const Identity& id) { return Code(svc_.Artifacts(id, "wfi_a")); }},
      {"CreateInteraction",
       [&](const Identity& id) { return Code(svc_.CreateInteraction(id, {.instance_id = "wfi_a"})); }},
      {"AttachInteractionControl",
       [&](const Identity& id) { return Code(svc_.AttachInteractionControl(id, *interaction, control)); }},
      {"InteractionControl", [&](const Identity& id) { return Code(svc_.InteractionControlFor(id, "q1")); }},
      {"CompleteInteractionCAS",
       [&](const Identity& id) { return Code(svc_.CompleteInteractionCAS(id, "q1", 1, {}, "x")); }},
      {"Interactions", [&](const Identity& id) { return Code(svc_.Interactions(id, "wfi_a")); }},
  };
  // A padded user id is not trimmed into the owner's: " u1 " passes the blank check and then finds
  // nothing. Blank parts are refused by the identity check itself, with its own codes.
  const std::vector<std::pair<Identity, std::string>> callers = {
      {{"ent", "u2"}, "workflow_not_found"},   {{"ent2", "u1"}, "workflow_not_found"},
      {{"ent", " u1 "}, "workflow_not_found"}, {{" ", "u1"}, "enterprise_code_required"},
      {{"ent", " "}, "user_id_required"},
  };
  for (const auto& [caller, want] : callers) {
    // The owner's pass of the same instance just before is not the caller's.
    ASSERT_TRUE(svc_.NodeRuns(kOwner, "wfi_a"));
    for (const auto& [name, op] : ops) EXPECT_EQ(op(caller), want) << name << " as " << caller.user_id;
    // Listing stays out of the table because a valid stranger gets a successful, empty list here
    // and not a not-found error. Only a blank identity makes it fail.
    auto list = svc_.ListInstances(caller, 10);
    if (want == "workflow_not_found") {
      ASSERT_TRUE(list);
      EXPECT_TRUE(list->empty());
    } else {
      EXPECT_EQ(Code(list), want);
    }
  }
  // Completing an interaction the caller cannot see: another user of the enterprise gets
  // not-found; in another enterprise the interaction does not exist, so its revision is 0.
  EXPECT_EQ(Code(svc_.CompleteInteraction({"ent", "u2"}, "q1", "x", {})), "workflow_not_found");
  EXPECT_EQ(Code(svc_.CompleteInteraction({"ent2", "u1"}, "q1", "x", {})), "workflow_revision_conflict");
  // Nothing changed for the owner.
  auto owner = svc_.GetInstance(kOwner, "wfi_a");
  // The table tried to set the status to failed and to complete q1, so queued and pending below
  // show that the refused calls left no trace.
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->status, "queued");
  EXPECT_TRUE(svc_.Events(kOwner, "wfi_a", 0, 10)->empty());
  EXPECT_EQ(svc_.Interactions(kOwner, "wfi_a")->at(0).status, "pending");
}

// The instance id alone is not a unique key. Journals are kept per enterprise and instance, so
// equal ids under ent and ent2 must not share events, node runs or numbering.
TEST_F(ServiceTest, SameInstanceIdInTwoEnterprisesKeepsSeparateJournals) {
  Insert(testing::PlainInstance("ent", "u1", "wfi_same"));
  Insert(testing::PlainInstance("ent2", "u1", "wfi_same"));
  ASSERT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = "wfi_same", .type = "a"}));
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_same", .node_id = "s1"}));
  EXPECT_TRUE(svc_.Events({"ent2", "u1"}, "wfi_same", 0, 10)->empty());
  EXPECT_TRUE(svc_.NodeRuns({"ent2", "u1"}, "wfi_same")->empty());
  // The other enterprise already has an event numbered 1 under this id. Getting 1 here as well
  // shows that each journal counts for itself.
  EXPECT_EQ(svc_.AppendEvent({"ent2", "u1"}, {.instance_id = "wfi_same"})->sequence, 1);
}

// Records how a padded instance id behaves in each read. The instance is found in all of them, but
// Events and NodeRuns return an empty list although one entry of each was stored, while Artifacts
// returns its entry.
TEST_F(ServiceTest, PaddedIds) {
  Insert(Plain("wfi_a"));
  ASSERT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = "wfi_a"}));
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "s1"}));
  ASSERT_TRUE(svc_.CreateArtifact(kOwner, {.instance_id = "wfi_a"}));
  EXPECT_EQ(svc_.GetInstance(kOwner, " wfi_a ")->instance_id, "wfi_a");
  EXPECT_TRUE(svc_.Events(kOwner, " wfi_a ", 0, 10)->empty());
  EXPECT_TRUE(svc_.NodeRuns(kOwner, " wfi_a ")->empty());
  EXPECT_EQ(svc_.Artifacts(kOwner, " wfi_a ")->size(), 1u);
}

// A limit outside 1 to 200 falls back to 50 and is not cut to the nearest bound: 201 gives 50
// rows, not 200. The 205 instances are enough to fill the largest page and still leave five out.
TEST_F(ServiceTest, ListLimitsAndOrder) {
  for (int i = 0; i < 205; ++i) {
    InstanceRecord r = Plain("wfi_" + std::to_string(i));
    // Start times one second apart give a strict order, so wfi_204 is the newest and must come
    // first whatever the limit is.
    r.started_at = testing::T0().Add(std::chrono::seconds(i));
    Insert(r);
  }
  Insert(testing::PlainInstance("ent", "u2", "wfi_other"));
  for (const auto& [limit, want] :
       std::vector<std::pair<int, size_t>>{{0, 50}, {-1, 50}, {201, 50}, {1, 1}, {200, 200}}) {
    auto list = svc_.ListInstances(kOwner, limit);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), want) << limit;
    EXPECT_EQ(list->front().instance_id, "wfi_204") << limit;
    for (size_t i = 1; i < list->size(); ++i)
      EXPECT_TRUE(list->at(i - 1).started_at.After(list->at(i).started_at));
  }
}

// Stored instances are checked again when they are read. One that no longer passes fails the whole
// listing with its own code, but reading a different instance directly still works.
TEST_F(ServiceTest, OneFailingInstanceFailsTheListingButNotOtherReads) {
  Insert(Plain("wfi_a"));
  InstanceRecord prod = Plain("wfi_prod");
  prod.production_context = workflow::testing::V2Context();
  // The policy pin is derived from the very context stored beside it, so the two agree when the
  // instance is inserted.
  prod.execution_policy = ExecutionPolicyPinFromProductionRunContext(*prod.production_context);
  Insert(prod);
  // Shows that both instances pass before the failure is switched on, so the errors further down
  // come from the changed check alone.
  ASSERT_TRUE(svc_.ListInstances(kOwner, 10));
  ASSERT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = "wfi_prod"}));
  // The method check now refuses what it accepted when the instance was stored.
  const std::string code = "video_production_method_snapshot_content_hash_mismatch";
  // The service keeps using this same object, so the scripted failure takes effect at its next
  // check without building the service again.
  video_.fail["method"] = code;
  EXPECT_EQ(Code(svc_.ListInstances(kOwner, 10)), code);
  EXPECT_EQ(Code(svc_.GetInstance(kOwner, "wfi_prod")), code);
  EXPECT_EQ(Code(svc_.AppendEvent(kOwner, {.instance_id = "wfi_prod"})), code);
  EXPECT_EQ(Code(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_prod"})), code);
  EXPECT_EQ(Code(svc_.GetInstance(kOwner, "wfi_a")), "");
}

// The finish time follows the status on each update: failed, succeeded, canceled, timed_out and
// unknown set it, and other statuses, even unrecognized ones, clear it.
TEST_F(ServiceTest, UpdateSetsAndClearsTheFinishTime) {
  Insert(Plain("wfi_a"));
  json::Object out;
  out.Set("k", 1);
  // Finished and unfinished statuses mostly alternate, so a finish time left over from the step
  // before would show up as a failure.
  const std::vector<std::pair<std::string, bool>> steps = {
      {"failed", true},   {"queued", false},  {"succeeded", true}, {"checkpoint_returned", false},
      {"canceled", true}, {"running", false}, {"timed_out", true}, {"unknown", true},
      {"anything", false}};
  for (const auto& [status, finished] : steps) {
    // Moves on before each update, so a timestamp kept from the previous step cannot equal the
    // current time by chance.
    clock_.Advance(std::chrono::seconds(1));
    auto r = svc_.UpdateInstance(kOwner, "wfi_a", status, out, ExecutionError{.code = "c", .message = "m"});
    ASSERT_TRUE(r) << status;
    EXPECT_EQ(r->finished_at.has_value(), finished) << status;
    if (finished) {
      EXPECT_TRUE(r->finished_at->SameInstant(clock_.Now()));
    }
    EXPECT_TRUE(r->updated_at.SameInstant(clock_.Now()));
    EXPECT_EQ(svc_.GetInstance(kOwner, "wfi_a")->status, status);
  }
  // An absent output and error replace the stored ones with nothing; they do not mean leave as is.
  // Both were set by the steps above, so the two checks below have something to lose.
  auto cleared = svc_.UpdateInstance(kOwner, "wfi_a", "running", std::nullopt, std::nullopt);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(svc_.GetInstance(kOwner, "wfi_a")->output);
  EXPECT_FALSE(svc_.GetInstance(kOwner, "wfi_a")->error);
}

// Both ways of writing the input check the changed instance before storing it, and a refusal
// leaves the stored input and update time as they were.
TEST_F(ServiceTest, AChangeThatWouldFailTheCheckIsRefused) {
  InstanceRecord app =
      testing::ApplicationBoundedInstance(testing::VideoBoundedInstance("ent", "u1", "wfi_app"));
  Insert(app);
  json::Object bad;
  // The stored topic is the text launch, so a number has the wrong type for this application's
  // input.
  bad.Set("topic", 5);
  // The code is taken from the first call instead of being spelled out. What matters is that it is
  // an error and that the swap below gives the same one.
  const std::string want = Code(svc_.UpdateInstanceInput(kOwner, "wfi_app", bad));
  EXPECT_NE(want, "");
  EXPECT_EQ(Code(svc_.CompareAndSwapInstanceInput(kOwner, "wfi_app", bad, testing::T0())), want);
  auto stored = svc_.GetInstance(kOwner, "wfi_app");
  ASSERT_TRUE(stored) << stored.error().text();
  EXPECT_EQ(*stored->input.FindString("topic"), "launch");
  EXPECT_TRUE(stored->updated_at.SameInstant(testing::T0()));

  json::Object good;
  good.Set("topic", "autumn");
  EXPECT_TRUE(svc_.UpdateInstanceInput(kOwner, "wfi_app", good));
}

// The update time doubles as the version for the swap, so each successful swap has to leave a
// later time than it found, even while the clock stands still.
TEST_F(ServiceTest, CompareAndSwapInputMovesTimeForward) {
  Insert(Plain("wfi_a"));
  const base::Timestamp stored = testing::T0().Add(std::chrono::hours(1));  // later than the clock
  ASSERT_TRUE(svc_.CompareAndSwapInstanceInput(kOwner, "wfi_a", {}, testing::T0()));
  auto first = svc_.GetInstance(kOwner, "wfi_a");
  // The clock reads T0, which is not after T0: the new time is T0 + 1ms.
  EXPECT_TRUE(first->updated_at.SameInstant(testing::T0().Add(std::chrono::milliseconds(1))));
  // The first swap moved the stored time to T0 + 1ms, so a writer still holding T0 is out of date
  // and gets a conflict.
  EXPECT_EQ(Code(svc_.CompareAndSwapInstanceInput(kOwner, "wfi_a", {}, testing::T0())),
            "workflow_instance_conflict");
  clock_.Advance(std::chrono::microseconds(2500));
  // The clock now reads T0 + 2.5ms, which is later than the stored T0 + 1ms, so the clock is used,
  // cut to whole milliseconds: T0 + 2ms. The padded id is accepted by this call.
  auto second = svc_.CompareAndSwapInstanceInput(kOwner, " wfi_a ", {}, first->updated_at);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->updated_at.SameInstant(testing::T0().Add(std::chrono::milliseconds(2))));
  (void)stored;
}

TEST_F(ServiceTest, AdvanceProductionContext) {
  InstanceRecord prod = Plain("wfi_prod");
  prod.production_context = workflow::testing::V1Context();
  prod.execution_policy = ExecutionPolicyPinFromProductionRunContext(*prod.production_context);
  Insert(prod);
  // Builds a valid step from revision 1 to 2: the parent is the stored revision, a change request
  // is named and the binding points at the new manifest. Each case starts from a fresh copy and
  // spoils one thing.
  auto next_of = [] {
    ProductionRunContext next = workflow::testing::V1Context();
    next.manifest.revision = 2;
    next.manifest.parent_revision = 1;
    next.manifest.change_summary.change_request_id = "cr-1";
    next.binding.manifest_revision = 2;
    // Has to come after the edits above. The cases that change the manifest again reseal for the
    // same reason, so that their refusal comes from the edited field and not from an outdated
    // seal.
    workflow::testing::Reseal(next);
    return next;
  };
  using Edit = std::function<void(ProductionRunContext&, int64_t&)>;
  // The order matters: the one accepted case stands last, because it moves the stored context to
  // revision 2. The refusals before it rely on revision 1 still being stored.
  const std::vector<std::tuple<const char*, Edit, std::string>> cases = {
      {"invalid next context", [](ProductionRunContext& c, int64_t&) { c.schema = ""; },
       "production_run_context_schema_unsupported"},
      {"stale expected revision", [](ProductionRunContext&, int64_t& e) { e = 0; },
       "production_manifest_revision_stale"},
      {"same revision",
       [](ProductionRunContext& c, int64_t&) {
         // Valid as a context of its own, with revision 1 and parent 0, but no step forward from
         // the stored revision 1.
         c.manifest.revision = 1;
         c.manifest.parent_revision = 0;
         c.binding.manifest_revision = 1;
         workflow::testing::Reseal(c);
       },
       "production_manifest_revision_transition_invalid"},
      {"not approved",
       [](ProductionRunContext& c, int64_t&) {
         c.manifest.status = "draft";
         workflow::testing::Reseal(c);
       },
       "production_manifest_revision_transition_invalid"},
      {"no change request",
       [](ProductionRunContext& c, int64_t&) {
         // A change request id of spaces only counts as missing.
         c.manifest.change_summary.change_request_id = " ";
         workflow::testing::Reseal(c);
       },
       "production_manifest_revision_transition_invalid"},
      {"another owner",
       [](ProductionRunContext& c, int64_t&) {
         c.manifest.owner_user_id = "u2";
         workflow::testing::Reseal(c);
       },
       "production_manifest_revision_transition_invalid"},
      {"provider policy changed",
       [](ProductionRunContext& c, int64_t&) { c.binding.provider_policy_hash = Hash('8'); },
       "production_run_binding_revision_transition_invalid"},
      {"approved later revision", [](ProductionRunContext&, int64_t&) {}, ""},
  };
  for (const auto& [name, edit, want] : cases) {
    ProductionRunContext next = next_of();
    // Matches the stored revision. The stale case overwrites it with 0 through its second
    // parameter.
    int64_t expected = 1;
    edit(next, expected);
    EXPECT_EQ(Code(svc_.AdvanceProductionContext(kOwner, "wfi_prod", expected, next)), want) << name;
  }
  EXPECT_EQ(svc_.GetInstance(kOwner, "wfi_prod")->production_context->manifest.revision, 2);
  InstanceRecord plain = Plain("wfi_plain");
  Insert(plain);
  // An instance stored without a production context has nothing to advance from, so even a valid
  // next context is refused.
  EXPECT_EQ(Code(svc_.AdvanceProductionContext(kOwner, "wfi_plain", 1, next_of())),
            "production_run_context_required");
}

TEST_F(ServiceTest, EventsAreNumberedAndPaged) {
  Insert(Plain("wfi_a"));
  // The caller's sequence is ignored. The three events given 7, 1 and 99 are stored as 1, 2 and 3.
  for (int64_t given : {7, 1, 99})
    ASSERT_TRUE(svc_.AppendEvent(kOwner, {.sequence = given, .instance_id = "wfi_a"}));
  const base::Timestamp preset = testing::T0().Add(std::chrono::hours(-5));
  // The fourth event keeps what may be preset: its id, once trimmed, and its creation time, even
  // though that lies five hours before the earlier events. Only the sequence is replaced, so 1
  // becomes 4.
  auto fourth = svc_.AppendEvent(
      kOwner, {.event_id = " ev-4 ", .sequence = 1, .instance_id = "wfi_a", .created_at = preset});
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->sequence, 4);
  EXPECT_EQ(fourth->event_id, "ev-4");
  EXPECT_EQ(fourth->created_at, preset);
  // Recorded without the copy back, numbered and stamped the same way.
  ASSERT_TRUE(svc_.RecordEvent(kOwner, {.sequence = 1, .instance_id = "wfi_a", .type = "recorded"}));
  // The first number is the last sequence already seen and is itself excluded, so after 2 with a
  // limit of 1 gives event 3. Asking after 5, the highest so far, gives an empty page and no
  // error.
  auto page = svc_.Events(kOwner, "wfi_a", 2, 1);
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ(page->at(0).sequence, 3);
  EXPECT_TRUE(svc_.Events(kOwner, "wfi_a", 5, 10)->empty());
  const Event recorded = svc_.Events(kOwner, "wfi_a", 4, 1)->at(0);
  EXPECT_EQ(recorded.type, "recorded");
  EXPECT_EQ(recorded.sequence, 5);
  EXPECT_TRUE(RE2::FullMatch(recorded.event_id, "wfe_[0-9a-f]{24}"));
  EXPECT_TRUE(recorded.created_at.SameInstant(clock_.Now()));
  EXPECT_TRUE(RE2::FullMatch(page->at(0).event_id, "wfe_[0-9a-f]{24}"));

  // Together with the five above this makes 605 events, enough to fill the largest page of 500. A
  // limit outside 1 to 500 falls back to 200, so 501 returns fewer events than 500 does.
  for (int i = 0; i < 600; ++i) ASSERT_TRUE(svc_.AppendEvent(kOwner, {.instance_id = "wfi_a"}));
  for (const auto& [limit, want] :
       std::vector<std::pair<int, size_t>>{{0, 200}, {-1, 200}, {501, 200}, {500, 500}, {1, 1}}) {
    EXPECT_EQ(svc_.Events(kOwner, "wfi_a", 0, limit)->size(), want) << limit;
  }
}

// A node run is identified by node and attempt within its instance. Saving the pair again replaces
// the record, and a new attempt adds one.
TEST_F(ServiceTest, NodeRunsReplaceByNodeAndAttempt) {
  Insert(Plain("wfi_a"));
  ASSERT_TRUE(
      svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "n", .attempt = 1, .status = "ready"}));
  // Attempt 0 is stored as 1 and so replaces the run saved just before. The given run id is kept
  // with its trailing space, whereas event ids are trimmed.
  auto replaced = svc_.SaveNodeRun(
      kOwner,
      {.node_run_id = "keep ", .instance_id = "wfi_a", .node_id = "n", .attempt = 0, .status = "running"});
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->attempt, 1);
  EXPECT_EQ(replaced->node_run_id, "keep ");
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "n", .attempt = 2}));
  auto runs = svc_.NodeRuns(kOwner, "wfi_a");
  ASSERT_EQ(runs->size(), 2u);
  EXPECT_EQ(runs->at(0).status, "running");

  Insert(Plain("wfi_b"));
  // Saved as b2, a1, b1 and read back as a1, b1, b2: the listing sorts by node and then by
  // attempt, not by time of saving.
  for (auto [node, attempt] : std::vector<std::pair<std::string, int64_t>>{{"b", 2}, {"a", 1}, {"b", 1}}) {
    ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_b", .node_id = node, .attempt = attempt}));
  }
  std::vector<std::string> order;
  auto b_runs = svc_.NodeRuns(kOwner, "wfi_b");
  ASSERT_TRUE(b_runs);
  for (const NodeRun& r : *b_runs) order.push_back(r.node_id + std::to_string(r.attempt));
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "b2"}));
}

// What a refreshed view must equal: the latest-run view of a full read.
void ExpectViewMatches(Service& svc, std::string_view instance_id, NodeRunView& view, std::string_view step) {
  // Refreshes the caller's own view, which keeps its state from step to step, and then compares it
  // with a result worked out anew from all runs. No save may happen between the two reads.
  ASSERT_TRUE(svc.RefreshNodeRunView(kOwner, instance_id, view)) << step;
  auto runs = svc.NodeRuns(kOwner, instance_id);
  ASSERT_TRUE(runs) << step;
  const LatestRuns full = LatestNodeRuns(*runs);
  // The loop below walks only the full result, so this size check is what catches a node the view
  // holds in excess.
  ASSERT_EQ(view.latest().size(), full.size()) << step;
  for (const auto& [node_id, run] : full) {
    auto it = view.latest().find(node_id);
    ASSERT_NE(it, view.latest().end()) << step << " " << node_id;
    EXPECT_EQ(json::Encode(it->second).value_or(""), json::Encode(run).value_or(""))
        << step << " " << node_id;
  }
}

TEST_F(ServiceTest, NodeRunViewFollowsEverySave) {
  Insert(Plain("wfi_a"));
  Insert(Plain("wfi_b"));
  NodeRunView view;
  ExpectViewMatches(svc_, "wfi_a", view, "empty");
  EXPECT_TRUE(view.TakeChanged().empty());
  struct Save {
    std::string instance, node;
    int64_t attempt;
    std::string status;
  };
  // Appends, replacements in place, attempts out of order, another instance's journal.
  const std::vector<Save> saves = {
      {"wfi_a", "n1", 1, "running"},   {"wfi_a", "n1", 1, "succeeded"}, {"wfi_a", "n2", 2, "failed"},
      {"wfi_b", "n2", 5, "succeeded"}, {"wfi_a", "n2", 1, "succeeded"}, {"wfi_a", "n0", 1, "running"},
      {"wfi_a", "n2", 2, "retrying"},  {"wfi_a", "n2", 3, "running"},   {"wfi_a", "n0", 1, "skipped"},
  };
  for (size_t i = 0; i < saves.size(); ++i) {
    const Save& save = saves[i];
    NodeRun run{
        .instance_id = save.instance, .node_id = save.node, .attempt = save.attempt, .status = save.status};
    // The step number makes each output unique, so comparing outputs further down tells whether
    // this very save became the node's latest run.
    run.output.Set("step", static_cast<int64_t>(i));
    ASSERT_TRUE(svc_.SaveNodeRun(kOwner, run));
    ExpectViewMatches(svc_, "wfi_a", view, "save " + std::to_string(i));
    // Taking the changed nodes also empties the list. That is why the save to wfi_b can be
    // expected to report nothing, although the step before it changed n2.
    const std::vector<std::string> changed = view.TakeChanged();
    // A save that did not become the latest run of its node need not be reported, so the check
    // applies only when the view now shows this save's output.
    if (save.instance == "wfi_a" && view.latest().at(save.node).output == run.output) {
      EXPECT_NE(std::find(changed.begin(), changed.end(), save.node), changed.end()) << i;
    }
    if (save.instance == "wfi_b") {
      EXPECT_TRUE(changed.empty()) << i;
    }
  }
  // Many saves of few runs, refreshed now and then: the view still sees each place's last
  // save once the store has dropped the older record of them.
  for (int64_t i = 0; i < 120; ++i) {
    // The remainders by 3 and 2 give six pairs of node and attempt, each saved 20 times. The
    // journal hardly grows while the number of saves does.
    NodeRun run{.instance_id = "wfi_a", .node_id = "n" + std::to_string(i % 3), .attempt = 1 + i % 2};
    run.output.Set("again", i);
    ASSERT_TRUE(svc_.SaveNodeRun(kOwner, run));
    if (i % 7 == 0) ExpectViewMatches(svc_, "wfi_a", view, "again " + std::to_string(i));
  }
  // The last pass of the loop, 119, is a multiple of 7 and was already refreshed, so this refresh
  // finds no new save and must leave the view correct.
  ExpectViewMatches(svc_, "wfi_a", view, "after the saves again");
  // Two saves between refreshes, and a view of one instance handed to another.
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "n3", .attempt = 1}));
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "n1", .attempt = 2}));
  ExpectViewMatches(svc_, "wfi_a", view, "two saves");
  // The view still holds the nodes of wfi_a. Refreshing it for wfi_b has to drop them all, not
  // merge the two instances.
  ExpectViewMatches(svc_, "wfi_b", view, "other instance");
  // A refresh that cannot reach the instance must fail with the same code as the plain read, both
  // for an unknown id and for another user's instance.
  EXPECT_EQ(Code(svc_.RefreshNodeRunView(kOwner, "wfi_missing", view)),
            Code(svc_.NodeRuns(kOwner, "wfi_missing")));
  EXPECT_EQ(Code(svc_.RefreshNodeRunView({"ent", "u2"}, "wfi_a", view)),
            Code(svc_.NodeRuns({"ent", "u2"}, "wfi_a")));
}

// Stamps let a reader find out which places of a journal changed since it last looked. They hold
// one generation for the journal and one revision for each place.
TEST(NodeRunJournalsTest, OnlySavesKeepTheStamps) {
  NodeRunJournals journals;
  journals.Save("k", {.node_run_id = "r1", .node_id = "n", .attempt = 1});
  journals.Save("k", {.node_run_id = "r2", .node_id = "n", .attempt = 2});
  // Same node and attempt as r1, so it takes over place 0 and the journal stays at two entries.
  // Place 0 then has the newer revision although it comes first.
  journals.Save("k", {.node_run_id = "r1b", .node_id = "n", .attempt = 1});
  const NodeRunJournals::Stamps* stamps = journals.StampsOf("k");
  ASSERT_NE(stamps, nullptr);
  // Copied out because the changes below drop the stamps this pointer leads to.
  const uint64_t generation = stamps->generation;
  EXPECT_EQ(journals.map().at("k").at(0).node_run_id, "r1b");
  EXPECT_EQ(stamps->revision.size(), 2u);
  EXPECT_GT(stamps->revision[0], stamps->revision[1]);
  // Every other way of changing a journal drops its stamps; the next save makes new ones.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"mutable", [&] { journals.Mutable("k").pop_back(); }},
      {"erase", [&] { journals.Erase("k"); }},
      {"replace",
       [&] {
         journals.Replace({{"k", {NodeRun{.node_run_id = "x", .node_id = "m", .attempt = 1}}}});
       }},
  };
  // Carried from one change to the next, so that each new generation must exceed all earlier ones,
  // even after an erase. A reader that remembers an old generation can then tell that its
  // revisions no longer apply.
  uint64_t last = generation;
  for (const auto& [name, change] : changes) {
    change();
    EXPECT_EQ(journals.StampsOf("k"), nullptr) << name;
    journals.Save("k", {.node_run_id = "s", .node_id = "n", .attempt = 9});
    ASSERT_NE(journals.StampsOf("k"), nullptr) << name;
    EXPECT_GT(journals.StampsOf("k")->generation, last) << name;
    // The new stamps must also cover entries that did not come through Save. After the replace the
    // journal holds x and s, so two revisions are expected although only s was saved.
    EXPECT_EQ(journals.StampsOf("k")->revision.size(), journals.map().at("k").size()) << name;
    last = journals.StampsOf("k")->generation;
  }
}

TEST_F(ServiceTest, NodeRunViewAfterTheJournalIsLoaded) {
  // The loaded journal holds one node and attempt twice; of the two the first one counts.
  application::testing::TempDir dir;
  const std::filesystem::path path = dir.path() / "state.json";
  {
    // A separate service writes the file, so the one under test keeps a different journal until it
    // loads this one.
    Service other(clock_, video_);
    ASSERT_TRUE(other.InsertInstance(Plain("wfi_a")));
    ASSERT_TRUE(other.SaveNodeRun(kOwner, {.node_run_id = "wfn_first",
                                           .instance_id = "wfi_a",
                                           .node_id = "n",
                                           .attempt = 1,
                                           .status = "failed"}));
    ASSERT_TRUE(other.SaveNodeRun(kOwner, {.node_run_id = "wfn_second",
                                           .instance_id = "wfi_a",
                                           .node_id = "n",
                                           .attempt = 7,
                                           .status = "succeeded"}));
    ASSERT_TRUE(other.SaveMemory(path));
  }
  // Two runs with the same node and attempt cannot be made through SaveNodeRun, since the second
  // would replace the first. The second is saved as attempt 7 and changed to 1 in the file's text.
  std::string text = application::testing::ReadFile(path);
  const size_t at = text.find("\"attempt\":7");
  ASSERT_NE(at, std::string::npos);
  // The searched text is 11 characters long: two quotes, the seven letters, the colon and the
  // digit. The replacement has the same length.
  text.replace(at, 11, "\"attempt\":1");
  application::testing::WriteFile(path, text);

  Insert(Plain("wfi_a"));
  // Node m exists only in memory and not in the file, so the load has to remove it from a view
  // that has already seen it.
  ASSERT_TRUE(
      svc_.SaveNodeRun(kOwner, {.instance_id = "wfi_a", .node_id = "m", .attempt = 1, .status = "running"}));
  NodeRunView view;
  ExpectViewMatches(svc_, "wfi_a", view, "before load");
  ASSERT_TRUE(svc_.LoadMemory(path));
  ExpectViewMatches(svc_, "wfi_a", view, "after load");
  EXPECT_EQ(view.latest().at("n").node_run_id, "wfn_first");
  const std::vector<std::string> changed = view.TakeChanged();
  EXPECT_NE(std::find(changed.begin(), changed.end(), "m"), changed.end());
  // Carries the id of the second duplicate but lands on the first one, because records are matched
  // by node and attempt and not by run id. The view shows running only because the entry that
  // counts was replaced.
  ASSERT_TRUE(svc_.SaveNodeRun(kOwner, {.node_run_id = "wfn_second",
                                        .instance_id = "wfi_a",
                                        .node_id = "n",
                                        .attempt = 1,
                                        .status = "running"}));
  ExpectViewMatches(svc_, "wfi_a", view, "save after load");
  EXPECT_EQ(view.latest().at("n").status, "running");
}

// Missing fields are filled in and a given creation time is kept. The listing runs from oldest to
// newest.
TEST_F(ServiceTest, ArtifactDefaultsAndOrder) {
  Insert(Plain("wfi_a"));
  clock_.Advance(std::chrono::seconds(10));
  auto made = svc_.CreateArtifact(kOwner, {.artifact_id = "art", .instance_id = "wfi_a"});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->type, "workflow_result");
  EXPECT_EQ(made->content_type, "application/json");
  EXPECT_TRUE(made->created_at.SameInstant(clock_.Now()));
  // Only an empty content type gets the default; a single space is kept as given. The creation
  // time T0 lies ten seconds before the first artifact's, so this one is listed first although it
  // was made later.
  auto blank =
      svc_.CreateArtifact(kOwner, {.instance_id = "wfi_a", .content_type = " ", .created_at = testing::T0()});
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->content_type, " ");
  // Using an artifact id again adds another artifact and replaces nothing, which gives three in
  // the list. Interactions treat a repeated id the other way.
  ASSERT_TRUE(svc_.CreateArtifact(kOwner, {.artifact_id = "art", .instance_id = "wfi_a"}));
  auto all = svc_.Artifacts(kOwner, "wfi_a");
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(0).artifact_id, blank->artifact_id);
}

TEST_F(ServiceTest, InteractionsLifecycle) {
  Insert(Plain("wfi_a"));
  // A new interaction starts at revision 1. Leaving the revision unset gives 1, while asking for 2
  // is refused.
  EXPECT_EQ(Code(svc_.CreateInteraction(kOwner, {.instance_id = "wfi_a", .core_interaction_revision = 2})),
            "workflow_interaction_revision_invalid");
  json::Object schema =
      *base::json::Read(R"({"type":"object","properties":{"ok":{"type":"boolean"}},"required":["ok"]})")
           ->IfObject();
  // The given status is ignored, since an interaction is created pending even when the caller says
  // completed.
  auto made = svc_.CreateInteraction(
      kOwner, {.instance_id = "wfi_a", .node_id = "s1", .status = "completed", .input_schema = schema});
  ASSERT_TRUE(made);
  EXPECT_EQ(made->core_interaction_revision, 1);
  EXPECT_EQ(made->status, "pending");
  EXPECT_TRUE(RE2::FullMatch(made->interaction_id, "wfiq_[0-9a-f]{24}"));

  EXPECT_EQ(Code(svc_.CompleteInteractionCAS(kOwner, made->interaction_id, 0, {}, "u1")),
            "workflow_revision_conflict");
  // An unknown id is answered differently by the two calls. This one takes the revision from the
  // stored interaction, gets 0 for a missing one and ends in the revision conflict, while the next
  // passes 1 and gets as far as not found.
  EXPECT_EQ(Code(svc_.CompleteInteraction(kOwner, "missing", "u1", {})), "workflow_revision_conflict");
  EXPECT_EQ(Code(svc_.CompleteInteractionCAS(kOwner, "missing", 1, {}, "u1")), "workflow_not_found");
  EXPECT_EQ(Code(svc_.CompleteInteractionCAS(kOwner, made->interaction_id, 2, {}, "u1")),
            "workflow_revision_conflict");
  json::Object wrong;
  // The schema wants a boolean. The refused answer must leave the interaction pending, so that a
  // correct one can still complete it.
  wrong.Set("ok", "yes");
  EXPECT_NE(Code(svc_.CompleteInteractionCAS(kOwner, made->interaction_id, 1, wrong, "u1")), "");
  EXPECT_EQ(svc_.Interactions(kOwner, "wfi_a")->at(0).status, "pending");

  json::Object answer;
  answer.Set("ok", true);
  clock_.Advance(std::chrono::seconds(3));
  auto done = svc_.CompleteInteraction(kOwner, made->interaction_id, "workflow:auto", answer);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->actor_id, "workflow:auto");
  EXPECT_EQ(done->core_interaction_revision, 1);
  EXPECT_TRUE(done->completed_at->SameInstant(clock_.Now()));
  // Completing leaves the revision at 1, so a second attempt meets a matching revision and is
  // turned away by the status instead.
  EXPECT_EQ(Code(svc_.CompleteInteraction(kOwner, made->interaction_id, "u1", answer)),
            "workflow_interaction_not_pending");

  // Same id again replaces; listing is oldest first and per enterprise.
  ASSERT_TRUE(svc_.CreateInteraction(kOwner, {.interaction_id = "q",
                                              .instance_id = "wfi_a",
                                              .prompt = "first",
                                              .created_at = testing::T0().Add(std::chrono::hours(2))}));
  // Replaces the first q and moves it from two hours after T0 to two hours before, which puts it
  // ahead of the interaction made at T0.
  ASSERT_TRUE(svc_.CreateInteraction(kOwner, {.interaction_id = "q",
                                              .instance_id = "wfi_a",
                                              .prompt = "second",
                                              .created_at = testing::T0().Add(std::chrono::hours(-2))}));
  Insert(testing::PlainInstance("ent2", "u1", "wfi_a"));
  // Same interaction and instance id in another enterprise. The owner's q must still read second
  // afterwards.
  ASSERT_TRUE(svc_.CreateInteraction({"ent2", "u1"}, {.interaction_id = "q", .instance_id = "wfi_a"}));
  auto list = svc_.Interactions(kOwner, "wfi_a");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(list->at(0).prompt, "second");
  EXPECT_EQ(list->at(1).interaction_id, made->interaction_id);
}

TEST_F(ServiceTest, InteractionControls) {
  Insert(Plain("wfi_a"));
  auto q = svc_.CreateInteraction(kOwner, {.interaction_id = "q1", .instance_id = "wfi_a", .node_id = "a"});
  ASSERT_TRUE(q);
  const InteractionControl control{.contract_identity = {"c1", "r1", "published"},
                                   .remote_pause_ref = {"pause-1", 1},
                                   .source_node_id = "a",
                                   .source_attempt = 1,
                                   .source_invocation_id = "inv-1"};
  using Edit = std::function<void(Interaction&, InteractionControl&)>;
  // The last three cases depend on each other: the first attach stores the control, repeating the
  // identical one succeeds without harm, and a different one for the same interaction is a
  // conflict. The refusals before them must not have attached anything.
  const std::vector<std::tuple<const char*, Edit, std::string>> cases = {
      {"letter case of the lifecycle",
       [](Interaction&, InteractionControl& c) { c.contract_identity.lifecycle_state = "Published"; },
       "workflow_interaction_control_invalid"},
      {"another node", [](Interaction&, InteractionControl& c) { c.source_node_id = "b"; },
       "workflow_interaction_control_invalid"},
      {"attempt 0", [](Interaction&, InteractionControl& c) { c.source_attempt = 0; },
       "workflow_interaction_control_invalid"},
      {"no pause token",
       [](Interaction&, InteractionControl& c) { c.remote_pause_ref.harness_pause_token = ""; },
       "workflow_interaction_control_invalid"},
      {"unknown interaction", [](Interaction& i, InteractionControl&) { i.interaction_id = "q9"; },
       "workflow_not_found"},
      {"other instance", [](Interaction& i, InteractionControl&) { i.instance_id = "wfi_b"; },
       "workflow_not_found"},
      {"first attach", [](Interaction&, InteractionControl&) {}, ""},
      {"same control again", [](Interaction&, InteractionControl&) {}, ""},
      {"another pause token",
       [](Interaction&, InteractionControl& c) { c.remote_pause_ref.harness_pause_token = "p2"; },
       "workflow_interaction_control_conflict"},
  };
  for (const auto& [name, edit, want] : cases) {
    // Edited on copies, so that no case sees the changes made by the one before.
    Interaction in = *q;
    InteractionControl c = control;
    edit(in, c);
    EXPECT_EQ(Code(svc_.AttachInteractionControl(kOwner, in, c)), want) << name;
  }
  // The refused p2 has not replaced the stored token. The interaction id is trimmed here, and one
  // that is blank after trimming is simply not found.
  EXPECT_EQ(svc_.InteractionControlFor(kOwner, " q1 ")->remote_pause_ref.harness_pause_token, "pause-1");
  EXPECT_EQ(Code(svc_.InteractionControlFor(kOwner, " ")), "workflow_not_found");
}

// Of many threads answering the same pending interaction exactly one may succeed. The others must
// learn that it is no longer pending, not get some other error.
TEST_F(ServiceTest, ConcurrentCompletionsHaveOneWinner) {
  Insert(Plain("wfi_a"));
  for (int round = 0; round < 20; ++round) {
    auto q = svc_.CreateInteraction(kOwner, {.instance_id = "wfi_a", .node_id = "s1"});
    ASSERT_TRUE(q);
    constexpr int kThreads = 16;
    std::atomic<int> wins{0}, not_pending{0}, other{0};
    // Holds the threads back until all have been created, so that they reach the completion close
    // together instead of one after the other.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it. The rest is
      // captured by reference, which holds because the threads are joined before the round ends.
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        json::Object answer;
        answer.Set("by", t);
        // All threads pass revision 1, and it stays the right one after the winner is done, so the
        // losers fail on the status and not with a revision conflict.
        auto r = svc_.CompleteInteractionCAS(kOwner, q->interaction_id, 1, answer, "u" + std::to_string(t));
        if (r) {
          ++wins;
        } else if (r.error().text() == "workflow_interaction_not_pending") {
          ++not_pending;
        } else {
          ++other;
        }
      });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(not_pending.load(), kThreads - 1);
    EXPECT_EQ(other.load(), 0);
  }
}

TEST_F(ServiceTest, ConcurrentAppendsKeepSequencesWhole) {
  Insert(Plain("wfi_a"));
  constexpr int kThreads = 16, kEach = 50;
  std::vector<std::thread> threads;
  // Each thread writes only to its own inner list, and the outer one gets its full size before the
  // threads start, so no lock is needed here.
  std::vector<std::vector<int64_t>> seen(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto e = svc_.AppendEvent(kOwner, {.instance_id = "wfi_a", .type = "t" + std::to_string(t)});
        if (e) seen[t].push_back(e->sequence);
        // Readers and other writers run beside the appends.
        (void)svc_.SaveNodeRun(
            kOwner, {.instance_id = "wfi_a", .node_id = "n" + std::to_string(t), .attempt = i + 1});
        (void)svc_.Events(kOwner, "wfi_a", 0, 5);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Numbers handed out twice would merge in the set. With 16 threads of 50 appends, 800 distinct
  // values from 1 to 800 leave room for neither a duplicate nor a gap.
  std::set<int64_t> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 1);
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
  // 500 is the largest page Events grants; asking for all 800 would fall back to 200. The loop
  // therefore checks that the first 500 are stored in order from 1.
  auto stored = svc_.Events(kOwner, "wfi_a", 0, 500);
  for (size_t i = 0; i < stored->size(); ++i) EXPECT_EQ(stored->at(i).sequence, static_cast<int64_t>(i) + 1);
  // Each thread saves its own node with attempts 1 to 50, which makes 800 separate runs. Counting
  // from 0 would lose one per node, because attempt 0 is stored as 1 and would be replaced by the
  // next save.
  EXPECT_EQ(svc_.NodeRuns(kOwner, "wfi_a")->size(), static_cast<size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace workflow::runtimev1
