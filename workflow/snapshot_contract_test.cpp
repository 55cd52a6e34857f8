/*
 * Exercises the snapshot checks through the failure codes they return. Four of the tests start
 * from a valid record, and a local helper copies it, applies one edit and reports the code. Some
 * edits break two rules at once, which fixes the order of the rules as well as their presence. The
 * last test compares encoded JSON as text.
 */
#include "workflow/snapshot_contract.h"

#include <gtest/gtest.h>

#include "application/test_util.h"

namespace workflow {
namespace {

namespace t = application::testing;

// Success becomes an empty string, so an expected "" below means that the record passes.
std::string Code(const base::Status& st) { return st ? "" : st.error().text(); }
// Serves wherever a record needs a time; what matters to the checks is that it is not zero.
const base::Timestamp kAt = *base::ParseRFC3339("2026-12-01T00:00:00Z");

TEST(WorkflowSnapshotPin, IdThenVersion) {
  // Both members are wrong here, and the id's code must win.
  EXPECT_EQ(Code(ValidateWorkflowSnapshotPin({" ", 0, ""})), "workflow_snapshot_workflow_id_required");
  EXPECT_EQ(Code(ValidateWorkflowSnapshotPin({"wf", 0, ""})), "workflow_snapshot_version_required");
  EXPECT_EQ(Code(ValidateWorkflowSnapshotPin({"wf", 1, ""})), "");
}

TEST(WorkflowSnapshotUpdate, RulesInOrder) {
  // Filled by position: the empty seventh value is application_id, which an update may lack.
  const WorkflowSnapshotUpdate valid{std::string(kSnapshotUpdateSchema),
                                     "n-1",
                                     "install",
                                     "ent",
                                     "desk",
                                     "user",
                                     "",
                                     "wf",
                                     2,
                                     "sha256:x",
                                     kAt};
  // The edit works on a copy, so no case sees the changes of another.
  auto with = [&](auto edit) {
    WorkflowSnapshotUpdate u = valid;
    edit(u);
    return Code(ValidateWorkflowSnapshotUpdate(u));
  };
  EXPECT_EQ(Code(ValidateWorkflowSnapshotUpdate(valid)), "");
  EXPECT_EQ(with([](auto& u) { u.schema = "x"; }), "workflow_snapshot_update_schema_invalid");
  EXPECT_EQ(with([](auto& u) { u.notification_id = " "; }), "workflow_snapshot_notification_id_required");
  // The action differs only in case and the owner is blank too, which shows an exact comparison
  // made before the identity test.
  EXPECT_EQ(with([](auto& u) {
              u.action = "Install";
              u.owner_user_id = "";
            }),
            "workflow_snapshot_update_action_invalid");
  EXPECT_EQ(with([](auto& u) { u.instance_code = ""; }), "workflow_snapshot_update_identity_required");
  // The pin comes before the time, so the version's code is the one returned.
  EXPECT_EQ(with([](auto& u) {
              u.version = 0;
              u.published_at = {};
            }),
            "workflow_snapshot_version_required");
  EXPECT_EQ(with([](auto& u) { u.published_at = {}; }), "workflow_snapshot_published_at_required");
}

TEST(WorkflowSnapshotCatalog, RulesInOrder) {
  // One workflow at versions 1 and 2 is not a duplicate, and the items' empty hashes are accepted.
  const WorkflowSnapshotCatalog valid{std::string(kSnapshotCatalogSchema),
                                      "ent",
                                      "user",
                                      "desk",
                                      {{"wf", 1, "", "", kAt}, {"wf", 2, "", "", kAt}},
                                      kAt};
  auto with = [&](auto edit) {
    WorkflowSnapshotCatalog c = valid;
    edit(c);
    return Code(ValidateWorkflowSnapshotCatalog(c));
  };
  EXPECT_EQ(Code(ValidateWorkflowSnapshotCatalog(valid)), "");
  // An instance that should hold no snapshots still has a valid catalogue.
  EXPECT_EQ(with([](auto& c) { c.items.clear(); }), "");
  EXPECT_EQ(with([](auto& c) { c.schema = ""; }), "workflow_snapshot_catalog_schema_invalid");
  EXPECT_EQ(with([](auto& c) { c.owner_user_id = " "; }), "workflow_snapshot_catalog_identity_required");
  EXPECT_EQ(with([](auto& c) { c.items[1].workflow_id = ""; }), "workflow_snapshot_workflow_id_required");
  // Turns the second item into ("wf", 1), the same key as the first.
  EXPECT_EQ(with([](auto& c) { c.items[1].version = 1; }), "workflow_snapshot_catalog_item_duplicate");
  // With both times missing, the item's is reported before the catalogue's.
  EXPECT_EQ(with([](auto& c) {
              c.items[1].published_at = {};
              c.generated_at = {};
            }),
            "workflow_snapshot_published_at_required");
  EXPECT_EQ(with([](auto& c) { c.generated_at = {}; }), "workflow_snapshot_catalog_generated_at_required");
}

TEST(WorkflowSnapshotEnvelope, RulesInOrder) {
  base::json::Value record = t::FixtureValue("prepared_start_video.json");
  Definition def;
  ASSERT_TRUE(base::json::FromValue(*t::At(record, "workflow_definition"), def));
  // Must equal the envelope's version below, or the identity comparison would fail first.
  def.version = 2;
  def.application_id = "";
  // With the definition's application id blank, a capability node must name one in its own config
  // or Validate reports capability_application_id_required.
  def.nodes->at(1).config.Set("application_id",
                              base::json::Value("app.video"));  // keeps it valid without one
  const WorkflowSnapshotEnvelope valid{
      std::string(kSnapshotEnvelopeSchema), "ent", "user", "", "wf-video", 2, "", def, kAt, kAt};
  auto with = [&](auto edit) {
    WorkflowSnapshotEnvelope e = valid;
    edit(e);
    return Code(ValidateWorkflowSnapshotEnvelope(e));
  };
  EXPECT_EQ(Code(ValidateWorkflowSnapshotEnvelope(valid)), "");  // no application id on either side
  EXPECT_EQ(with([](auto& e) { e.schema = "x"; }), "workflow_snapshot_envelope_schema_invalid");
  EXPECT_EQ(with([](auto& e) { e.enterprise_code = ""; }), "workflow_snapshot_envelope_identity_required");
  EXPECT_EQ(with([](auto& e) { e.workflow_id = ""; }), "workflow_snapshot_workflow_id_required");
  EXPECT_EQ(with([](auto& e) { e.definition.version = 3; }),
            "workflow_snapshot_definition_identity_mismatch");
  // Sets the id on the envelope side alone; an empty id against a filled one is a mismatch, not a
  // wildcard.
  EXPECT_EQ(with([](auto& e) { e.application_id = "app.video"; }),
            "workflow_snapshot_definition_identity_mismatch");
  // Id, version and application id still agree, so this failure comes from Validate.
  EXPECT_EQ(with([](auto& e) { e.definition.entry_node_id = "render"; }),
            "workflow_snapshot_definition_invalid");
  // published_at is still set, which shows that the second of the two times is required as well.
  EXPECT_EQ(with([](auto& e) { e.authorized_at = {}; }), "workflow_snapshot_timestamp_required");
}

TEST(WorkflowSnapshotInstallReceipt, RulesInOrder) {
  // The empty strings are the notification id, the application id and the content hash, none of
  // which the check requires.
  const WorkflowSnapshotInstallReceipt valid{
      std::string(kSnapshotReceiptSchema), "", "ent", "user", "desk", "", "wf", 1, "", "installed", kAt};
  auto with = [&](auto edit) {
    WorkflowSnapshotInstallReceipt r = valid;
    edit(r);
    return Code(ValidateWorkflowSnapshotInstallReceipt(r));
  };
  EXPECT_EQ(Code(ValidateWorkflowSnapshotInstallReceipt(valid)), "");
  EXPECT_EQ(with([](auto& r) { r.status = "already_installed"; }), "");
  EXPECT_EQ(with([](auto& r) { r.schema = "x"; }), "workflow_snapshot_receipt_schema_invalid");
  EXPECT_EQ(with([](auto& r) { r.instance_code = " "; }), "workflow_snapshot_receipt_identity_required");
  // A negative version falls under the same rule as zero.
  EXPECT_EQ(with([](auto& r) { r.version = -1; }), "workflow_snapshot_version_required");
  // Status words are compared with case.
  EXPECT_EQ(with([](auto& r) { r.status = "Installed"; }), "workflow_snapshot_receipt_status_invalid");
  EXPECT_EQ(with([](auto& r) { r.installed_at = {}; }), "workflow_snapshot_receipt_timestamp_required");
}

TEST(WorkflowSnapshotRecords, OmittedMembers) {
  // The empty notification_id must vanish from the output instead of appearing as "", and the
  // members must keep the order of JsonFields.
  WorkflowSnapshotPullRequest pull{std::string(kSnapshotPullSchema), "", "desk", "wf", 1, "sha256:x"};
  EXPECT_EQ(
      *base::json::Encode(pull),
      R"({"schema":"tessiva.workflow_snapshot_pull.v1","instance_code":"desk","workflow_id":"wf","version":1,"expected_content_hash":"sha256:x"})");
}

}  // namespace
}  // namespace workflow
