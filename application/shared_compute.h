// Shared-compute records: the signed dispatch that assigns a task to a node, its
// encrypted artifacts and wrapped data keys, and the node advertisement and usage
// receipt the service worker reports. Every dispatch is validated before anything is
// downloaded or run; the signature and the cryptography are in shared_compute_crypto.h.
//   if (auto st = application::ValidateSharedComputeDispatch(dispatch, now); !st)
//     return st;   // "shared_compute_dispatch_expired", ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"
#include "base/timestamp.h"

namespace application {

inline constexpr std::string_view kSharedComputeDispatchSchema = "orvanta.shared_compute_dispatch.v1";
inline constexpr std::string_view kSharedComputeArtifactSchema = "orvanta.shared_compute_artifact.v1";
inline constexpr std::string_view kSharedComputeNodeSchema = "tessiva.shared_compute_node.v1";
inline constexpr std::string_view kSharedComputeUsageSchema = "orvanta.shared_compute_usage.v1";
inline constexpr std::string_view kSharedComputeNoticeVersion = "tessiva.shared_compute_notice.2026-07-23";
inline constexpr std::string_view kSharedComputeEncryption = "aes-256-gcm-chunked";
inline constexpr std::string_view kSharedComputeKeyAlgorithm = "x25519-aes-256-gcm";
// The value prefix in arguments that names an input artifact by id.
inline constexpr std::string_view kSharedArtifactURIPrefix = "shared-artifact://";

// Validation codes.
inline constexpr std::string_view kSharedComputeDispatchSchemaUnsupported =
    "shared_compute_dispatch_schema_unsupported";
inline constexpr std::string_view kSharedComputeDispatchContextInvalid =
    "shared_compute_dispatch_context_invalid";
inline constexpr std::string_view kSharedComputeConsentRequired = "shared_compute_consent_required";
inline constexpr std::string_view kSharedComputeDispatchExpired = "shared_compute_dispatch_expired";
inline constexpr std::string_view kSharedComputeDispatchLimitsInvalid =
    "shared_compute_dispatch_limits_invalid";
inline constexpr std::string_view kSharedComputeDispatchSignatureRequired =
    "shared_compute_dispatch_signature_required";
inline constexpr std::string_view kSharedComputeDispatchOutputUploadRequired =
    "shared_compute_dispatch_output_upload_required";
inline constexpr std::string_view kSharedComputeArtifactInvalid = "shared_compute_artifact_invalid";
inline constexpr std::string_view kSharedComputeArtifactDownloadRequired =
    "shared_compute_artifact_download_required";
inline constexpr std::string_view kSharedComputeArtifactChunksRequired =
    "shared_compute_artifact_chunks_required";
inline constexpr std::string_view kSharedComputeArtifactChunkInvalid =
    "shared_compute_artifact_chunk_invalid";
inline constexpr std::string_view kSharedComputeKeyEnvelopeInvalid = "shared_compute_key_envelope_invalid";

// The largest plaintext chunk this node encrypts or accepts (64 MiB, sixteen default
// chunks). A dispatch or manifest may otherwise name any 32-bit frame length and any
// 64-bit chunk size, and each frame is held whole in memory while it is checked.
inline constexpr int64_t kSharedComputeMaxChunkSize = int64_t{64} << 20;
// The longest frame that such a chunk gives: its ciphertext and the 16-byte tag.
inline constexpr int64_t kSharedComputeMaxFrameLength = kSharedComputeMaxChunkSize + 16;
// A chunk size above that bound, refused by validation, encryption and decryption before
// anything is sized by it; validation also refuses a chunk's size_bytes above the longest
// frame (decryption refuses such a frame as a size mismatch once its length is read).
inline constexpr std::string_view kSharedComputeChunkSizeUnsupported =
    "shared_compute_chunk_size_unsupported";
// An allocation failed; the stream is left as far as it got.
inline constexpr std::string_view kSharedComputeOutOfMemory = "shared_compute_out_of_memory";

// Raised by the service worker itself when the dispatch targets another instance.
inline constexpr std::string_view kSharedComputeDispatchInstanceForbidden =
    "shared_compute_dispatch_instance_forbidden";

struct SharedComputeTaskContext {
  std::string task_id;
  std::string attempt_id;
  std::string idempotency_key;
  std::string enterprise_code;
  std::string user_id;
  std::string application_id;
  std::string workflow_id;
  int64_t workflow_version = 0;
  std::string node_id;
  std::string capability_code;
  std::string provider_id;
  std::string adapter_ref;
  std::string skill_code;
  std::string skill_version;
  std::string model_ref;
  std::string target_instance_code;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeTaskContext;
    return j::Fields(
        j::Field("task_id", &R::task_id), j::Field("attempt_id", &R::attempt_id),
        j::Field("idempotency_key", &R::idempotency_key), j::Field("enterprise_code", &R::enterprise_code),
        j::Field("user_id", &R::user_id), j::Field("application_id", &R::application_id),
        j::Field("workflow_id", &R::workflow_id, j::kOmitEmpty),
        j::Field("workflow_version", &R::workflow_version, j::kOmitEmpty),
        j::Field("node_id", &R::node_id, j::kOmitEmpty), j::Field("capability_code", &R::capability_code),
        j::Field("provider_id", &R::provider_id), j::Field("adapter_ref", &R::adapter_ref),
        j::Field("skill_code", &R::skill_code), j::Field("skill_version", &R::skill_version),
        j::Field("model_ref", &R::model_ref, j::kOmitEmpty),
        j::Field("target_instance_code", &R::target_instance_code));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeTaskContext);

struct SharedComputeConsent {
  std::string notice_version;
  bool accepted = false;
  std::string accepted_by;
  base::Timestamp accepted_at;
  std::string risk_class;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeConsent;
    return j::Fields(j::Field("notice_version", &R::notice_version), j::Field("accepted", &R::accepted),
                     j::Field("accepted_by", &R::accepted_by), j::Field("accepted_at", &R::accepted_at),
                     j::Field("risk_class", &R::risk_class));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeConsent);

// One frame of an encrypted stream, as the manifest describes it.
struct SharedComputeArtifactChunk {
  int64_t index = 0;
  std::string nonce;              // 12 bytes, base64url without padding
  std::string ciphertext_sha256;  // lower-case hex of the ciphertext with its tag
  int64_t size_bytes = 0;         // length of that ciphertext
  bool operator==(const SharedComputeArtifactChunk&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeArtifactChunk;
    return j::Fields(j::Field("index", &R::index), j::Field("nonce", &R::nonce),
                     j::Field("ciphertext_sha256", &R::ciphertext_sha256),
                     j::Field("size_bytes", &R::size_bytes));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeArtifactChunk);

// A data key wrapped for one node.
struct SharedComputeKeyEnvelope {
  std::string algorithm;
  std::string key_id;
  std::string wrapped_key;  // base64url without padding
  std::string recipient_instance;
  base::Timestamp expires_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeKeyEnvelope;
    return j::Fields(j::Field("algorithm", &R::algorithm), j::Field("key_id", &R::key_id),
                     j::Field("wrapped_key", &R::wrapped_key),
                     j::Field("recipient_instance", &R::recipient_instance),
                     j::Field("expires_at", &R::expires_at));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeKeyEnvelope);

struct SharedComputeEncryptedArtifact {
  std::string schema;
  std::string artifact_id;
  std::string role;
  std::string media_type;
  std::string encryption;
  int64_t chunk_size_bytes = 0;
  std::optional<std::vector<SharedComputeArtifactChunk>> chunks;
  std::string download_url;
  std::string upload_url;
  SharedComputeKeyEnvelope key_envelope;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeEncryptedArtifact;
    return j::Fields(
        j::Field("schema", &R::schema), j::Field("artifact_id", &R::artifact_id), j::Field("role", &R::role),
        j::Field("media_type", &R::media_type, j::kOmitEmpty), j::Field("encryption", &R::encryption),
        j::Field("chunk_size_bytes", &R::chunk_size_bytes), j::Field("chunks", &R::chunks),
        j::Field("download_url", &R::download_url, j::kOmitEmpty),
        j::Field("upload_url", &R::upload_url, j::kOmitEmpty), j::Field("key_envelope", &R::key_envelope));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeEncryptedArtifact);

struct SharedComputeDispatch {
  std::string schema;
  SharedComputeTaskContext context;
  SharedComputeConsent consent;
  base::json::Object arguments;
  std::optional<std::vector<SharedComputeEncryptedArtifact>> input_artifacts;
  SharedComputeKeyEnvelope output_key_envelope;
  std::string output_upload_url;
  int64_t max_runtime_seconds = 0;
  int64_t max_price_minor = 0;
  std::string currency;
  base::Timestamp lease_expires_at;
  base::Timestamp task_expires_at;
  uint64_t sequence = 0;
  std::string cloud_signature;  // Ed25519 over the signing payload, base64url
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeDispatch;
    return j::Fields(
        j::Field("schema", &R::schema), j::Field("context", &R::context), j::Field("consent", &R::consent),
        j::Field("arguments", &R::arguments, j::kOmitEmpty), j::Field("input_artifacts", &R::input_artifacts),
        j::Field("output_key_envelope", &R::output_key_envelope),
        j::Field("output_upload_url", &R::output_upload_url),
        j::Field("max_runtime_seconds", &R::max_runtime_seconds),
        j::Field("max_price_minor", &R::max_price_minor), j::Field("currency", &R::currency),
        j::Field("lease_expires_at", &R::lease_expires_at), j::Field("task_expires_at", &R::task_expires_at),
        j::Field("sequence", &R::sequence), j::Field("cloud_signature", &R::cloud_signature));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeDispatch);

// --- what the service worker reports; these records carry no rules ---

using SharedComputeNodeState = std::string;
using SharedComputeTaskState = std::string;

struct SharedComputeNodePolicy {
  bool enabled = false;
  std::vector<std::string> accept_task_types;
  bool accept_face = false;
  bool accept_voiceprint = false;
  bool accept_digital_human = false;
  int64_t max_concurrent_tasks = 0;
  double max_temperature_celsius = 0;
  int64_t max_gpu_utilization_percent = 0;
  int64_t max_daily_runtime_seconds = 0;
  int64_t minimum_price_minor_per_hour = 0;
  std::string currency;
  std::vector<std::string> available_schedule;
  bool allow_managed_model_download = false;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeNodePolicy;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(
        j::Field("enabled", &R::enabled), j::Field("accept_task_types", &R::accept_task_types, o),
        j::Field("accept_face", &R::accept_face, o), j::Field("accept_voiceprint", &R::accept_voiceprint, o),
        j::Field("accept_digital_human", &R::accept_digital_human, o),
        j::Field("max_concurrent_tasks", &R::max_concurrent_tasks),
        j::Field("max_temperature_celsius", &R::max_temperature_celsius, o),
        j::Field("max_gpu_utilization_percent", &R::max_gpu_utilization_percent, o),
        j::Field("max_daily_runtime_seconds", &R::max_daily_runtime_seconds, o),
        j::Field("minimum_price_minor_per_hour", &R::minimum_price_minor_per_hour, o),
        j::Field("currency", &R::currency, o), j::Field("available_schedule", &R::available_schedule, o),
        j::Field("allow_managed_model_download", &R::allow_managed_model_download, o));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeNodePolicy);

struct SharedComputeResourceSnapshot {
  std::string gpu_vendor;
  std::string gpu_model;
  int64_t gpu_memory_total_bytes = 0;
  int64_t gpu_memory_available_bytes = 0;
  int64_t gpu_utilization_percent = 0;
  double gpu_temperature_celsius = 0;
  std::string driver_version;
  int64_t system_memory_bytes = 0;
  int64_t scratch_available_bytes = 0;
  double upload_mbps = 0;
  double download_mbps = 0;
  base::Timestamp observed_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeResourceSnapshot;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(j::Field("gpu_vendor", &R::gpu_vendor, o), j::Field("gpu_model", &R::gpu_model, o),
                     j::Field("gpu_memory_total_bytes", &R::gpu_memory_total_bytes, o),
                     j::Field("gpu_memory_available_bytes", &R::gpu_memory_available_bytes, o),
                     j::Field("gpu_utilization_percent", &R::gpu_utilization_percent, o),
                     j::Field("gpu_temperature_celsius", &R::gpu_temperature_celsius, o),
                     j::Field("driver_version", &R::driver_version, o),
                     j::Field("system_memory_bytes", &R::system_memory_bytes, o),
                     j::Field("scratch_available_bytes", &R::scratch_available_bytes, o),
                     j::Field("upload_mbps", &R::upload_mbps, o),
                     j::Field("download_mbps", &R::download_mbps, o),
                     j::Field("observed_at", &R::observed_at));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeResourceSnapshot);

struct SharedComputeCapabilityReadiness {
  std::string capability_code;
  std::string adapter_ref;
  std::string skill_code;
  std::string skill_version;
  std::string model_ref;
  bool runtime_ready = false;
  bool model_ready = false;
  bool dependencies_ready = false;
  double benchmark_score = 0;
  base::Timestamp last_checked_at;
  std::string reason_code;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeCapabilityReadiness;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(
        j::Field("capability_code", &R::capability_code), j::Field("adapter_ref", &R::adapter_ref),
        j::Field("skill_code", &R::skill_code), j::Field("skill_version", &R::skill_version),
        j::Field("model_ref", &R::model_ref, o), j::Field("runtime_ready", &R::runtime_ready),
        j::Field("model_ready", &R::model_ready), j::Field("dependencies_ready", &R::dependencies_ready),
        j::Field("benchmark_score", &R::benchmark_score, o), j::Field("last_checked_at", &R::last_checked_at),
        j::Field("reason_code", &R::reason_code, o));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeCapabilityReadiness);

struct SharedComputeNodeAdvertisement {
  std::string schema;
  std::string provider_user_id;
  std::string instance_code;
  SharedComputeNodeState state;
  SharedComputeNodePolicy policy;
  SharedComputeResourceSnapshot resources;
  std::optional<std::vector<SharedComputeCapabilityReadiness>> capabilities;
  std::string encryption_key_id;
  std::string encryption_public_key;  // X25519 public key, base64url
  uint64_t sequence = 0;
  base::Timestamp reported_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeNodeAdvertisement;
    return j::Fields(j::Field("schema", &R::schema), j::Field("provider_user_id", &R::provider_user_id),
                     j::Field("instance_code", &R::instance_code), j::Field("state", &R::state),
                     j::Field("policy", &R::policy), j::Field("resources", &R::resources),
                     j::Field("capabilities", &R::capabilities),
                     j::Field("encryption_key_id", &R::encryption_key_id, j::kOmitEmpty),
                     j::Field("encryption_public_key", &R::encryption_public_key, j::kOmitEmpty),
                     j::Field("sequence", &R::sequence), j::Field("reported_at", &R::reported_at));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeNodeAdvertisement);

struct SharedComputeUsageReceipt {
  std::string schema;
  std::string task_id;
  std::string attempt_id;
  std::string instance_code;
  int64_t reservation_seconds = 0;
  int64_t model_load_seconds = 0;
  int64_t gpu_execution_milliseconds = 0;
  int64_t peak_gpu_memory_bytes = 0;
  int64_t input_bytes = 0;
  int64_t output_bytes = 0;
  std::string usage_status;
  std::string execution_status;
  std::string error_code;
  int64_t input_tokens = 0;
  int64_t cached_input_tokens = 0;
  int64_t non_cached_input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t reasoning_tokens = 0;
  int64_t total_tokens = 0;
  int64_t request_count = 0;
  int64_t retry_count = 0;
  bool cleanup_completed = false;
  base::Timestamp cleanup_completed_at;
  std::string cleanup_error_code;
  base::Timestamp measured_at;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = SharedComputeUsageReceipt;
    constexpr auto o = j::kOmitEmpty;
    return j::Fields(
        j::Field("schema", &R::schema, o), j::Field("task_id", &R::task_id, o),
        j::Field("attempt_id", &R::attempt_id, o), j::Field("instance_code", &R::instance_code, o),
        j::Field("reservation_seconds", &R::reservation_seconds, o),
        j::Field("model_load_seconds", &R::model_load_seconds, o),
        j::Field("gpu_execution_milliseconds", &R::gpu_execution_milliseconds),
        j::Field("peak_gpu_memory_bytes", &R::peak_gpu_memory_bytes, o),
        j::Field("input_bytes", &R::input_bytes, o), j::Field("output_bytes", &R::output_bytes, o),
        j::Field("usage_status", &R::usage_status), j::Field("execution_status", &R::execution_status),
        j::Field("error_code", &R::error_code, o), j::Field("input_tokens", &R::input_tokens, o),
        j::Field("cached_input_tokens", &R::cached_input_tokens, o),
        j::Field("non_cached_input_tokens", &R::non_cached_input_tokens, o),
        j::Field("output_tokens", &R::output_tokens, o),
        j::Field("reasoning_tokens", &R::reasoning_tokens, o), j::Field("total_tokens", &R::total_tokens, o),
        j::Field("request_count", &R::request_count), j::Field("retry_count", &R::retry_count, o),
        j::Field("cleanup_completed", &R::cleanup_completed),
        j::Field("cleanup_completed_at", &R::cleanup_completed_at),
        j::Field("cleanup_error_code", &R::cleanup_error_code, o),
        j::Field("measured_at", &R::measured_at, o));
  }
};
BASE_JSON_RECORD_CODEC(SharedComputeUsageReceipt);

// Checks a dispatch in the documented order and returns the first failing code. The
// dispatch is not changed; the caller compares target_instance_code with its own
// instance afterwards and verifies the signature only then.
[[nodiscard]] base::Status ValidateSharedComputeDispatch(const SharedComputeDispatch& dispatch,
                                                         const base::Timestamp& now);
// One encrypted artifact whose key must be wrapped for recipient; an input artifact
// must name a download address.
[[nodiscard]] base::Status validateSharedComputeArtifact(const SharedComputeEncryptedArtifact& artifact,
                                                         std::string_view recipient,
                                                         const base::Timestamp& now, bool input);
// A key envelope: complete, for recipient exactly, not expired at now.
[[nodiscard]] base::Status validateKeyEnvelope(const SharedComputeKeyEnvelope& envelope,
                                               std::string_view recipient, const base::Timestamp& now);

}  // namespace application
