// Business-account permission snapshots: what one business account may run in one business
// system, signed per enterprise and user and kept twice (its account permission file and the
// user's permission state file); the capability check every tool offer and run asks, the
// tightening after a rights refusal, admin grants and revokes, the account switch and the
// permission probe, and the run/grant actions that reach them.
//   auto [ok, reason] = isCapabilityPermittedForCurrentUser(svc, item);
//   auto snapshot = probeBusinessSystemPermissions(svc, ctx, request);
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace base::http {
struct Request;
struct Response;
}  // namespace base::http

namespace apps::marrowfin::adapter::coreapplication {

class Service;
struct softwareRobotShellCatalogItem;
struct softwareRobotRunGrantRequest;

inline constexpr std::string_view kErrRobotIDRequired = "robot_id_required";
inline constexpr std::string_view kErrPermissionSnapshotNotFound = "business_permission_snapshot_not_found";
inline constexpr std::string_view kErrPermissionFileTampered = "permission_file_tampered";
inline constexpr std::string_view kErrPermissionCapabilityNotFound =
    "business_permission_capability_not_found";
inline constexpr std::string_view kErrProbeTargetNotFound = "business_permission_probe_target_not_found";
inline constexpr std::string_view kErrAuthRequiredOnLoginPage = "software_robot_auth_required_on_login_page";
// The installation's signing label cannot be read or made; nothing signs or verifies.
inline constexpr std::string_view kErrPermissionSigningUnavailable =
    "business_permission_signing_unavailable";

inline constexpr std::string_view kProbeModeLive = "live_dom_probe";
inline constexpr std::string_view kProbeModeModuleAction = "module_action_probe";
// The name the desktop shows for "whoever is logged in"; a detected account replaces it.
inline constexpr std::string_view kBrowserCurrentAccount = "浏览器当前登录账号";
// The default business-account name; the setting below overrides it.
inline constexpr std::string_view kDefaultBusinessAccount = "默认业务账号";
inline constexpr std::string_view kDefaultBusinessAccountSetting =
    "TESSI_SOFTWARE_ROBOT_DEFAULT_BUSINESS_ACCOUNT";
// The installation's signing label, beside the permission files.
inline constexpr std::string_view kSigningLabelFile = "permission_signing.label";
inline constexpr size_t kSigningLabelLength = 27;

struct CapabilityPermissionEntry {
  std::string RobotID{}, RobotName{}, ModuleName{}, CapabilityType{};
  bool Allowed = false, AdminGranted = false;
  std::string Reason{};
  bool operator==(const CapabilityPermissionEntry&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = CapabilityPermissionEntry;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("robot_id", &R::RobotID), json::Field("robot_name", &R::RobotName),
        json::Field("module_name", &R::ModuleName), json::Field("capability_type", &R::CapabilityType),
        json::Field("allowed", &R::Allowed), json::Field("admin_granted", &R::AdminGranted, o),
        json::Field("reason", &R::Reason, o));
  }
};
BASE_JSON_RECORD_CODEC(CapabilityPermissionEntry);

struct BusinessAccountPermissionSnapshot {
  std::string EnterpriseCode{}, UserID{}, AppRobotID{}, TargetOrigin{}, BusinessAccount{}, ProbeMode{},
      ProbedAt{};
  std::vector<std::string> VisibleModules{}, VisibleActions{}, AllowedRobotIDs{}, DeniedRobotIDs{},
      AdminGrantedRobotIDs{};
  std::map<std::string, CapabilityPermissionEntry> CapabilityPermissions{};
  std::string HMACSignature{};
  bool Tampered = false;
  std::string PermissionFilePath{};
  bool operator==(const BusinessAccountPermissionSnapshot&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = BusinessAccountPermissionSnapshot;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("enterprise_code", &R::EnterpriseCode), json::Field("user_id", &R::UserID),
        json::Field("app_robot_id", &R::AppRobotID), json::Field("target_origin", &R::TargetOrigin),
        json::Field("business_account", &R::BusinessAccount), json::Field("probe_mode", &R::ProbeMode),
        json::Field("probed_at", &R::ProbedAt), json::Field("visible_modules", &R::VisibleModules),
        json::Field("visible_actions", &R::VisibleActions),
        json::Field("allowed_robot_ids", &R::AllowedRobotIDs),
        json::Field("denied_robot_ids", &R::DeniedRobotIDs),
        json::Field("admin_granted_robot_ids", &R::AdminGrantedRobotIDs, o),
        json::Field("capability_permissions", &R::CapabilityPermissions),
        json::Field("hmac_signature", &R::HMACSignature), json::Field("tampered", &R::Tampered, o),
        json::Field("permission_file_path", &R::PermissionFilePath, o));
  }
};
BASE_JSON_RECORD_CODEC(BusinessAccountPermissionSnapshot);

using PermissionSnapshotMap = std::map<std::string, BusinessAccountPermissionSnapshot>;

// Trimmed, lower-cased, every trailing "/" removed.
std::string normalizeOriginKey(std::string_view text);
// ASCII letters, digits, "-" and "_" kept, every other code point "_", outer "_" removed;
// "default" when nothing is left.
std::string sanitizeFileToken(std::string_view text);
// Members whose trimmed form is not empty, unchanged, ascending byte order.
std::vector<std::string> mapKeysSorted(const std::set<std::string>& keys);

// Encoding and decoding of the two files, compiled in the codec unit.
[[nodiscard]] base::Result<std::string> encodePermissionSnapshot(const BusinessAccountPermissionSnapshot& s);
[[nodiscard]] base::Result<std::string> encodePermissionSnapshotMap(const PermissionSnapshotMap& m);
[[nodiscard]] base::Result<BusinessAccountPermissionSnapshot> decodePermissionSnapshot(std::string_view text);
[[nodiscard]] base::Result<PermissionSnapshotMap> decodePermissionSnapshotMap(std::string_view text);
[[nodiscard]] base::Result<base::json::Value> permissionSnapshotValue(
    const BusinessAccountPermissionSnapshot& s);
[[nodiscard]] base::Result<base::json::Value> permissionSnapshotMapValue(const PermissionSnapshotMap& m);

// --- files and signatures (of the current configuration, read anew on every call) ---

std::string permissionsDirectory(const Service& svc);
std::string permissionStateFilePath(const Service& svc);
std::string accountPermissionFilePath(const Service& svc, std::string_view target_origin,
                                      std::string_view business_account);
std::string workTemplatesFilePath(const Service& svc);

// "hmac-sha256:" and 64 hex digits; fails only when the signing label is unavailable.
[[nodiscard]] base::Result<std::string> computePermissionSnapshotHMAC(const Service& svc,
                                                                      BusinessAccountPermissionSnapshot s);
bool verifyPermissionSnapshotHMAC(const Service& svc, BusinessAccountPermissionSnapshot s);

// Never fails: every read problem gives fewer (or no) snapshots.
PermissionSnapshotMap loadPermissionSnapshots(const Service& svc);
// Signs s, writes its account permission file (unreported on failure) and files it in the
// state file under its origin key and application robot id.
[[nodiscard]] base::Status saveSignedAccountSnapshot(const Service& svc,
                                                     BusinessAccountPermissionSnapshot* s);
[[nodiscard]] base::Status savePermissionSnapshots(const Service& svc, const PermissionSnapshotMap& m);

// --- decisions and changes ---

// Permitted, or not with the reason to show.
std::pair<bool, std::string> isCapabilityPermittedForCurrentUser(const Service& svc,
                                                                 const softwareRobotShellCatalogItem& item);
// True when error_text is a rights refusal and the item's snapshot was tightened.
bool revokeCapabilityIfPermissionDeniedError(const Service& svc, const softwareRobotShellCatalogItem& item,
                                             std::string_view error_text);
[[nodiscard]] base::Result<BusinessAccountPermissionSnapshot> adminGrantOrRevokeCapability(
    Service& svc, const softwareRobotRunGrantRequest& req);

// The probe: who is logged in, and what that account may run, stored as a signed snapshot.
[[nodiscard]] base::Result<BusinessAccountPermissionSnapshot> probeBusinessSystemPermissions(
    Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req);

// A stored account file, else the probe; .second is true for the stored one.
struct switchedBusinessAccount {
  BusinessAccountPermissionSnapshot snapshot;
  PermissionSnapshotMap snapshots;
  bool cached = false;
};
[[nodiscard]] base::Result<switchedBusinessAccount> switchBusinessAccount(
    Service& svc, const base::Context& ctx, const softwareRobotRunGrantRequest& req);

// The nine permission and template actions of the run/grant route.
bool isPermissionOrTemplateAction(std::string_view action);
void handleSoftwareRobotPermissionAndTemplateAction(Service& svc, const base::Context& ctx,
                                                    const softwareRobotRunGrantRequest& req,
                                                    base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
