/*
 * Each check takes one decoded record and returns success or a single failure code, keeping no
 * state between calls. The four record checks share one order: the schema string, then the
 * identity members, then the pin, then what is particular to that record.
 * ValidateWorkflowSnapshotPin is the shared step; the others build a pin from their own members
 * and hand its failure back unchanged. Only the envelope check goes further, running the workflow
 * validator on the definition it carries.
 */
#include "workflow/snapshot_contract.h"

#include <set>
#include <utility>

#include "base/text.h"
#include "workflow/validate.h"

namespace workflow {

namespace {

using base::AnyBlank;
using base::Fail;

}  // namespace

base::Status ValidateWorkflowSnapshotPin(const WorkflowSnapshotPin& pin) {
  if (base::IsBlank(pin.workflow_id)) return Fail("workflow_snapshot_workflow_id_required");
  // Versions count from 1, so the member's default of 0 reads as not set.
  if (pin.version < 1) return Fail("workflow_snapshot_version_required");
  return {};
}

base::Status ValidateWorkflowSnapshotUpdate(const WorkflowSnapshotUpdate& u) {
  if (u.schema != kSnapshotUpdateSchema) return Fail("workflow_snapshot_update_schema_invalid");
  if (base::IsBlank(u.notification_id)) return Fail("workflow_snapshot_notification_id_required");
  if (u.action != "install") return Fail("workflow_snapshot_update_action_invalid");
  // application_id is left out of this test because an update may come without one.
  if (AnyBlank({u.enterprise_code, u.instance_code, u.owner_user_id})) {
    return Fail("workflow_snapshot_update_identity_required");
  }
  if (auto st = ValidateWorkflowSnapshotPin({u.workflow_id, u.version, u.content_hash}); !st) return st;
  if (u.published_at.IsZero()) return Fail("workflow_snapshot_published_at_required");
  return {};
}

base::Status ValidateWorkflowSnapshotCatalog(const WorkflowSnapshotCatalog& c) {
  if (c.schema != kSnapshotCatalogSchema) return Fail("workflow_snapshot_catalog_schema_invalid");
  if (AnyBlank({c.enterprise_code, c.owner_user_id, c.instance_code})) {
    return Fail("workflow_snapshot_catalog_identity_required");
  }
  // An item's key is id and version together: "wf" at 1 and "wf" at 2 may both be listed, a second
  // "wf" at 1 may not, even with another hash.
  std::set<std::pair<std::string, int64_t>> seen;
  for (const auto& item : c.items) {
    if (auto st = ValidateWorkflowSnapshotPin(item.Pin()); !st) return st;
    if (!seen.emplace(item.workflow_id, item.version).second)
      return Fail("workflow_snapshot_catalog_item_duplicate");
    if (item.published_at.IsZero()) return Fail("workflow_snapshot_published_at_required");
  }
  if (c.generated_at.IsZero()) return Fail("workflow_snapshot_catalog_generated_at_required");
  return {};
}

base::Status ValidateWorkflowSnapshotEnvelope(const WorkflowSnapshotEnvelope& e) {
  if (e.schema != kSnapshotEnvelopeSchema) return Fail("workflow_snapshot_envelope_schema_invalid");
  if (AnyBlank({e.enterprise_code, e.owner_user_id}))
    return Fail("workflow_snapshot_envelope_identity_required");
  if (auto st = ValidateWorkflowSnapshotPin({e.workflow_id, e.version, e.content_hash}); !st) return st;
  const Definition& d = e.definition;
  // Compared exactly and before the costlier validation; two empty application ids count as equal.
  if (d.workflow_id != e.workflow_id || d.version != e.version || d.application_id != e.application_id) {
    return Fail("workflow_snapshot_definition_identity_mismatch");
  }
  // The full rules apply here, not the draft ones, and the issue list is reduced to one code.
  if (!Validate(d).valid) return Fail("workflow_snapshot_definition_invalid");
  if (e.published_at.IsZero() || e.authorized_at.IsZero())
    return Fail("workflow_snapshot_timestamp_required");
  return {};
}

base::Status ValidateWorkflowSnapshotInstallReceipt(const WorkflowSnapshotInstallReceipt& r) {
  if (r.schema != kSnapshotReceiptSchema) return Fail("workflow_snapshot_receipt_schema_invalid");
  if (AnyBlank({r.enterprise_code, r.owner_user_id, r.instance_code})) {
    return Fail("workflow_snapshot_receipt_identity_required");
  }
  if (auto st = ValidateWorkflowSnapshotPin({r.workflow_id, r.version, r.content_hash}); !st) return st;
  if (r.status != "installed" && r.status != "already_installed")
    return Fail("workflow_snapshot_receipt_status_invalid");
  if (r.installed_at.IsZero()) return Fail("workflow_snapshot_receipt_timestamp_required");
  return {};
}

}  // namespace workflow
