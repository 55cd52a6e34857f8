// What the permission units share: the identity tokens and folder of the current
// configuration, the per-state-file lock, and the load and save steps run under it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"
#include "base/lock_map.h"

namespace apps::marrowfin::adapter::coreapplication {

// Enterprise and user tokens (trimmed, defaulted) and the permissions folder.
struct permissionIdentity {
  std::string enterprise, user, directory;
};
permissionIdentity identityOf(const Config& cfg);
std::string stateFileOf(const permissionIdentity& id);
std::string accountFileOf(const permissionIdentity& id, std::string_view origin, std::string_view account);

// Held across every load, change and save cycle of the identity's permission files.
[[nodiscard]] base::KeyLock lockPermissionState(const permissionIdentity& id);
// The installation's label; created on first use.
[[nodiscard]] base::Result<std::string> signingLabel(const permissionIdentity& id);
bool verifyWith(const permissionIdentity& id, const base::Result<std::string>& label,
                const BusinessAccountPermissionSnapshot& s);
PermissionSnapshotMap loadSnapshotsOf(const permissionIdentity& id);
// Both need the identity's lock.
[[nodiscard]] base::Status saveSnapshotsLocked(const permissionIdentity& id, const PermissionSnapshotMap& m);
[[nodiscard]] base::Status saveSignedLocked(const permissionIdentity& id,
                                            BusinessAccountPermissionSnapshot* s);
std::optional<BusinessAccountPermissionSnapshot> readAccountFile(const permissionIdentity& id,
                                                                 std::string_view origin_key,
                                                                 std::string_view account);

// The capability decisions of the current identity, against its permission files as they
// stand when the check is made: the files are read once and kept while they stay the same.
// Holds the cache's lock while it lives, so one check serves one listing.
struct permissionFiles;
class capabilityPermissionCheck {
 public:
  explicit capabilityPermissionCheck(const Service& svc);
  ~capabilityPermissionCheck();
  capabilityPermissionCheck(const capabilityPermissionCheck&) = delete;
  capabilityPermissionCheck& operator=(const capabilityPermissionCheck&) = delete;
  // Permitted, or not with the reason to show.
  std::pair<bool, std::string> operator()(const softwareRobotShellCatalogItem& item);

 private:
  std::unique_lock<std::mutex> lock_;
  permissionFiles* files_ = nullptr;
};

bool isPermissionDenialText(std::string_view error_text);

// Request parameters: trimmed text (non-text blank), the JSON true, a list of trimmed texts.
std::string paramText(const std::optional<base::json::Object>& params, std::string_view key);
bool paramTrue(const std::optional<base::json::Object>& params, std::string_view key);
std::vector<std::string> paramList(const std::optional<base::json::Object>& params, std::string_view key);

}  // namespace apps::marrowfin::adapter::coreapplication
