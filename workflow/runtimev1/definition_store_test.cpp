/*
 * Drives a Service against a fake clock and scripted video contracts and checks how it stores,
 * versions, lists and starts definitions, and how it pages and recovers instances. Each test gets
 * a fresh fixture, seeds it through the service's own calls and compares ids, sizes or error
 * codes. Time is set by hand, through record timestamps or by advancing the clock, so sort orders
 * are exact and ties are deliberate.
 */
#include <gtest/gtest.h>

#include "workflow/runtimev1/service.h"
#include "workflow/runtimev1/test_fixture.h"
#include "workflow/video/testing_video_contracts.h"

namespace json = base::json;

namespace workflow::runtimev1 {
namespace {

using workflow::testing::Code;

// Owns most definitions here. ListingAndIsolation adds u2 of the same enterprise, to show that
// definitions belong to a user and not to the enterprise.
const Identity kOwner{"ent", "u1"};

// The user is derived from the enterprise, so an instance of "e1" belongs to "u-e1" and later
// calls must use that pair. Start and update time are equal, so the seconds after T0 alone fix its
// place in a listing.
InstanceRecord At(const std::string& enterprise, const std::string& id, const std::string& status,
                  int seconds) {
  InstanceRecord r = testing::PlainInstance(enterprise, "u-" + enterprise, id);
  r.status = status;
  r.started_at = testing::T0().Add(std::chrono::seconds(seconds));
  r.updated_at = r.started_at;
  return r;
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() : svc_(clock_, video_) {}
  // ASSERT_TRUE returns from this helper, not from the calling test, so a refused insert is
  // recorded with its id while the test runs on.
  void Insert(const InstanceRecord& r) { ASSERT_TRUE(svc_.InsertInstance(r)) << r.instance_id; }
  std::vector<std::string> Ids(const std::vector<InstanceRecord>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.instance_id);
    return out;
  }

  // The clock and the contracts must be declared before svc_: its constructor takes them, and
  // tests change them later and expect the service to notice. Destruction in reverse order then
  // removes the service first.
  base::FakeClock clock_{testing::T0()};
  workflow::testing::ScriptedVideoContracts video_;
  Service svc_;
};

TEST_F(StoreTest, RecoverableInstancesAcrossIdentities) {
  Insert(At("e1", "a", "running", 1));
  Insert(At("e2", "b", "waiting_user", 3));
  Insert(At("e1", "c", "queued", 2));
  // "Running" with a capital is left out as well, so recovery compares the status exactly, unlike
  // the workflow listing. At second 9 these records would head the result if they got through.
  for (const char* done : {"succeeded", "failed", "canceled", "paused", "Running"}) {
    Insert(At("e1", std::string("x-") + done, done, 9));
  }
  // A limit of 0 returns all three, latest update first: b at 3, c at 2, a at 1.
  RecoverableInstancesResult all = svc_.RecoverableInstances(0);
  EXPECT_FALSE(all.error);
  EXPECT_EQ(Ids(all.instances), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(Ids(svc_.RecoverableInstances(1).instances), std::vector<std::string>{"b"});

  // One invalid instance: the others come back beside an error naming it.
  InstanceRecord late = At("e1", "late", "running", 5);
  Insert(late);
  video_.fail["method"] = "video_method_invalid";
  InstanceRecord prod = At("e1", "prod", "running", 6);
  prod.production_context = workflow::testing::V2Context();
  prod.execution_policy = ExecutionPolicyPinFromProductionRunContext(*prod.production_context);
  // The contract must pass while prod is stored and fail again afterwards, so that the record
  // turns invalid only when recovery reads it.
  video_.fail.clear();
  Insert(prod);
  video_.fail["method"] = "video_method_invalid";
  // A negative limit works like 0. At second 6 prod would come before late at 5, but it shows up
  // in the error alone.
  RecoverableInstancesResult mixed = svc_.RecoverableInstances(-5);
  EXPECT_EQ(Ids(mixed.instances), (std::vector<std::string>{"late", "b", "c", "a"}));
  ASSERT_TRUE(mixed.error);
  EXPECT_EQ(mixed.error->text(), "workflow_recovery_snapshot_invalid:1:prod:video_method_invalid");
}

TEST_F(StoreTest, WorkflowPagesInAStableOrder) {
  // Same update time: by id; the filter is trimmed and lower-cased, the status compared
  // without case.
  Insert(At("e1", "b", "running", 1));
  // Ties with b at second 1 and was inserted after it, so a coming first proves that the id
  // decides and not the insertion order.
  Insert(At("e2", "a", "Running", 1));
  Insert(At("e1", "c", "queued", 2));
  Insert(At("e1", "d", "failed", 3));
  // An id that is blank after trimming is an error, while an unknown one is an empty page without
  // a cursor.
  EXPECT_EQ(Code(svc_.InstancesByWorkflowIDPage("  ", {}, 10, nullptr)), "workflow_id_required");
  auto unknown = svc_.InstancesByWorkflowIDPage("nope", {}, 10, nullptr);
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->instances.empty());
  EXPECT_FALSE(unknown->next);

  // This listing runs from the oldest update to the newest, the reverse of recovery, and limit 0
  // again returns everything.
  EXPECT_EQ(Ids(*svc_.InstancesByWorkflowID(" wf ", {}, 0)), (std::vector<std::string>{"a", "b", "c", "d"}));
  // The empty entry matches nothing and does not switch the filter off: d, which failed, stays
  // out.
  EXPECT_EQ(Ids(*svc_.InstancesByWorkflowID("wf", {" RUNNING ", "", "queued"}, 10)),
            (std::vector<std::string>{"a", "b", "c"}));

  auto first = svc_.InstancesByWorkflowIDPage("wf", {}, 2, nullptr);
  ASSERT_TRUE(first);
  EXPECT_EQ(Ids(first->instances), (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(first->next);
  // An instance changed after the first page lies beyond the listing's end.
  clock_.Advance(std::chrono::seconds(60));
  // The update moves c from second 2 to second 60, behind d at 3. Page two has room for two but
  // returns d alone.
  ASSERT_TRUE(svc_.UpdateInstance({"e1", "u-e1"}, "c", "running", {}, {}));
  auto second = svc_.InstancesByWorkflowIDPage("wf", {}, 2, &*first->next);
  ASSERT_TRUE(second);
  EXPECT_EQ(Ids(second->instances), std::vector<std::string>{"d"});
  EXPECT_FALSE(second->next);
  // Exactly limit left: a full page and no cursor.
  auto exact = svc_.InstancesByWorkflowIDPage("wf", {}, 4, nullptr);
  // A null cursor starts a new listing, which counts the changed c again, hence four.
  EXPECT_EQ(exact->instances.size(), 4u);
  EXPECT_FALSE(exact->next);
}

Definition Draft(const std::string& workflow_id) {
  Definition d = testing::ChainDefinition(1, workflow_id);
  d.status = "draft";
  d.version = 0;
  return d;
}

TEST_F(StoreTest, DraftsRevisionsAndVersions) {
  // With no record stored, an expected revision of 1 conflicts; a first save leaves the field out.
  EXPECT_EQ(Code(svc_.SaveDraft({.identity = kOwner, .expected_revision = 1, .definition = Draft("w")})),
            "workflow_revision_conflict");
  Definition personal = Draft("w");
  personal.scope = "";
  auto first = svc_.SaveDraft({.identity = kOwner, .definition = personal});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->revision, 1);
  EXPECT_EQ(first->status, "draft");
  EXPECT_EQ(first->scope, "personal");
  EXPECT_EQ(first->definition.schema, "tessiva.workflow_definition.v1");
  // The digest covers the definition as stored, with schema and scope filled in, not the one the
  // caller passed.
  EXPECT_EQ(first->definition_digest, *Digest(first->definition));
  // Version 0 asks for the latest published version, and a draft alone has none.
  EXPECT_EQ(Code(svc_.GetVersion(kOwner, "w", 0)), "workflow_not_found");

  auto v1 = svc_.Publish(kOwner, "w", 1);
  ASSERT_TRUE(v1) << v1.error().text();
  EXPECT_EQ(v1->version, 1);
  EXPECT_EQ(v1->definition.status, "published");
  EXPECT_EQ(v1->published_by, "u1");
  EXPECT_EQ(svc_.Get(kOwner, "w")->status, "published");
  // Publishing leaves the revision at 1, so the next call, which expects 2, conflicts.
  EXPECT_EQ(svc_.Get(kOwner, "w")->revision, 1);
  EXPECT_EQ(Code(svc_.Publish(kOwner, "w", 2)), "workflow_revision_conflict");

  // A save over a published record: draft again, next revision, latest version kept.
  auto second = svc_.SaveDraft({.identity = kOwner, .expected_revision = 1, .definition = Draft("w")});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, "draft");
  EXPECT_EQ(second->revision, 2);
  EXPECT_EQ(second->latest_version, 1);
  EXPECT_EQ(second->id, first->id);

  // Delete keeps the versions; a new draft starts over and publishes a second version 1.
  EXPECT_EQ(Code(svc_.Delete(kOwner, " ")), "workflow_id_required");
  ASSERT_TRUE(svc_.Delete(kOwner, "w"));
  EXPECT_EQ(Code(svc_.Delete(kOwner, "w")), "workflow_not_found");
  ASSERT_TRUE(svc_.SaveDraft({.identity = kOwner, .definition = Draft("w")}));
  // Separates the publication times of the two version 1 records, which the checks below tell
  // apart by that time.
  clock_.Advance(std::chrono::seconds(1));
  auto again = svc_.Publish(kOwner, "w", 1);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->version, 1);
  EXPECT_EQ(again->id, 2);
  // Asking for version 1 finds the older record, from before the deletion; asking for 0 finds the
  // newer one.
  EXPECT_EQ(svc_.GetVersion(kOwner, "w", 1)->published_at, v1->published_at);
  EXPECT_EQ(svc_.GetVersion(kOwner, "w", 0)->published_at, again->published_at);

  // A malformed draft is refused and stores nothing; an unfinished one is saved and only
  // its publication is refused.
  Definition broken = Draft("x");
  broken.name = " ";
  EXPECT_EQ(Code(svc_.SaveDraft({.identity = kOwner, .definition = broken})), "workflow_definition_invalid");
  EXPECT_EQ(Code(svc_.Get(kOwner, "x")), "workflow_not_found");
  Definition unfinished = Draft("x");
  unfinished.nodes->clear();
  ASSERT_TRUE(svc_.SaveDraft({.identity = kOwner, .definition = unfinished}));
  EXPECT_EQ(Code(svc_.Publish(kOwner, "x", 1)), "workflow_definition_invalid");
  EXPECT_EQ(Code(svc_.GetVersion(kOwner, "x", 0)), "workflow_not_found");
}

TEST_F(StoreTest, ListingAndIsolation) {
  // Saves are one second apart, so w59 is the newest and heads the list.
  for (int i = 0; i < 60; ++i) {
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(svc_.SaveDraft({.identity = kOwner, .definition = Draft("w" + std::to_string(i))}));
  }
  ASSERT_TRUE(svc_.SaveDraft({.identity = {"ent", "u2"}, .definition = Draft("mine")}));
  // Limits of 0 and 201 both fall back to 50, while 200 is honoured and returns 60, without the
  // draft of u2.
  EXPECT_EQ(svc_.List(kOwner, 0)->size(), 50u);
  EXPECT_EQ(svc_.List(kOwner, 201)->size(), 50u);
  EXPECT_EQ(svc_.List(kOwner, 200)->size(), 60u);
  EXPECT_EQ(svc_.List(kOwner, 1)->front().workflow_id, "w59");
  EXPECT_EQ(svc_.List({"ent", "u2"}, 10)->size(), 1u);
  EXPECT_EQ(Code(svc_.Get({"ent", "u2"}, "w1")), "workflow_not_found");
  EXPECT_EQ(Code(svc_.List({" ", "u2"}, 10)), "enterprise_code_required");
}

TEST_F(StoreTest, GovernanceBindingNeedsTheVideoContracts) {
  Definition bound = Draft("g");
  bound.metadata.Set("video_governance_runtime_binding", json::Object{{"schema", "x"}});
  EXPECT_EQ(Code(svc_.SaveDraft({.identity = kOwner, .definition = bound})),
            "production_video_contracts_unavailable");
  // A null value counts as no binding, so the contracts are not asked and the save succeeds.
  bound.metadata.Set("video_governance_runtime_binding", nullptr);
  EXPECT_TRUE(svc_.SaveDraft({.identity = kOwner, .definition = bound}));
}

TEST_F(StoreTest, StartFromStoredDefinitions) {
  ASSERT_TRUE(svc_.SaveDraft({.identity = kOwner, .definition = Draft("w")}));
  // A test run takes the unpublished draft and reports version 0; the same start without the flag
  // needs a published version.
  auto test_run = svc_.Start({.identity = kOwner, .workflow_id = "w", .test_run = true});
  ASSERT_TRUE(test_run) << test_run.error().text();
  EXPECT_TRUE(test_run->test_run);
  EXPECT_EQ(test_run->workflow_version, 0);
  EXPECT_EQ(test_run->status, "queued");
  EXPECT_EQ(Code(svc_.Start({.identity = kOwner, .workflow_id = "w"})), "workflow_not_found");
  ASSERT_TRUE(svc_.Publish(kOwner, "w", 1));
  auto published = svc_.Start({.identity = kOwner, .workflow_id = "w", .version = 1});
  ASSERT_TRUE(published);
  EXPECT_EQ(published->workflow_version, 1);
  EXPECT_NE(published->instance_id, test_run->instance_id);
  EXPECT_EQ(svc_.Events(kOwner, published->instance_id, 0, 10)->size(), 1u);
}

}  // namespace
}  // namespace workflow::runtimev1
