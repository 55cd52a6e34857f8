// The local store of installed workflow snapshots for one enterprise and user: envelopes by
// workflow id and version, the latest installed version of each workflow and the newer
// version an update announced but that is not installed yet. One JSON file, rewritten whole
// and atomically after every change.
//   auto store = workflowsnapshot::Store::New(path);           // missing file: empty store
//   auto receipt = (*store)->InstallJSON(envelope_text, "n-1", "desk-1", {});
//   auto def = (*store)->RequireCurrent({.workflow_id = "wf", .version = 3});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timestamp.h"
#include "workflow/definition.h"
#include "workflow/snapshot_contract.h"

namespace veskcore::workflowsnapshot {

inline constexpr std::string_view kErrNotInstalled = "workflow_snapshot_not_installed";
inline constexpr std::string_view kErrPathRequired = "workflow_snapshot_store_path_required";
inline constexpr std::string_view kErrInvalidJSON = "workflow_snapshot_store_invalid_json";
inline constexpr std::string_view kErrSnapshotsRequired = "workflow_snapshot_store_snapshots_required";
inline constexpr std::string_view kErrEntryInvalid = "workflow_snapshot_store_entry_invalid";
inline constexpr std::string_view kErrEntryIdentityInvalid = "workflow_snapshot_store_entry_identity_invalid";
inline constexpr std::string_view kErrLatestMissing = "workflow_snapshot_store_latest_missing";
inline constexpr std::string_view kErrPendingInvalid = "workflow_snapshot_store_pending_invalid";
inline constexpr std::string_view kErrEnvelopeInvalidJSON = "workflow_snapshot_envelope_invalid_json";
inline constexpr std::string_view kErrInstanceCodeRequired = "workflow_snapshot_instance_code_required";
inline constexpr std::string_view kErrIdentityMismatch = "workflow_snapshot_identity_mismatch";
inline constexpr std::string_view kErrUpdateRequired = "workflow_snapshot_update_required";
inline constexpr std::string_view kErrVersionStale = "workflow_snapshot_version_stale";

inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusAlreadyInstalled = "already_installed";

// The error every lookup of a missing snapshot returns; callers test err.code() == kErrNotInstalled.
base::Error ErrNotInstalled();

// Trimmed workflow id, a NUL byte, the version in decimal.
std::string snapshotKey(std::string_view workflow_id, int64_t version);

// True when both texts carry deeply equal top-level "definition" members (numbers by their
// literal text, member order ignored); two texts without one count as equal.
bool sameSnapshotDefinition(std::string_view a, std::string_view b);

class Store {
 public:
  // Trims the path and loads its file; a missing file is an empty store. Loading is all or
  // nothing: any bad entry fails with its code and no store.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> New(std::string_view path);

  // Installs one envelope given as JSON text; a zero now means the current time. The file is
  // rewritten even when the snapshot was already installed; a failed write changes nothing.
  [[nodiscard]] base::Result<workflow::WorkflowSnapshotInstallReceipt> InstallJSON(
      std::string_view raw, std::string_view notification_id, std::string_view instance_code,
      base::Timestamp now);
  [[nodiscard]] base::Result<workflow::WorkflowSnapshotInstallReceipt> Install(
      const workflow::WorkflowSnapshotEnvelope& envelope, std::string_view notification_id,
      std::string_view instance_code, base::Timestamp now);

  // Records a newer announced version as pending, or clears a pending pin left behind when the
  // announced version is the current one.
  [[nodiscard]] base::Status Invalidate(const workflow::WorkflowSnapshotUpdate& update);

  // The envelope at that version; 0 or less means the latest installed one.
  [[nodiscard]] base::Result<workflow::WorkflowSnapshotEnvelope> Get(std::string_view workflow_id,
                                                                     int64_t version) const;
  // The definition at exactly the pin's id and version (the content hash is not compared).
  [[nodiscard]] base::Result<workflow::Definition> Require(const workflow::WorkflowSnapshotPin& pin) const;
  // As Require, only for the current version: "workflow_snapshot_update_required" while a newer
  // announced version is pending, "workflow_snapshot_version_stale" for any other version.
  [[nodiscard]] base::Result<workflow::Definition> RequireCurrent(
      const workflow::WorkflowSnapshotPin& pin) const;

  const std::string& path() const { return path_; }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  [[nodiscard]] base::Status load();
  [[nodiscard]] base::Status persistLocked() const;

  struct State {
    std::map<std::string, workflow::WorkflowSnapshotEnvelope> snapshots;
    std::map<std::string, int64_t> latest;
    std::map<std::string, workflow::WorkflowSnapshotPin> pending;
  };

  std::string path_;
  // The store is shared by the server's handlers; every operation locks.
  mutable std::shared_mutex mu_;
  State data_;
  // Envelope texts as installed or read back; Get decodes these, never the decoded copy.
  std::map<std::string, std::string> raw_snapshots_;
};

}  // namespace veskcore::workflowsnapshot
