// Tests only: the install announcement of a workflow snapshot to desk-1, as the snapshot
// store's tests and the adapter's sync tests send it.
//   WorkflowSnapshotUpdate u = testing::SnapshotUpdate("wf-a", 2, "n-2", "sha256:x");
#pragma once

#include <cstdint>
#include <string>

#include "base/timestamp.h"
#include "workflow/snapshot_contract.h"

namespace veskcore::workflowsnapshot::testing {

// An "install" of workflow id at version for ent-1/user-1, published 2026-12-01.
inline workflow::WorkflowSnapshotUpdate SnapshotUpdate(std::string id, int64_t version,
                                                       std::string notification_id,
                                                       std::string content_hash) {
  workflow::WorkflowSnapshotUpdate u;
  u.schema = std::string(workflow::kSnapshotUpdateSchema);
  u.notification_id = std::move(notification_id);
  u.action = "install";
  u.enterprise_code = "ent-1";
  u.instance_code = "desk-1";
  u.owner_user_id = "user-1";
  u.workflow_id = std::move(id);
  u.version = version;
  u.content_hash = std::move(content_hash);
  u.published_at = *base::ParseRFC3339("2026-12-01T00:00:00Z");
  return u;
}

}  // namespace veskcore::workflowsnapshot::testing
