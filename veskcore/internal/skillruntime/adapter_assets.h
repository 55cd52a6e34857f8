// The installed executable of a managed application adapter and the session identity its
// process runs under, read from the caches skill sync wrote. Nothing here writes.
//   auto id = ApplicationAdapterSessionIdentity(rt, "ent", "u1", "desk-1", "", "");
//   auto asset = ResolveApplicationAdapterAsset(rt, "adapter_bin", "app", "adapter", "1.0.0", *id);
//   // asset->path: the real path; its bytes matched the receipt's digest when resolved
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/timestamp.h"
#include "veskcore/internal/skillruntime/runtime.h"
#include "veskcore/protocol/skill/dispatch.h"

namespace veskcore::skillruntime {

inline constexpr std::string_view kErrAdapterAuthorizationInvalid =
    "application_adapter_authorization_invalid";
inline constexpr std::string_view kErrAdapterIdentityInvalid = "application_adapter_identity_invalid";
inline constexpr std::string_view kErrAdapterAssetIdentityInvalid =
    "application_adapter_asset_identity_invalid";
inline constexpr std::string_view kErrAdapterAssetNotInstalled = "application_adapter_asset_not_installed";
inline constexpr std::string_view kErrAdapterAssetMismatch = "application_adapter_asset_mismatch";
inline constexpr std::string_view kErrAdapterAssetPathInvalid = "application_adapter_asset_path_invalid";
inline constexpr std::string_view kErrAdapterAssetNotReady = "application_adapter_asset_not_ready";
// The executable's bytes do not hash to the receipt's digest (or the receipt has none).
inline constexpr std::string_view kErrAdapterAssetDigestMismatch =
    "application_adapter_asset_digest_mismatch";
inline constexpr std::string_view kErrAuthorizationEpochMismatch = "authorization_epoch_mismatch";
inline constexpr std::string_view kErrAdapterAuthorizationExpired =
    "application_adapter_authorization_expired";

// The identity of the current authorization projection for this desktop: a dispatch
// with the given enterprise, user and instance and the projection's generation and epoch.
// A non-empty generation or epoch must equal the projection's.
[[nodiscard]] base::Result<skill::Dispatch> ApplicationAdapterSessionIdentity(
    const Runtime& rt, const std::string& enterprise_code, const std::string& user_id,
    const std::string& instance_code, const std::string& session_generation,
    const std::string& authorization_epoch);

struct AdapterAsset {
  std::string path;  // real path of the executable
  base::Timestamp authorization_expiry;
};

// The executable under applications/<app>/adapters/<adapter>/<version>/ named by the
// asset receipt of the dispatch's tool, checked to lie inside that root before and after
// links are resolved, and to hash to the receipt's SHA-256.
[[nodiscard]] base::Result<AdapterAsset> ResolveApplicationAdapterAsset(
    const Runtime& rt, const std::string& asset_code, const std::string& application_id,
    const std::string& adapter_id, const std::string& version, const skill::Dispatch& dispatch);

}  // namespace veskcore::skillruntime
