// The passages of a definition into and out of a compiler and the cloud: what of a
// recording may be disclosed to a cloud model compiler, acceptance and sealing of a
// compiler's proposal, the seal check, and the provenance check of a sync envelope.
// Pure functions; the first failing check decides the error.
//   auto req = software_robot::PrepareCompilerRequest(bundle, hash, consent_id, policy);
//   auto sealed = software_robot::FinalizeCompilerProposal(proposal);   // content hash set
//   auto st = software_robot::ValidateDefinitionSyncEnvelope(envelope);
#pragma once

#include <string_view>

#include "base/error.h"
#include "software_robot/model.h"

namespace software_robot {

inline constexpr std::string_view kCloudDisclosurePolicyMinimal = "minimal";

inline constexpr std::string_view kCompilerCloudDisclosureDenied =
    "software_robot_compiler_cloud_disclosure_denied";
inline constexpr std::string_view kCompilerDisclosureConsentRequired =
    "software_robot_compiler_disclosure_consent_required";
inline constexpr std::string_view kCompilerEvidenceInvalid = "software_robot_compiler_evidence_invalid";
inline constexpr std::string_view kCompilerEvidenceLimitExceeded =
    "software_robot_compiler_evidence_limit_exceeded";
inline constexpr std::string_view kCompilerRedactionEvidenceRequired =
    "software_robot_compiler_redaction_evidence_required";
// Followed by the refused artifact's kind.
inline constexpr std::string_view kCompilerArtifactNotAllowedPrefix =
    "software_robot_compiler_artifact_not_allowed:";
inline constexpr std::string_view kCompilerProposalSchemaUnsupported =
    "software_robot_compiler_proposal_schema_unsupported";
inline constexpr std::string_view kCompilerUnresolvedItems = "software_robot_compiler_unresolved_items";
inline constexpr std::string_view kCompilerInferenceRequired = "software_robot_compiler_inference_required";
inline constexpr std::string_view kCompilerInferenceInvalid = "software_robot_compiler_inference_invalid";
inline constexpr std::string_view kCompilerDefinitionInvalid = "software_robot_compiler_definition_invalid";
inline constexpr std::string_view kContentHashRequired = "software_robot_definition_content_hash_required";
inline constexpr std::string_view kContentHashMismatch = "software_robot_definition_content_hash_mismatch";
inline constexpr std::string_view kSyncEnvelopeInvalid = "software_robot_sync_envelope_invalid";

// The compiler request for a bundle under a disclosure policy. Nothing is truncated: a
// bundle over a limit is refused whole; event arguments are never disclosed.
[[nodiscard]] base::Result<CompilerRequest> PrepareCompilerRequest(const EvidenceBundle& bundle,
                                                                   std::string_view evidence_content_hash,
                                                                   std::string_view disclosure_consent_id,
                                                                   const EvidenceDisclosurePolicy& policy);

// The proposal's definition, validated and sealed with its content hash (a hash it
// carried is ignored and replaced). Validation issues themselves are not returned.
[[nodiscard]] base::Result<Definition> FinalizeCompilerProposal(const CompilerProposal& proposal);

// The carried content hash equals the recomputed one byte for byte.
[[nodiscard]] base::Status VerifyDefinitionContentHash(const Definition& definition);

// The envelope's provenance, then the seal of its definition (not its validity).
[[nodiscard]] base::Status ValidateDefinitionSyncEnvelope(const DefinitionSyncEnvelope& envelope);

}  // namespace software_robot
