#include "application/shared_compute.h"

#include <new>
#include <set>

#include "application/code_rule.h"
#include "base/text.h"

namespace application {

base::Status validateKeyEnvelope(const SharedComputeKeyEnvelope& envelope, std::string_view recipient,
                                 const base::Timestamp& now) {
  // The algorithm name itself is checked when the key is unwrapped.
  if (base::AnyBlank({envelope.algorithm, envelope.key_id, envelope.wrapped_key}) ||
      envelope.recipient_instance != recipient || !envelope.expires_at.After(now)) {
    return base::Fail(kSharedComputeKeyEnvelopeInvalid);
  }
  return base::Ok();
}

base::Status validateSharedComputeArtifact(const SharedComputeEncryptedArtifact& artifact,
                                           std::string_view recipient, const base::Timestamp& now,
                                           bool input) {
  if (artifact.schema != kSharedComputeArtifactSchema || base::IsBlank(artifact.artifact_id) ||
      artifact.encryption != kSharedComputeEncryption || artifact.chunk_size_bytes <= 0) {
    return base::Fail(kSharedComputeArtifactInvalid);
  }
  // A signed dispatch still names the sizes every buffer of the decryption follows.
  if (artifact.chunk_size_bytes > kSharedComputeMaxChunkSize)
    return base::Fail(kSharedComputeChunkSizeUnsupported);
  if (input && base::IsBlank(artifact.download_url))
    return base::Fail(kSharedComputeArtifactDownloadRequired);
  if (!artifact.chunks || artifact.chunks->empty()) return base::Fail(kSharedComputeArtifactChunksRequired);
  // Contiguity and order are demanded by decryption, not here.
  std::set<int64_t> seen;
  for (const auto& c : *artifact.chunks) {
    if (c.index < 0 || !seen.insert(c.index).second || base::IsBlank(c.nonce) ||
        base::IsBlank(c.ciphertext_sha256) || c.size_bytes <= 0) {
      return base::Fail(kSharedComputeArtifactChunkInvalid);
    }
    if (c.size_bytes > kSharedComputeMaxFrameLength) {
      return base::Fail(kSharedComputeChunkSizeUnsupported);
    }
  }
  return validateKeyEnvelope(artifact.key_envelope, recipient, now);
}

namespace {

base::Status ValidateDispatch(const SharedComputeDispatch& d, const base::Timestamp& now) {
  if (d.schema != kSharedComputeDispatchSchema) return base::Fail(kSharedComputeDispatchSchemaUnsupported);

  const auto& c = d.context;
  if (base::AnyBlank({c.task_id, c.attempt_id, c.idempotency_key, c.enterprise_code, c.user_id}) ||
      !validCode(c.capability_code) || base::AnyBlank({c.provider_id, c.target_instance_code})) {
    return base::Fail(kSharedComputeDispatchContextInvalid);
  }

  // Consent is compared exactly: no trimming, no case folding.
  if (!d.consent.accepted || d.consent.notice_version != kSharedComputeNoticeVersion ||
      d.consent.accepted_by != c.user_id) {
    return base::Fail(kSharedComputeConsentRequired);
  }

  if (d.lease_expires_at.IsZero() || d.task_expires_at.IsZero() ||
      !d.task_expires_at.After(d.lease_expires_at) || !d.lease_expires_at.After(now)) {
    return base::Fail(kSharedComputeDispatchExpired);
  }

  if (d.max_runtime_seconds <= 0 || d.max_price_minor < 0 || base::IsBlank(d.currency)) {
    return base::Fail(kSharedComputeDispatchLimitsInvalid);
  }
  if (base::IsBlank(d.cloud_signature)) return base::Fail(kSharedComputeDispatchSignatureRequired);
  if (base::IsBlank(d.output_upload_url)) return base::Fail(kSharedComputeDispatchOutputUploadRequired);

  if (d.input_artifacts) {
    for (const auto& a : *d.input_artifacts) {
      if (auto st = validateSharedComputeArtifact(a, c.target_instance_code, now, true); !st) return st;
    }
  }
  return validateKeyEnvelope(d.output_key_envelope, c.target_instance_code, now);
}

}  // namespace

// The checks allocate (the set of seen indices); running out is an error value, not a throw.
base::Status ValidateSharedComputeDispatch(const SharedComputeDispatch& d, const base::Timestamp& now) {
  try {
    return ValidateDispatch(d, now);
  } catch (const std::bad_alloc&) {
    return base::Fail(kSharedComputeOutOfMemory);
  }
}

}  // namespace application
