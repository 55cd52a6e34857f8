// The local definition store: the robot definitions installed on this desktop for one
// enterprise and user, each in its sync envelope, in one JSON file that is rewritten whole
// on every change. Runs take a definition only when its seals match (Require).
//   auto store = softwarerobotstore::Store::New(softwarerobotstore::DefinitionStorePath(dir, ent,
//   user).value()); auto receipt = (*store)->Install(envelope, {}); auto env = (*store)->Require(ent, user,
//   "invoice_robot", 1, hash, workflow_hash, policy_hash);
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::softwarerobotstore {

using software_robot::DefinitionSyncEnvelope;

inline constexpr std::string_view kStorePathRequired = "software_robot_store_path_required";
inline constexpr std::string_view kStoreInvalid = "software_robot_store_invalid";
inline constexpr std::string_view kStoreEntryInvalid = "software_robot_store_entry_invalid";
inline constexpr std::string_view kVersionHashConflict = "software_robot_definition_version_hash_conflict";
inline constexpr std::string_view kNotInstalled = "software_robot_definition_not_installed";
inline constexpr std::string_view kIdentityMismatch = "software_robot_definition_identity_mismatch";
inline constexpr std::string_view kContentHashMismatch = "software_robot_definition_content_hash_mismatch";
inline constexpr std::string_view kWorkflowHashMismatch = "software_robot_workflow_content_hash_mismatch";
inline constexpr std::string_view kProviderPolicyHashMismatch =
    "software_robot_provider_policy_hash_mismatch";
inline constexpr std::string_view kStoreCorrupt = "software_robot_definition_store_corrupt";

inline constexpr std::string_view kReceiptSchema = "veskcore.software_robot_definition_install_receipt.v1";
inline constexpr std::string_view kInstalled = "installed";
inline constexpr std::string_view kAlreadyInstalled = "already_installed";

struct InstallReceipt {
  std::string schema{}, robot_id{};
  int64_t version = 0;
  std::string content_hash{}, status{};
  base::Timestamp installed_at{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = InstallReceipt;
    return json::Fields(json::Field("schema", &R::schema), json::Field("robot_id", &R::robot_id),
                        json::Field("version", &R::version), json::Field("content_hash", &R::content_hash),
                        json::Field("status", &R::status), json::Field("installed_at", &R::installed_at));
  }
};
BASE_JSON_RECORD_CODEC(InstallReceipt);

// "<robot id trimmed>@<version>".
std::string DefinitionKey(std::string_view robot_id, int64_t version);

// <runtime>/data/software_robot_definitions/<enterprise>/<user>.json; blank names are
// "unbound". A name that is not one safe path segment fails with path_segment_invalid.
[[nodiscard]] base::Result<std::filesystem::path> DefinitionStorePath(
    const std::filesystem::path& runtime_dir, std::string_view enterprise_code, std::string_view user_id);

class Store {
 public:
  // Opens the store at path, loading the file when it exists (only a missing file is an
  // empty store). Entries whose seal no longer matches are resealed and written back.
  [[nodiscard]] static base::Result<std::unique_ptr<Store>> New(std::string path);

  // now: the install time; a zero time means the clock's current time.
  [[nodiscard]] base::Result<InstallReceipt> Install(const DefinitionSyncEnvelope& envelope,
                                                     base::Timestamp now);
  [[nodiscard]] base::Result<DefinitionSyncEnvelope> Require(std::string_view enterprise_code,
                                                             std::string_view owner_user_id,
                                                             std::string_view robot_id, int64_t version,
                                                             std::string_view content_hash,
                                                             std::string_view workflow_content_hash,
                                                             std::string_view provider_policy_hash) const;
  [[nodiscard]] base::Result<DefinitionSyncEnvelope> Get(std::string_view enterprise_code,
                                                         std::string_view owner_user_id,
                                                         std::string_view robot_id, int64_t version) const;
  // A version of 0 or less means 1.
  [[nodiscard]] base::Status Delete(std::string_view enterprise_code, std::string_view owner_user_id,
                                    std::string_view robot_id, int64_t version);
  // This enterprise's and user's envelopes by robot id, newest version first.
  [[nodiscard]] base::Result<std::vector<DefinitionSyncEnvelope>> List(std::string_view enterprise_code,
                                                                       std::string_view owner_user_id) const;

  const std::string& path() const { return path_; }
  // Changes with every change of the entries, and no two stores of this process share a
  // value: what was derived from the entries under one value still holds while it lasts.
  uint64_t Generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  explicit Store(std::string path) : path_(std::move(path)) {}
  // Caller holds mu_ for writing (or is New, before the store is shared).
  [[nodiscard]] base::Status writeLocked() const;
  // Caller holds mu_ for writing, after the entries changed.
  void changedLocked();
  // Caller holds mu_.
  [[nodiscard]] base::Result<const DefinitionSyncEnvelope*> ownedLocked(std::string_view enterprise_code,
                                                                        std::string_view owner_user_id,
                                                                        const std::string& key) const;

  const std::string path_;
  mutable std::shared_mutex mu_;  // guards schema_, definitions_ and the file
  std::string schema_;
  std::map<std::string, DefinitionSyncEnvelope> definitions_;
  std::atomic<uint64_t> generation_{0};
};

}  // namespace apps::marrowfin::domain::softwarerobotstore
