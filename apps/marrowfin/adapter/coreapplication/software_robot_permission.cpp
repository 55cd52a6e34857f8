// Business-account permission snapshots: file names, the installation's signing label,
// signatures, load and save, the capability check, tightening and admin grants.
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <optional>

#include "apps/marrowfin/adapter/coreapplication/service.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_orchestrator.h"
#include "apps/marrowfin/adapter/coreapplication/software_robot_permission_internal.h"
#include "apps/marrowfin/domain/softwarerobotstore/store.h"
#include "apps/marrowfin/domain/statefile/statefile.h"
#include "base/crypto.h"
#include "base/file.h"
#include "base/lock_map.h"
#include "base/text.h"

namespace apps::marrowfin::adapter::coreapplication {

namespace json = base::json;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSignaturePrefix = "hmac-sha256:";
constexpr std::string_view kLabelAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// One lock per permission state file: every load, change and save cycle of one user's
// permission files runs under it, so two changes never lose one another.
base::LockMap<>& permissionLocks() {
  static base::LockMap<> locks;
  return locks;
}

std::string joined(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out.push_back(',');
    out += ids[i];
  }
  return out;
}

bool validLabel(std::string_view label) {
  return label.size() == kSigningLabelLength &&
         label.find_first_not_of(kLabelAlphabet) == std::string_view::npos;
}

base::Result<std::string> newLabel() {
  std::string label;
  while (label.size() < kSigningLabelLength) {
    auto bytes = base::RandomBytes(64);
    if (!bytes) return base::Fail(bytes.error());
    // 248 = 4 * 62: bytes above it would bias the first letters.
    for (unsigned char c : *bytes) {
      if (c < 248 && label.size() < kSigningLabelLength) label.push_back(kLabelAlphabet[c % 62]);
    }
  }
  return label;
}

base::Result<std::string> readLabel(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Fail(text.error());
  if (!validLabel(*text)) return base::Fail(kErrPermissionSigningUnavailable);
  return *text;
}

std::optional<std::string> readNonEmpty(const std::string& path) {
  auto bytes = apps::marrowfin::domain::statefile::Read(path);
  if (!bytes || !*bytes || (*bytes)->empty()) return std::nullopt;
  return std::move(**bytes);
}

bool writeWhole(const std::string& path, std::string_view bytes) {
  return apps::marrowfin::domain::statefile::Write(path, bytes).has_value();
}

}  // namespace

// --- plain rules ---

std::string normalizeOriginKey(std::string_view text) {
  std::string key = base::FoldCase(base::TrimSpace(text));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

std::string sanitizeFileToken(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 1;
    if (c >= 0xF0)
      len = 4;
    else if (c >= 0xE0)
      len = 3;
    else if (c >= 0xC0)
      len = 2;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    // A broken sequence counts one code point per byte that cannot continue it.
    size_t n = 1;
    while (n < len && i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
    i += n;
  }
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "default";
  const auto last = out.find_last_not_of('_');
  return out.substr(first, last - first + 1);
}

std::vector<std::string> mapKeysSorted(const std::set<std::string>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) {
    if (!base::IsBlank(k)) out.push_back(k);
  }
  return out;  // a std::set is already in ascending byte order
}

// --- identity and files ---

permissionIdentity identityOf(const Config& cfg) {
  permissionIdentity id;
  id.enterprise = base::TrimSpace(cfg.EnterpriseCode);
  if (id.enterprise.empty()) id.enterprise = "default_ent";
  id.user = base::TrimSpace(cfg.UserID);
  if (id.user.empty()) id.user = "default_user";
  std::string base_dir = base::TrimSpace(cfg.RuntimeDir);
  if (base_dir.empty()) base_dir = fs::temp_directory_path().string();
  id.directory = (fs::path(base_dir) / "data" / "software_robot_permissions").string();
  return id;
}

std::string stateFileOf(const permissionIdentity& id) {
  return (fs::path(id.directory) /
          (sanitizeFileToken(id.enterprise) + "_" + sanitizeFileToken(id.user) + "_permissions.json"))
      .string();
}

std::string accountFileOf(const permissionIdentity& id, std::string_view origin, std::string_view account) {
  return (fs::path(id.directory) / (sanitizeFileToken(id.enterprise) + "_" + sanitizeFileToken(id.user) +
                                    "_" + sanitizeFileToken(normalizeOriginKey(origin)) + "_" +
                                    sanitizeFileToken(base::TrimSpace(account)) + "_perm.json"))
      .string();
}

std::string permissionsDirectory(const Service& svc) { return identityOf(svc.currentConfig()).directory; }

std::string permissionStateFilePath(const Service& svc) {
  return stateFileOf(identityOf(svc.currentConfig()));
}

std::string accountPermissionFilePath(const Service& svc, std::string_view target_origin,
                                      std::string_view business_account) {
  return accountFileOf(identityOf(svc.currentConfig()), target_origin, business_account);
}

std::string workTemplatesFilePath(const Service& svc) {
  const auto id = identityOf(svc.currentConfig());
  return (fs::path(id.directory) /
          (sanitizeFileToken(id.enterprise) + "_" + sanitizeFileToken(id.user) + "_work_templates.json"))
      .string();
}

base::KeyLock lockPermissionState(const permissionIdentity& id) {
  return permissionLocks().Lock(stateFileOf(id));
}

// The label is drawn once per installation and filed with an exclusive link, so two
// first uses that race agree on the one that landed.
base::Result<std::string> signingLabel(const permissionIdentity& id) {
  const std::string path = (fs::path(id.directory) / kSigningLabelFile).string();
  auto existing = base::ReadFile(path);
  if (existing) {
    if (!validLabel(*existing)) return base::Fail(kErrPermissionSigningUnavailable);
    return *existing;
  }
  if (std::error_code ec; !fs::exists(path, ec) && !ec) {
    if (auto st = base::MakeDirs(id.directory, 0700); !st) return base::Fail(st.error());
    auto label = newLabel();
    if (!label) return base::Fail(label.error());
    auto suffix = base::RandomHex(8);
    if (!suffix) return base::Fail(suffix.error());
    const std::string tmp = path + "." + *suffix + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
      return base::Fail(base::Error::FromErrno(std::string(kErrPermissionSigningUnavailable), errno));
    auto written = base::WriteAll(fd, *label);
    const bool synced = written && ::fsync(fd) == 0;
    ::close(fd);
    const bool linked = synced && ::link(tmp.c_str(), path.c_str()) == 0;
    const int link_errno = errno;
    ::unlink(tmp.c_str());
    if (linked) return *label;
    if (synced && link_errno != EEXIST) {
      return base::Fail(base::Error::FromErrno(std::string(kErrPermissionSigningUnavailable), link_errno));
    }
    if (!synced) return base::Fail(kErrPermissionSigningUnavailable);
    return readLabel(path);
  }
  return base::Fail(kErrPermissionSigningUnavailable);
}

std::string signatureWith(const permissionIdentity& id, std::string_view label,
                          const BusinessAccountPermissionSnapshot& s) {
  const std::string message = id.enterprise + "|" + id.user + "|" + normalizeOriginKey(s.TargetOrigin) + "|" +
                              base::TrimSpace(s.BusinessAccount) + "|" + joined(s.AllowedRobotIDs) + "|" +
                              joined(s.DeniedRobotIDs) + "|" + joined(s.AdminGrantedRobotIDs);
  const std::string key = std::string(label) + ":" + id.enterprise + ":" + id.user;
  return std::string(kSignaturePrefix) + base::HmacSha256Hex(key, message);
}

bool verifyWith(const permissionIdentity& id, const base::Result<std::string>& label,
                const BusinessAccountPermissionSnapshot& s) {
  const std::string stored = base::TrimSpace(s.HMACSignature);
  if (stored.empty() || !label) return false;
  const std::string expected = signatureWith(id, *label, s);
  if (expected.size() != stored.size()) return false;
  return base::ConstantTimeEqual(expected, stored);
}

base::Result<std::string> computePermissionSnapshotHMAC(const Service& svc,
                                                        BusinessAccountPermissionSnapshot s) {
  const auto id = identityOf(svc.currentConfig());
  auto label = signingLabel(id);
  if (!label) return base::Fail(label.error());
  return signatureWith(id, *label, s);
}

bool verifyPermissionSnapshotHMAC(const Service& svc, BusinessAccountPermissionSnapshot s) {
  const auto id = identityOf(svc.currentConfig());
  return verifyWith(id, signingLabel(id), s);
}

namespace {

// The stored copy against the bytes of its account file (none: missing or empty).
void resolveWithAccountBytes(const permissionIdentity& id, const base::Result<std::string>& label,
                             BusinessAccountPermissionSnapshot& record,
                             const std::optional<std::string>& bytes, const std::string& path) {
  if (bytes) {
    auto parsed = decodePermissionSnapshot(*bytes);
    if (!parsed) {
      record.Tampered = true;
    } else if (verifyWith(id, label, *parsed)) {
      record = std::move(*parsed);
      record.PermissionFilePath = path;
    } else {
      record.Tampered = true;
    }
  }
  if (!verifyWith(id, label, record)) record.Tampered = true;
}

bool namesAccountFile(const BusinessAccountPermissionSnapshot& record) {
  return !record.TargetOrigin.empty() && !record.BusinessAccount.empty();
}

}  // namespace

// The account file of one stored copy: the verifying file replaces the copy, a broken or
// failing one marks it tampered, a missing or empty one leaves it. Reads are cached per
// path, as each snapshot normally stands under two keys.
void resolveStoredCopy(const permissionIdentity& id, const base::Result<std::string>& label,
                       BusinessAccountPermissionSnapshot& record,
                       std::map<std::string, std::optional<std::string>>* reads) {
  std::optional<std::string> bytes;
  std::string path;
  if (namesAccountFile(record)) {
    path = accountFileOf(id, record.TargetOrigin, record.BusinessAccount);
    record.PermissionFilePath = path;
    if (reads) {
      auto it = reads->find(path);
      if (it == reads->end()) it = reads->emplace(path, readNonEmpty(path)).first;
      bytes = it->second;
    } else {
      bytes = readNonEmpty(path);
    }
  }
  resolveWithAccountBytes(id, label, record, bytes, path);
}

PermissionSnapshotMap loadSnapshotsOf(const permissionIdentity& id) {
  auto bytes = readNonEmpty(stateFileOf(id));
  if (!bytes) return {};
  auto decoded = decodePermissionSnapshotMap(*bytes);
  if (!decoded) return {};
  const auto label = signingLabel(id);
  std::map<std::string, std::optional<std::string>> reads;
  for (auto& [key, record] : *decoded) resolveStoredCopy(id, label, record, &reads);
  return std::move(*decoded);
}

PermissionSnapshotMap loadPermissionSnapshots(const Service& svc) {
  return loadSnapshotsOf(identityOf(svc.currentConfig()));
}

base::Status saveSnapshotsLocked(const permissionIdentity& id, const PermissionSnapshotMap& m) {
  auto bytes = encodePermissionSnapshotMap(m);
  if (!bytes) return base::Fail(bytes.error());
  auto written = apps::marrowfin::domain::statefile::Write(stateFileOf(id), *bytes);
  if (!written) return base::Fail(written.error().error);
  return base::Ok();
}

base::Status saveSignedLocked(const permissionIdentity& id, BusinessAccountPermissionSnapshot* s) {
  if (!s) return base::Ok();
  s->Tampered = false;
  auto label = signingLabel(id);
  s->HMACSignature = label ? signatureWith(id, *label, *s) : std::string();
  if (!s->TargetOrigin.empty() && !s->BusinessAccount.empty()) {
    s->PermissionFilePath = accountFileOf(id, s->TargetOrigin, s->BusinessAccount);
    if (auto bytes = encodePermissionSnapshot(*s)) (void)writeWhole(s->PermissionFilePath, *bytes);
  }
  PermissionSnapshotMap all = loadSnapshotsOf(id);
  if (!s->TargetOrigin.empty()) all[normalizeOriginKey(s->TargetOrigin)] = *s;
  if (!s->AppRobotID.empty()) all[s->AppRobotID] = *s;
  if (!label) {
    // Nothing can be signed: the state file keeps what it had.
    return base::Fail(label.error());
  }
  return saveSnapshotsLocked(id, all);
}

base::Status saveSignedAccountSnapshot(const Service& svc, BusinessAccountPermissionSnapshot* s) {
  const auto id = identityOf(svc.currentConfig());
  auto lock = lockPermissionState(id);
  return saveSignedLocked(id, s);
}

base::Status savePermissionSnapshots(const Service& svc, const PermissionSnapshotMap& m) {
  const auto id = identityOf(svc.currentConfig());
  auto lock = lockPermissionState(id);
  return saveSnapshotsLocked(id, m);
}

// --- decisions ---

namespace {

bool contains(const std::vector<std::string>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

std::string itemOriginKey(const softwareRobotShellCatalogItem& item) {
  return item.Origins.empty() ? std::string() : normalizeOriginKey(item.Origins.front());
}

// The item's snapshot among the loaded ones: under its origin key, else its application robot.
const BusinessAccountPermissionSnapshot* findItemSnapshot(const PermissionSnapshotMap& all,
                                                          const softwareRobotShellCatalogItem& item) {
  if (auto it = all.find(itemOriginKey(item)); it != all.end()) return &it->second;
  if (!item.AppRobotID.empty()) {
    if (auto it = all.find(item.AppRobotID); it != all.end()) return &it->second;
  }
  return nullptr;
}

}  // namespace

// --- the permission files as last read ---

namespace statefile = apps::marrowfin::domain::statefile;

// One identity's state file as decoded, its signing label once a copy needed it, and each
// copy resolved against its account file, kept while those files hold the same bytes.
struct permissionFiles {
  struct resolvedCopy {
    std::string account_path;  // empty when the copy names no account file
    statefile::FileCopy account;
    BusinessAccountPermissionSnapshot snapshot;
  };
  permissionIdentity id;
  std::string state_path, label_path;
  statefile::FileCopy state;
  PermissionSnapshotMap all;
  std::optional<statefile::FileCopy> label;
  base::Result<std::string> label_text = base::Fail(kErrPermissionSigningUnavailable);
  std::map<std::string, resolvedCopy> resolved;

  void load() {
    state = statefile::FileCopy::Load(state_path);
    all.clear();
    resolved.clear();
    if (!state.bytes()) return;
    if (auto decoded = decodePermissionSnapshotMap(*state.bytes())) all = std::move(*decoded);
  }

  void refresh() {
    if (!state.Current(state_path)) load();
    if (label && !label->Current(label_path)) {
      label.reset();
      resolved.clear();
    }
    for (auto it = resolved.begin(); it != resolved.end();) {
      auto& r = it->second;
      it = !r.account_path.empty() && !r.account.Current(r.account_path) ? resolved.erase(it) : std::next(it);
    }
  }

  const BusinessAccountPermissionSnapshot& resolve(const std::string& key,
                                                   const BusinessAccountPermissionSnapshot& stored) {
    if (auto it = resolved.find(key); it != resolved.end()) return it->second.snapshot;
    if (!label) {
      label_text = signingLabel(id);
      label = statefile::FileCopy::Load(label_path);
    }
    resolvedCopy r;
    r.snapshot = stored;
    if (namesAccountFile(stored)) {
      r.account_path = accountFileOf(id, stored.TargetOrigin, stored.BusinessAccount);
      r.snapshot.PermissionFilePath = r.account_path;
      r.account = statefile::FileCopy::Load(r.account_path);
    }
    resolveWithAccountBytes(id, label_text, r.snapshot, r.account.bytes(), r.account_path);
    return resolved.insert_or_assign(key, std::move(r)).first->second.snapshot;
  }
};

namespace {

struct permissionFileCache {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<permissionFiles>> by_identity;
};

permissionFileCache& permissionCache() {
  static permissionFileCache cache;
  return cache;
}

}  // namespace

capabilityPermissionCheck::capabilityPermissionCheck(const Service& svc) : lock_(permissionCache().mu) {
  auto id = identityOf(svc.currentConfig());
  auto& by_identity = permissionCache().by_identity;
  std::string key = id.enterprise + '\0' + id.user + '\0' + id.directory;
  auto it = by_identity.find(key);
  if (it == by_identity.end()) {
    // Identities come and go rarely; a few are kept.
    if (by_identity.size() >= 16) by_identity.clear();
    auto files = std::make_unique<permissionFiles>();
    files->state_path = stateFileOf(id);
    files->label_path = (fs::path(id.directory) / kSigningLabelFile).string();
    files->id = std::move(id);
    files->load();
    it = by_identity.emplace(std::move(key), std::move(files)).first;
  } else {
    it->second->refresh();
  }
  files_ = it->second.get();
}

capabilityPermissionCheck::~capabilityPermissionCheck() = default;

std::pair<bool, std::string> capabilityPermissionCheck::operator()(
    const softwareRobotShellCatalogItem& item) {
  const PermissionSnapshotMap& all = files_->all;
  if (all.empty()) {
    return {false,
            "当前尚未完成业务系统账号权限认定，初始可用能力为空。请先在「🔑 "
            "业务账号与权限」中登录目标业务系统完成权限认定。"};
  }
  const std::string origin_key = itemOriginKey(item);
  auto found = all.find(origin_key);
  if (found == all.end() && !item.AppRobotID.empty()) found = all.find(item.AppRobotID);
  if (found == all.end()) {
    return {
        false,
        "目标业务系统（" + base::FirstNonBlank(origin_key, item.AppRobotID) +
            "）尚未完成个人业务账号权限认定，当前可用能力为空。请先在「🔑 业务账号与权限」中登录认定权限。"};
  }
  const auto& s = files_->resolve(found->first, found->second);
  if (s.Tampered) {
    return {false, "本地权限文件（业务账号 " + s.BusinessAccount +
                       "）已被手工修改，防篡改校验失败，拒绝执行！请重新登录业务系统认定权限。"};
  }
  if (auto it = s.CapabilityPermissions.find(item.RobotID); it != s.CapabilityPermissions.end()) {
    if (it->second.Allowed && contains(s.AllowedRobotIDs, item.RobotID)) return {true, ""};
    if (!it->second.Allowed) {
      std::string reason = base::TrimSpace(it->second.Reason);
      if (reason.empty()) reason = "业务系统账号「" + s.BusinessAccount + "」无此能力权限";
      return {false, reason};
    }
  }
  if (contains(s.DeniedRobotIDs, item.RobotID)) {
    return {false, "业务系统账号「" + s.BusinessAccount + "」无此能力权限"};
  }
  if (contains(s.AllowedRobotIDs, item.RobotID)) return {true, ""};
  return {false, "业务系统账号「" + s.BusinessAccount + "」未包含该能力所在模块或按钮权限"};
}

std::pair<bool, std::string> isCapabilityPermittedForCurrentUser(const Service& svc,
                                                                 const softwareRobotShellCatalogItem& item) {
  capabilityPermissionCheck check(svc);
  return check(item);
}

bool isPermissionDenialText(std::string_view error_text) {
  const std::string lower = base::FoldCase(base::TrimSpace(error_text));
  if (lower.empty()) return false;
  for (std::string_view word :
       {"403", "forbidden", "unauthorized", "无权限", "没有权限", "权限不足", "无权"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool revokeCapabilityIfPermissionDeniedError(const Service& svc, const softwareRobotShellCatalogItem& item,
                                             std::string_view error_text) {
  if (!isPermissionDenialText(error_text)) return false;
  const auto id = identityOf(svc.currentConfig());
  auto lock = lockPermissionState(id);
  const PermissionSnapshotMap all = loadSnapshotsOf(id);
  const auto* found = findItemSnapshot(all, item);
  if (!found || found->Tampered) return false;
  BusinessAccountPermissionSnapshot s = *found;
  CapabilityPermissionEntry entry;
  entry.RobotID = item.RobotID;
  entry.RobotName = item.Name;
  entry.ModuleName = item.ModuleName;
  entry.CapabilityType = item.CapabilityType;
  entry.Allowed = false;
  entry.AdminGranted = false;
  entry.Reason = "运行时业务系统返回无权限（" + std::string(error_text) + "），已自动收紧剔除";
  s.CapabilityPermissions[item.RobotID] = std::move(entry);
  std::erase(s.AllowedRobotIDs, item.RobotID);
  if (!contains(s.DeniedRobotIDs, item.RobotID)) {
    s.DeniedRobotIDs.push_back(item.RobotID);
    std::sort(s.DeniedRobotIDs.begin(), s.DeniedRobotIDs.end());
  }
  (void)saveSignedLocked(id, &s);
  return true;
}

std::string paramText(const std::optional<json::Object>& params, std::string_view key) {
  if (!params) return {};
  const auto* s = params->FindString(key);
  return s ? base::TrimSpace(*s) : std::string();
}

bool paramTrue(const std::optional<json::Object>& params, std::string_view key) {
  return params && params->FindBool(key) == std::optional<bool>(true);
}

std::vector<std::string> paramList(const std::optional<json::Object>& params, std::string_view key) {
  std::vector<std::string> out;
  if (!params) return out;
  const auto* v = params->Find(key);
  if (!v || !v->IsArray()) return out;
  for (const auto& member : v->AsArray()) {
    if (!member.IsString()) continue;
    std::string t = base::TrimSpace(member.AsString());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The account file of an origin and account when it reads and parses; not verified here.
std::optional<BusinessAccountPermissionSnapshot> readAccountFile(const permissionIdentity& id,
                                                                 std::string_view origin_key,
                                                                 std::string_view account) {
  auto bytes = readNonEmpty(accountFileOf(id, origin_key, account));
  if (!bytes) return std::nullopt;
  auto parsed = decodePermissionSnapshot(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A robot id an administrator may file for a snapshot: an installed definition of the
// current user whose catalogue item belongs to the snapshot's business system.
base::Status checkGrantableRobot(Service& svc, const BusinessAccountPermissionSnapshot& s,
                                 std::string_view robot_id) {
  auto* store = svc.definitions();
  if (!store) return base::Fail(kErrStoreUnavailable);
  const Config current = svc.currentConfig();
  auto listed = store->List(current.EnterpriseCode, current.UserID);
  if (!listed) return base::Fail(listed.error());
  const std::string target = normalizeOriginKey(s.TargetOrigin);
  for (const auto& envelope : *listed) {
    if (envelope.definition.robot_id != robot_id) continue;
    const auto item = catalogItemFromEnvelope(envelope);
    const std::string key = itemOriginKey(item);
    if ((!target.empty() && key == target) || (!s.AppRobotID.empty() && item.AppRobotID == s.AppRobotID)) {
      return base::Ok();
    }
  }
  return base::Fail(kErrPermissionCapabilityNotFound);
}

base::Result<BusinessAccountPermissionSnapshot> adminGrantOrRevokeCapability(
    Service& svc, const softwareRobotRunGrantRequest& req) {
  const std::string target = normalizeOriginKey(req.TargetOrigin);
  const std::string app = base::TrimSpace(req.AppRobotID);
  std::string robot = base::TrimSpace(req.RobotID);
  std::string account;
  bool grant = true;
  if (req.Parameters) {
    if (robot.empty()) robot = paramText(req.Parameters, "robot_id");
    account = paramText(req.Parameters, "business_account");
    if (req.Parameters->Contains("grant_allowed")) grant = paramTrue(req.Parameters, "grant_allowed");
  }
  if (robot.empty()) return base::Fail(kErrRobotIDRequired);

  const auto id = identityOf(svc.currentConfig());
  auto lock = lockPermissionState(id);
  const PermissionSnapshotMap all = loadSnapshotsOf(id);
  std::optional<BusinessAccountPermissionSnapshot> found;
  if (auto it = all.find(target); it != all.end()) {
    found = it->second;
  } else if (!app.empty()) {
    if (auto it2 = all.find(app); it2 != all.end()) found = it2->second;
  }
  if (!found && !target.empty() && !account.empty()) {
    if (auto file = readAccountFile(id, target, account); file && verifyWith(id, signingLabel(id), *file)) {
      found = std::move(*file);
    }
  }
  if (!found) return base::Fail(kErrPermissionSnapshotNotFound);
  if (found->Tampered) return base::Fail(kErrPermissionFileTampered);
  if (auto st = checkGrantableRobot(svc, *found, robot); !st) return base::Fail(st.error());

  BusinessAccountPermissionSnapshot s = std::move(*found);
  CapabilityPermissionEntry entry = s.CapabilityPermissions[robot];
  entry.RobotID = robot;
  entry.Allowed = grant;
  entry.AdminGranted = grant;
  entry.Reason = grant ? "管理员已对业务账号「" + s.BusinessAccount + "」手工纠错赋权"
                       : "管理员已收回业务账号「" + s.BusinessAccount + "」的该项权限";
  s.CapabilityPermissions[robot] = std::move(entry);
  std::set<std::string> allowed(s.AllowedRobotIDs.begin(), s.AllowedRobotIDs.end());
  std::set<std::string> denied(s.DeniedRobotIDs.begin(), s.DeniedRobotIDs.end());
  std::set<std::string> admin(s.AdminGrantedRobotIDs.begin(), s.AdminGrantedRobotIDs.end());
  if (grant) {
    allowed.insert(robot);
    denied.erase(robot);
    admin.insert(robot);
  } else {
    allowed.erase(robot);
    denied.insert(robot);
    admin.erase(robot);
  }
  s.AllowedRobotIDs = mapKeysSorted(allowed);
  s.DeniedRobotIDs = mapKeysSorted(denied);
  s.AdminGrantedRobotIDs = mapKeysSorted(admin);
  if (auto st = saveSignedLocked(id, &s); !st) return base::Fail(st.error());
  return s;
}

}  // namespace apps::marrowfin::adapter::coreapplication
