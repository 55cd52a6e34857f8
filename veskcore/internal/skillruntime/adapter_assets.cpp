#include "veskcore/internal/skillruntime/adapter_assets.h"

#include <filesystem>
#include <system_error>

#include "base/crypto.h"
#include "base/text.h"
#include "veskcore/internal/skillruntime/authorization.h"
#include "veskcore/internal/skillruntime/cache_records.h"
#include "veskcore/internal/skillruntime/paths.h"

namespace veskcore::skillruntime {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

base::Result<executionWorkspaceCache> ReadWorkspace(const Runtime& rt) {
  auto text = readFileBytes(rt.runtimeDir() / std::string(kSkillWorkspaceExecFile));
  if (!text) return std::unexpected(text.error());
  auto cache = json::Decode<executionWorkspaceCache>(*text);
  if (!cache) return base::Fail(kErrAdapterAuthorizationInvalid);
  return cache;
}

base::Status ValidateProjection(const executionWorkspaceCache& cache, const std::string& enterprise_code,
                                const std::string& user_id, const std::string& instance_code,
                                const std::string& session_generation) {
  authorizationProjection projection = cache.authorization;
  projection.content_hash = cache.integrity_hash;
  const ExpectedAuthorizationIdentity want{.enterprise_code = enterprise_code,
                                           .user_id = user_id,
                                           .instance_code = instance_code,
                                           .session_generation = session_generation};
  return validateAuthorizationProjection(projection, want,
                                         executionWorkspaceAuthorizationHash(cache.skills, projection));
}

bool ValidIdentifier(std::string_view v) {
  if (v.empty() || v == ".") return false;
  if (v.find_first_of(std::string_view("\\/:\0", 4)) != std::string_view::npos) return false;
  return v.find("..") == std::string_view::npos;
}

// Relative path from root to target, both cleaned; nullopt when it cannot be formed.
std::string Relative(const fs::path& root, const fs::path& target) {
  return target.lexically_normal().lexically_relative(root.lexically_normal()).string();
}

bool Escapes(const std::string& rel) { return rel.empty() || rel == ".." || rel.starts_with("../"); }

// The receipt's digest as lower-case hex, without an optional "sha256:" prefix.
std::string ReceiptDigest(std::string_view sha) {
  std::string d = base::ToLowerASCII(base::TrimSpace(sha));
  if (d.starts_with("sha256:")) d.erase(0, 7);
  return d;
}

}  // namespace

base::Result<skill::Dispatch> ApplicationAdapterSessionIdentity(const Runtime& rt,
                                                                const std::string& enterprise_code,
                                                                const std::string& user_id,
                                                                const std::string& instance_code,
                                                                const std::string& session_generation,
                                                                const std::string& authorization_epoch) {
  auto cache = ReadWorkspace(rt);
  if (!cache) return std::unexpected(cache.error());
  const authorizationProjection& p = cache->authorization;
  if (!session_generation.empty() && session_generation != p.session_generation) {
    return base::Fail(kErrAdapterIdentityInvalid);
  }
  if (!authorization_epoch.empty() && authorization_epoch != p.authorization_epoch) {
    return base::Fail(kErrAdapterIdentityInvalid);
  }
  if (auto st = ValidateProjection(*cache, enterprise_code, user_id, instance_code, p.session_generation);
      !st) {
    return std::unexpected(st.error());
  }
  skill::Dispatch out;
  out.enterprise_code = enterprise_code;
  out.user_id = user_id;
  out.instance_code = instance_code;
  out.session_generation = p.session_generation;
  out.authorization_epoch = p.authorization_epoch;
  return out;
}

base::Result<AdapterAsset> ResolveApplicationAdapterAsset(const Runtime& rt, const std::string& asset_code,
                                                          const std::string& application_id,
                                                          const std::string& adapter_id,
                                                          const std::string& version,
                                                          const skill::Dispatch& dispatch) {
  if (auto skill = rt.resolveInstalledLocalSkill(dispatch); !skill) return std::unexpected(skill.error());
  for (const std::string* id : {&asset_code, &application_id, &adapter_id, &version}) {
    if (!ValidIdentifier(*id)) return base::Fail(kErrAdapterAssetIdentityInvalid);
  }
  const fs::path& runtime_dir = rt.runtimeDir();
  auto receipt_text = readFileBytes(runtime_dir / "data" / "skill_assets" /
                                    (safeFileName(dispatch.tool_name) + "_" + asset_code + ".json"));
  if (!receipt_text) return base::Fail(kErrAdapterAssetNotInstalled);
  auto receipt = json::Decode<skillAssetCache>(*receipt_text);
  if (!receipt || receipt->schema != kSkillAssetCacheSchema || receipt->skill_code != dispatch.tool_name ||
      receipt->asset_code != asset_code) {
    return base::Fail(kErrAdapterAssetMismatch);
  }

  std::error_code ec;
  const fs::path install_rel = fs::path("applications") / application_id / "adapters" / adapter_id / version;
  fs::path install_root = fs::absolute(runtime_dir / install_rel, ec);
  if (ec) return base::Fail(ec.message());
  fs::path target_path(receipt->target_path);
  if (target_path.is_absolute()) return base::Fail(kErrAdapterAssetPathInvalid);
  fs::path target = fs::absolute(runtime_dir / target_path, ec);
  if (ec) return base::Fail(ec.message());
  if (std::string rel = Relative(install_root, target); Escapes(rel) || rel == ".") {
    return base::Fail(kErrAdapterAssetPathInvalid);
  }
  fs::path real_target = fs::canonical(target, ec);
  if (ec) return base::Fail(kErrAdapterAssetNotReady);
  fs::path real_runtime = fs::canonical(runtime_dir, ec);
  if (ec) return base::Fail(ec.message());
  if (Escapes(Relative(real_runtime / install_rel, real_target)))
    return base::Fail(kErrAdapterAssetPathInvalid);
  if (!fs::is_regular_file(real_target, ec)) return base::Fail(kErrAdapterAssetNotReady);

  // The bytes that will run must be the bytes the receipt was written for.
  auto bytes = readFileBytes(real_target);
  if (!bytes) return base::Fail(kErrAdapterAssetNotReady);
  const std::string want = ReceiptDigest(receipt->sha256);
  if (want.empty() || !base::ConstantTimeEqual(base::Sha256Hex(*bytes), want)) {
    return base::Fail(kErrAdapterAssetDigestMismatch);
  }

  auto cache = ReadWorkspace(rt);
  if (!cache) return std::unexpected(cache.error());
  if (auto st = ValidateProjection(*cache, dispatch.enterprise_code, dispatch.user_id, dispatch.instance_code,
                                   dispatch.session_generation);
      !st) {
    return std::unexpected(st.error());
  }
  if (cache->authorization.authorization_epoch != dispatch.authorization_epoch) {
    return base::Fail(kErrAuthorizationEpochMismatch);
  }
  auto expiry = base::ParseRFC3339(cache->authorization.expires_at);
  if (!expiry || !expiry->After(base::Timestamp::Now(base::RealClock()))) {
    return base::Fail(kErrAdapterAuthorizationExpired);
  }
  return AdapterAsset{real_target.string(), *expiry};
}

}  // namespace veskcore::skillruntime
