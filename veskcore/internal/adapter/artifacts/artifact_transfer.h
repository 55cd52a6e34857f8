// Artifact transfer around a skill run: hydration turns the artifact references of a
// dispatch's arguments into local files (downloaded into the transfer cache, or the
// adapter's own runtime files in place); publication turns the local files a result names
// into references (desktop references, or cloud references after an upload in
// service-worker mode); promotion uploads the desktop references of arguments that leave
// the machine. Built once by NewServer:
//   sv.artifacts = std::make_shared<artifacts::Transfer>(s->cfg(), s->artifactClient(), s->artifactLocks());
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client.h"
#include "base/json/value.h"
#include "base/lock_map.h"
#include "veskcore/internal/adapter/core/config.h"
#include "veskcore/internal/adapter/core/dispatch_context.h"
#include "veskcore/internal/adapter/core/services.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrCloudArtifactTransportUnavailable =
    "cloud_artifact_transport_unavailable";
inline constexpr std::string_view kErrCloudArtifactDownloadFailed = "cloud_artifact_download_failed";
inline constexpr std::string_view kErrCloudArtifactDownloadBadStatus = "cloud_artifact_download_bad_status";
inline constexpr std::string_view kErrCloudArtifactDownloadTooLarge = "cloud_artifact_download_too_large";
inline constexpr std::string_view kErrCloudArtifactDownloadDigestMismatch =
    "cloud_artifact_download_digest_mismatch";
inline constexpr std::string_view kErrDesktopArtifactRuntimeRefInvalid =
    "desktop_artifact_runtime_ref_invalid";
inline constexpr std::string_view kErrDesktopArtifactRuntimeUnavailable =
    "desktop_artifact_runtime_unavailable";
inline constexpr std::string_view kErrDesktopArtifactShellRuntimeUnavailable =
    "desktop_artifact_shell_runtime_unavailable";
inline constexpr std::string_view kErrDesktopArtifactReadFailed = "desktop_artifact_read_failed";
inline constexpr std::string_view kErrDesktopArtifactReadBadStatus = "desktop_artifact_read_bad_status";
inline constexpr std::string_view kErrDesktopArtifactReadTooLarge = "desktop_artifact_read_too_large";
inline constexpr std::string_view kErrDesktopArtifactReadDigestMismatch =
    "desktop_artifact_read_digest_mismatch";
inline constexpr std::string_view kErrGeometryEvidenceInvalid = "video_source_geometry_evidence_invalid";
inline constexpr std::string_view kErrArtifactCacheWriteFailed = "artifact_cache_write_failed";
inline constexpr std::string_view kErrArtifactTransferStalled = "artifact_transfer_stalled";
inline constexpr std::string_view kErrArtifactArgumentsNotSerializable =
    "artifact_arguments_not_serializable";
inline constexpr std::string_view kErrDesktopArtifactInstanceRequired = "desktop_artifact_instance_required";
inline constexpr std::string_view kErrCloudArtifactUploadFailed = "cloud_artifact_upload_failed";
inline constexpr std::string_view kErrCloudArtifactUploadResponseInvalid =
    "cloud_artifact_upload_response_invalid";
inline constexpr std::string_view kErrCloudArtifactUploadBadStatus = "cloud_artifact_upload_bad_status";
inline constexpr std::string_view kErrCloudArtifactUploadTooLarge = "cloud_artifact_upload_too_large";
inline constexpr std::string_view kErrArtifactFileUnreadable = "artifact_file_unreadable";

inline constexpr std::string_view kPromotionOperationKeyPrefix = "desktop-artifact-promotion:";
inline constexpr std::string_view kServiceWorkerOperationKeyPrefix =
    "service-worker-generated-artifact:v2:sha256:";

// Bounds of one transfer.
struct TransferLimits {
  // A download longer than this is refused and leaves nothing behind.
  std::uint64_t max_download_bytes = std::uint64_t{16} << 30;
  // A file larger than this is refused before its upload starts.
  std::uint64_t max_upload_bytes = std::uint64_t{1} << 30;
  // A download during which no byte arrives for this long is abandoned.
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(60);
  // An upload may take this long plus one second per upload_min_rate bytes.
  std::chrono::milliseconds upload_base_timeout = std::chrono::seconds(60);
  std::uint64_t upload_min_rate = std::uint64_t{1} << 20;  // bytes per second
};

// The rewrite of one string during a walk: its new value, or the error that ends the walk.
using ArtifactRewrite = std::function<base::Result<std::string>(const std::string&)>;

// The recursive walk: objects and lists are rebuilt with every value walked, strings go
// through the rewrite, other values stay. Keys are never rewritten.
[[nodiscard]] base::Result<base::json::Value> transformArtifactValues(const base::Context& ctx,
                                                                      const base::json::Value& value,
                                                                      const ArtifactRewrite& rewrite);

// The upload media type of a path: the table's type of its extension (after the last
// slash or backslash, lower-cased), "application/octet-stream" otherwise.
std::string artifactUploadContentType(std::string_view path);
// "service-worker-generated-artifact:v2:sha256:" + hex SHA-256 over base name, NUL, upload
// media type, NUL and the file's SHA-256.
[[nodiscard]] base::Result<std::string> serviceWorkerArtifactOperationKey(const std::string& path);
// The name a download is stored under (after the reference's 16-digit prefix and "-"):
// the Content-Disposition file name, the reference's last path element when it has an
// extension, "artifact" + the media type's first extension, or "artifact.bin". A name
// that cannot stay inside the cache fails with "artifact_file_name_invalid".
[[nodiscard]] base::Result<std::string> artifactResponseFileName(std::string_view ref,
                                                                 const base::http::Headers& headers);

namespace artifacts {

class Transfer final : public ArtifactTransfer {
 public:
  // cfg is copied; client and locks must outlive the transfer (the server owns both).
  Transfer(Config cfg, const base::http::Client& client, base::LockMap<>& locks, TransferLimits limits = {});

  // ArtifactTransfer
  [[nodiscard]] base::Result<HydratedInputs> Hydrate(const base::Context& ctx, const std::string& tool_name,
                                                     const base::json::Object& arguments) override;
  [[nodiscard]] base::Result<base::json::Object> Publish(const base::Context& ctx,
                                                         const base::json::Object& result,
                                                         const ArtifactOrigins& origins) override;
  [[nodiscard]] base::Result<base::json::Object> Promote(const base::Context& ctx,
                                                         const base::json::Object& input) override;

  // Hydration (artifact_hydration.cpp).
  [[nodiscard]] base::Result<HydratedInputs> hydrateSkillArtifacts(const base::Context& ctx,
                                                                   std::string_view skill_code,
                                                                   const base::json::Object& arguments);
  [[nodiscard]] base::Result<HydratedInputs> hydrateCloudArtifacts(const base::Context& ctx,
                                                                   const base::json::Object& object);
  [[nodiscard]] base::Result<std::string> downloadCloudArtifact(const base::Context& ctx,
                                                                const std::string& ref);
  [[nodiscard]] base::Result<std::string> downloadDesktopArtifact(const base::Context& ctx,
                                                                  const std::string& ref);
  // nullopt: not a reference to this adapter's own runtime files.
  [[nodiscard]] base::Result<std::optional<std::string>> resolveLocalDesktopRuntimeArtifact(
      const std::string& ref) const;
  // The usable cached file of the reference, or "".
  std::string cachedArtifactPath(const std::string& ref) const;
  // "<runtime>/artifacts/transport-cache".
  std::string cacheDir() const;

  // Publication and promotion (artifact_publication.cpp).
  [[nodiscard]] base::Result<base::json::Object> publishLocalArtifacts(const base::Context& ctx,
                                                                       const base::json::Object& result,
                                                                       const ArtifactOrigins& origins);
  [[nodiscard]] base::Result<base::json::Object> promoteDesktopArtifacts(const base::Context& ctx,
                                                                         const base::json::Object& object);
  [[nodiscard]] base::Result<std::string> uploadCloudArtifactForOperation(const base::Context& ctx,
                                                                          const std::string& path,
                                                                          std::string_view operation_key);

  const Config& cfg() const { return cfg_; }
  const TransferLimits& limits() const { return limits_; }

 private:
  // Which route a download goes to, with its error codes.
  struct Source;
  [[nodiscard]] base::Result<std::string> download(const base::Context& ctx, const std::string& ref,
                                                   const Source& source);

  const Config cfg_;
  const base::http::Client& client_;
  base::LockMap<>& locks_;
  const TransferLimits limits_;
};

}  // namespace artifacts
}  // namespace veskcore::adapter
