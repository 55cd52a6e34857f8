// The workflow snapshot sync with the cloud: one snapshot pulled by an update notification,
// installed into the server's snapshot store and its receipt reported back, and the catalogue
// of every snapshot authorised for this desktop, each item pulled the same way. The runtime
// sync runs the catalogue sync; SyncWorkflowSnapshot takes a notification from any caller.
//   auto out = SyncWorkflowSnapshot(server, ctx, update);      // out.receipt even when reporting failed
//   auto cat = SyncWorkflowSnapshotCatalog(server, ctx);       // cat.result whatever cat.status says
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "workflow/snapshot_contract.h"

namespace veskcore::adapter {

class Server;

inline constexpr std::string_view kWorkflowSnapshotCatalogSyncSchema =
    "veskcore.workflow_snapshot_catalog_sync.v1";

inline constexpr std::string_view kWorkflowSnapshotPullPath = "/api/v1/vesk/workflows/snapshot";
inline constexpr std::string_view kWorkflowSnapshotReceiptPath = "/api/v1/vesk/workflows/snapshot/receipts";
inline constexpr std::string_view kWorkflowSnapshotCatalogPath = "/api/v1/vesk/workflows/snapshots/catalog";

// Reply limits; a longer reply is cut there (and then fails to decode).
inline constexpr std::uint64_t kWorkflowSnapshotPullReplyLimit = 16u << 20;
inline constexpr std::uint64_t kWorkflowSnapshotReceiptReplyLimit = 1u << 20;
inline constexpr std::uint64_t kWorkflowSnapshotCatalogReplyLimit = 8u << 20;

inline constexpr std::string_view kErrWorkflowSnapshotStoreUnavailable =
    "workflow_snapshot_store_unavailable";
inline constexpr std::string_view kErrWorkflowSnapshotUpdateIdentityMismatch =
    "workflow_snapshot_update_identity_mismatch";
inline constexpr std::string_view kErrVeskCloudBaseURLNotConfigured = "veskcloud_base_url_not_configured";
inline constexpr std::string_view kErrWorkflowSnapshotPullRejected = "workflow_snapshot_pull_rejected";
inline constexpr std::string_view kErrWorkflowSnapshotPullResponseInvalid =
    "workflow_snapshot_pull_response_invalid";
inline constexpr std::string_view kErrWorkflowSnapshotPullIdentityMismatch =
    "workflow_snapshot_pull_identity_mismatch";
inline constexpr std::string_view kErrWorkflowSnapshotReceiptRejected = "workflow_snapshot_receipt_rejected";
inline constexpr std::string_view kErrWorkflowSnapshotSyncIdentityRequired =
    "workflow_snapshot_sync_identity_required";
inline constexpr std::string_view kErrWorkflowSnapshotCatalogRejected = "workflow_snapshot_catalog_rejected";
inline constexpr std::string_view kErrWorkflowSnapshotCatalogResponseInvalid =
    "workflow_snapshot_catalog_response_invalid";
inline constexpr std::string_view kErrWorkflowSnapshotCatalogIdentityMismatch =
    "workflow_snapshot_catalog_identity_mismatch";
inline constexpr std::string_view kErrWorkflowSnapshotCatalogSyncIncomplete =
    "workflow_snapshot_catalog_sync_incomplete";

// What one catalogue sync did. A zero record (empty schema) stands for a sync that did not run.
struct WorkflowSnapshotCatalogSyncResult {
  std::string schema{}, enterprise_code{}, owner_user_id{}, instance_code{};
  int64_t catalog_count = 0, installed_count = 0, unchanged_count = 0;
  std::vector<std::string> failed_workflows{};  // "<workflow id>:<error text>"
  std::vector<workflow::WorkflowSnapshotInstallReceipt> receipts{};
  std::string completed_at{};
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = WorkflowSnapshotCatalogSyncResult;
    return j::Fields(
        j::Field("schema", &R::schema), j::Field("enterprise_code", &R::enterprise_code, j::kOmitEmpty),
        j::Field("owner_user_id", &R::owner_user_id, j::kOmitEmpty),
        j::Field("instance_code", &R::instance_code, j::kOmitEmpty),
        j::Field("catalog_count", &R::catalog_count), j::Field("installed_count", &R::installed_count),
        j::Field("unchanged_count", &R::unchanged_count),
        j::Field("failed_workflows", &R::failed_workflows, j::kOmitEmpty),
        j::Field("receipts", &R::receipts, j::kOmitEmpty), j::Field("completed_at", &R::completed_at));
  }
};
BASE_JSON_RECORD_CODEC(WorkflowSnapshotCatalogSyncResult);

// The receipt is set once the snapshot is installed, also when reporting it then failed.
struct WorkflowSnapshotSyncOutcome {
  workflow::WorkflowSnapshotInstallReceipt receipt;
  base::Status status;
};

// The result is whole with every status.
struct WorkflowSnapshotCatalogSyncOutcome {
  WorkflowSnapshotCatalogSyncResult result;
  base::Status status;
};

// A pull reply: the exact text of its "data" member (what gets installed) and that text decoded.
struct WorkflowSnapshotPullReply {
  std::string data;
  workflow::WorkflowSnapshotEnvelope envelope;
};

// The reply readers of the two cloud answers: an object whose "data" member decodes as the
// record (other members ignored); any failure is the exchange's "..._response_invalid".
[[nodiscard]] base::Result<WorkflowSnapshotPullReply> decodeWorkflowSnapshotPullReply(std::string_view body);
[[nodiscard]] base::Result<workflow::WorkflowSnapshotCatalog> decodeWorkflowSnapshotCatalogReply(
    std::string_view body);

// Records the notification in the store before any cloud contact (a newer version becomes a
// pending pin even when the pull then fails), pulls the envelope, installs the exact text the
// cloud sent and reports the receipt.
[[nodiscard]] WorkflowSnapshotSyncOutcome SyncWorkflowSnapshot(
    Server& s, const base::Context& ctx, const workflow::WorkflowSnapshotUpdate& update);

// Posts a valid receipt; any 2xx answer succeeds, the answer itself is discarded.
[[nodiscard]] base::Status reportWorkflowSnapshotReceipt(
    Server& s, const base::Context& ctx, const workflow::WorkflowSnapshotInstallReceipt& receipt);

// Reads the catalogue of the configured identity and syncs every item in catalogue order; a
// failed item does not stop the others and ends the sync with
// "workflow_snapshot_catalog_sync_incomplete". Nothing installed is ever removed.
[[nodiscard]] WorkflowSnapshotCatalogSyncOutcome SyncWorkflowSnapshotCatalog(Server& s,
                                                                             const base::Context& ctx);

}  // namespace veskcore::adapter
