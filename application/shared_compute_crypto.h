// Shared-compute cryptography: the node's X25519 key pair, the cloud's Ed25519
// signature over a dispatch, the chunked AES-256-GCM artifact stream in both directions
// and the unwrapping of a data key wrapped for this node. Stream layout, additional data
// and the key-encryption key are described in README.md beside this file.
//   auto key = application::UnwrapSharedComputeDataKey(artifact.key_envelope, node_private, now);
//   auto st = application::DecryptSharedComputeArtifact(download, file, *key, *artifact.chunks,
//                                                        artifact.chunk_size_bytes);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "application/byte_stream.h"
#include "application/shared_compute.h"
#include "base/crypto.h"
#include "base/error.h"
#include "base/timestamp.h"

namespace application {

// Plaintext bytes per chunk when the caller names none (4 MiB).
inline constexpr int64_t kSharedComputeDefaultChunkSize = 4194304;
// First input of the key-encryption key: 39 ASCII characters and one zero byte. The
// wrapping side uses exactly these 40 bytes.
inline constexpr std::string_view kSharedComputeKEKLabel{"tessiva.shared-compute.kek.x25519.v0001\0", 40};
static_assert(kSharedComputeKEKLabel.size() == 40 && kSharedComputeKEKLabel.back() == '\0');

inline constexpr std::string_view kSharedComputeDispatchSigningKeyInvalid =
    "shared_compute_dispatch_signing_key_invalid";
inline constexpr std::string_view kSharedComputeDispatchSignatureInvalid =
    "shared_compute_dispatch_signature_invalid";
inline constexpr std::string_view kSharedComputeDataKeyInvalid = "shared_compute_data_key_invalid";
inline constexpr std::string_view kSharedComputeChunkTooLarge = "shared_compute_chunk_too_large";
inline constexpr std::string_view kSharedComputeArtifactEmpty = "shared_compute_artifact_empty";
inline constexpr std::string_view kSharedComputeArtifactChunkOrderInvalid =
    "shared_compute_artifact_chunk_order_invalid";
inline constexpr std::string_view kSharedComputeArtifactChunkSizeMismatch =
    "shared_compute_artifact_chunk_size_mismatch";
inline constexpr std::string_view kSharedComputeArtifactChunkNonceMismatch =
    "shared_compute_artifact_chunk_nonce_mismatch";
inline constexpr std::string_view kSharedComputeArtifactChunkDigestMismatch =
    "shared_compute_artifact_chunk_digest_mismatch";
inline constexpr std::string_view kSharedComputeArtifactAuthenticationFailed =
    "shared_compute_artifact_authentication_failed";
inline constexpr std::string_view kSharedComputeArtifactTrailingData =
    "shared_compute_artifact_trailing_data";
inline constexpr std::string_view kSharedComputeKeyEnvelopeExpiredOrUnsupported =
    "shared_compute_key_envelope_expired_or_unsupported";
inline constexpr std::string_view kSharedComputeKeyUnwrapFailed = "shared_compute_key_unwrap_failed";

struct SharedComputeX25519KeyPair {
  std::string private_key;  // 32 random bytes
  std::string public_key;   // 32 bytes
};

// A fresh node key pair; fails only when the random source does.
[[nodiscard]] base::Result<SharedComputeX25519KeyPair> GenerateSharedComputeX25519KeyPair();

// The bytes the cloud signs: the decoded dispatch with an empty cloud_signature, in the
// record JSON form. Fails only when the writer does (a year outside 0..9999).
[[nodiscard]] base::Result<std::string> SharedComputeDispatchSigningPayload(
    const SharedComputeDispatch& dispatch);

// Pure Ed25519 over the signing payload with the cloud's 32-byte public key.
[[nodiscard]] base::Status VerifySharedComputeDispatchSignature(const SharedComputeDispatch& dispatch,
                                                                std::string_view public_key);

// Reads the source to its end and writes one frame per chunk of chunk_size plaintext
// bytes (0 or less: the default; above kSharedComputeMaxChunkSize:
// kSharedComputeChunkSizeUnsupported before anything is allocated); returns the
// manifest. Holds one chunk at a time.
[[nodiscard]] base::Result<std::vector<SharedComputeArtifactChunk>> EncryptSharedComputeArtifact(
    ByteSource& source, ByteSink& destination, std::string_view data_key, int64_t chunk_size);

// Checks every frame against its manifest entry and writes each verified chunk's
// plaintext before reading the next, so after a failure the destination holds a
// verified prefix that the caller discards. chunk_size is the artifact's
// chunk_size_bytes (0 or less: the default; above kSharedComputeMaxChunkSize:
// kSharedComputeChunkSizeUnsupported): no frame may be longer than a chunk and its tag,
// whatever the manifest says, and a frame's buffer grows only with the bytes that
// arrive, so memory is bounded by the chunk size and by what the stream carried.
// Neither direction throws: an allocation failure is kSharedComputeOutOfMemory.
[[nodiscard]] base::Status DecryptSharedComputeArtifact(
    ByteSource& source, ByteSink& destination, std::string_view data_key,
    const std::vector<SharedComputeArtifactChunk>& manifest, int64_t chunk_size);

// The 32-byte data key of an envelope wrapped for the node's X25519 private key.
[[nodiscard]] base::Result<std::string> UnwrapSharedComputeDataKey(const SharedComputeKeyEnvelope& envelope,
                                                                   std::string_view private_key,
                                                                   const base::Timestamp& now);

// AES-256-GCM under a 32-byte key, else kSharedComputeDataKeyInvalid.
[[nodiscard]] base::Result<base::Aes256Gcm> sharedComputeAEAD(std::string_view key);
// SHA-256 of the label, the X25519 shared secret and the key additional data.
std::string sharedComputeKEK(std::string_view shared_secret, std::string_view key_aad);
// recipient_instance, 0, key_id, 0, expires_at in UTC with up to nine fraction digits.
[[nodiscard]] base::Result<std::string> sharedComputeKeyAAD(const SharedComputeKeyEnvelope& envelope);
// The chunk index as 8 bytes, big-endian.
std::string sharedComputeChunkAAD(uint64_t index);

}  // namespace application
