// Skill sync from VeskCloud into the skill runtime's caches: workspace and authorization
// projection, catalog, entry files and assets (with content deltas), the stored
// authorization identity, its invalidation, and the managed cloud skill of the service
// worker. The adapter's runtime endpoints and start-up sync call it.
//   skillsync::SkillSync sync(runtime, {});
//   auto out = sync.Sync(ctx, {.EnterpriseCode = "E1", .UserID = "u", .IncludeFiles = true});
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "veskcore/internal/skillruntime/runtime.h"

namespace veskcore::skillsync {

inline constexpr std::string_view kSyncResultSchema = "veskcore.skill_runtime_sync.v1";
inline constexpr std::string_view kBaseURLNotConfigured = "veskcloud_base_url_not_configured";
inline constexpr std::string_view kBadStatus = "veskcloud_skill_api_bad_status";
// Two catalog skills whose entries share a base name would overwrite each other's
// skills/ file; the later one is refused with this code.
inline constexpr std::string_view kEntryFileConflict = "skill_entry_file_name_conflict";

struct SyncRequest {
  std::string EnterpriseCode, InstanceCode, UserID, SessionGeneration;
  bool IncludeFiles = false;
};

struct SyncResult {
  std::string schema{kSyncResultSchema};
  std::string enterprise_code, instance_code, user_id, session_generation, authorization_epoch,
      authorization_expires_at;
  int64_t workspace_count = 0, manifest_count = 0, local_files_ready = 0, local_files_updated = 0,
          assets_ready = 0, assets_updated = 0, cloud_skill_skipped = 0, locally_ready = 0,
          readiness_blocked = 0;
  std::vector<std::string> unavailable_skills;
  std::string completed_at;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SyncResult;
    return j::Fields(
        j::Field("schema", &R::schema), j::Field("enterprise_code", &R::enterprise_code, j::kOmitEmpty),
        j::Field("instance_code", &R::instance_code, j::kOmitEmpty),
        j::Field("user_id", &R::user_id, j::kOmitEmpty),
        j::Field("session_generation", &R::session_generation, j::kOmitEmpty),
        j::Field("authorization_epoch", &R::authorization_epoch, j::kOmitEmpty),
        j::Field("authorization_expires_at", &R::authorization_expires_at, j::kOmitEmpty),
        j::Field("workspace_count", &R::workspace_count), j::Field("manifest_count", &R::manifest_count),
        j::Field("local_files_ready", &R::local_files_ready),
        j::Field("local_files_updated", &R::local_files_updated), j::Field("assets_ready", &R::assets_ready),
        j::Field("assets_updated", &R::assets_updated),
        j::Field("cloud_skill_skipped", &R::cloud_skill_skipped),
        j::Field("locally_ready", &R::locally_ready), j::Field("readiness_blocked", &R::readiness_blocked),
        j::Field("unavailable_skills", &R::unavailable_skills, j::kOmitEmpty),
        j::Field("completed_at", &R::completed_at));
  }
};
BASE_JSON_RECORD_CODEC(SyncResult);

struct SyncOutcome {
  SyncResult result;  // the counts reached, in every case
  base::Status status;
};

struct AuthorizationIdentity {
  std::string EnterpriseCode, UserID, DesktopInstanceCode, SessionGeneration, AuthorizationEpoch, IssuedAt,
      ExpiresAt;
  bool operator==(const AuthorizationIdentity&) const = default;
};

struct StoredIdentity {
  AuthorizationIdentity identity;
  bool present = false;
};

struct Options {
  // Policy switch skill_sync.enabled; empty means enabled.
  std::function<bool()> SkillSyncEnabled;
  // Runs a stop action of an identity-bound skill; empty means the runtime's Execute.
  std::function<void(const base::Context&, const skill::Dispatch&)> RunSkill;
};

struct AssetSyncCounts {
  int64_t ready = 0, updated = 0;
  std::vector<std::string> messages;
};

class SkillSync {
 public:
  SkillSync(skillruntime::Runtime& runtime, Options options);

  [[nodiscard]] SyncOutcome Sync(const base::Context& ctx, const SyncRequest& request);
  [[nodiscard]] SyncOutcome SyncManagedCloudSkill(const base::Context& ctx, std::string_view skill_code);

  [[nodiscard]] base::Result<StoredIdentity> CurrentAuthorizationIdentity();
  [[nodiscard]] base::Status InvalidateAuthorization(const base::Context& ctx);
  [[nodiscard]] base::Result<base::json::Array> AuthorizedLocalInventory() const;
  [[nodiscard]] base::Result<base::json::Array> Inventory(const base::Context& ctx);

  // The cloud call of every sync step; content delta for the desktop workspace and catalog.
  [[nodiscard]] base::Result<std::string> postJSON(const base::Context& ctx, std::string_view route,
                                                   const base::json::Object& body);
  AssetSyncCounts syncAssetsForSkill(const base::Context& ctx, const base::json::Object& identity,
                                     std::string_view skill_code);
  [[nodiscard]] base::Result<std::string> assetTargetPath(std::string_view target_path,
                                                          std::string_view file_name) const;

 private:
  SyncOutcome syncLocked(const base::Context& ctx, const SyncRequest& request);
  void stopIdentityBoundServices(const base::Context& ctx);
  std::string baseSource() const;

  // Read once per sync (under syncMu) instead of once per skill: the protected entry
  // digests of the manifest and the names under data/skill_assets.
  struct AssetScan {
    std::vector<std::pair<std::string, std::string>> protected_entries;  // "skills/NAME", digest
    std::vector<std::string> receipt_names;                              // sorted
  };
  AssetScan scanAssets() const;
  AssetSyncCounts syncAssets(const base::Context& ctx, const base::json::Object& identity,
                             std::string_view skill_code, AssetScan& scan);

  skillruntime::Runtime& rt_;
  Options options_;
  base::http::Client client_;
};

// Execution and security views of the cloud's skill list.
base::json::Array executionWorkspaceSkills(const base::json::Array& skills);
base::json::Array securityWorkspaceSkills(const base::json::Array& skills);
base::json::Array mergeTargetedSkillMaps(const base::json::Array& existing, const base::json::Object& target,
                                         std::string_view skill_code);
// Current local time in the caches' RFC 3339 form.
std::string nowStamp();

}  // namespace veskcore::skillsync
