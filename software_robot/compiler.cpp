#include "software_robot/compiler.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "software_robot/validate.h"

namespace software_robot {

base::Result<CompilerRequest> PrepareCompilerRequest(const EvidenceBundle& bundle,
                                                     std::string_view evidence_content_hash,
                                                     std::string_view disclosure_consent_id,
                                                     const EvidenceDisclosurePolicy& policy) {
  if (policy.cloud_model_policy != kCloudDisclosurePolicyMinimal)
    return base::Fail(kCompilerCloudDisclosureDenied);
  if (base::AnyBlank({disclosure_consent_id, bundle.consent_action_id})) {
    return base::Fail(kCompilerDisclosureConsentRequired);
  }
  if (bundle.schema != kEvidenceBundleSchema || bundle.application_id != kApplicationID ||
      bundle.bundle_id.empty() || bundle.workflow_run_id.empty() || bundle.managed_app_ref.empty() ||
      evidence_content_hash.empty()) {
    return base::Fail(kCompilerEvidenceInvalid);
  }
  const auto events = static_cast<int64_t>(ItemsOf(bundle.events).size());
  const auto artifacts = static_cast<int64_t>(bundle.artifacts.size());
  if (policy.maximum_events <= 0 || policy.maximum_events < events || policy.maximum_artifacts < 0 ||
      policy.maximum_artifacts < artifacts) {
    return base::Fail(kCompilerEvidenceLimitExceeded);
  }
  if (policy.require_redactions && bundle.redactions.empty())
    return base::Fail(kCompilerRedactionEvidenceRequired);

  CompilerRequest req;
  req.schema = std::string(kCompilerRequestSchema);
  req.application_id = bundle.application_id;
  req.workflow_run_id = bundle.workflow_run_id;
  req.managed_app_ref = bundle.managed_app_ref;
  req.evidence_bundle_id = bundle.bundle_id;
  req.evidence_content_hash = std::string(evidence_content_hash);
  req.disclosure_consent_id = std::string(disclosure_consent_id);
  if (bundle.events) {
    req.events.emplace();
    req.events->reserve(bundle.events->size());
    for (const RecordedEvent& e : *bundle.events) {
      req.events->push_back({.sequence = e.sequence,
                             .type = e.type,
                             .target_hint = e.target_hint,
                             .observed_before = e.observed_before,
                             .observed_after = e.observed_after});
    }
  }
  const std::vector<std::string> none;
  const auto& allowed = policy.allowed_artifact_kinds ? *policy.allowed_artifact_kinds : none;
  for (const EvidenceArtifact& a : bundle.artifacts) {
    if (std::ranges::find(allowed, a.kind) == allowed.end() || a.artifact_ref.empty() ||
        a.content_hash.empty()) {
      return base::Fail(std::string(kCompilerArtifactNotAllowedPrefix) + a.kind);
    }
    req.artifacts.push_back(a);
  }
  return req;
}

base::Result<Definition> FinalizeCompilerProposal(const CompilerProposal& proposal) {
  if (proposal.schema != kCompilerProposalSchema) return base::Fail(kCompilerProposalSchemaUnsupported);
  if (!proposal.unresolved.empty()) return base::Fail(kCompilerUnresolvedItems);
  if (ItemsOf(proposal.inferences).empty()) return base::Fail(kCompilerInferenceRequired);
  for (const InferenceDecision& inf : *proposal.inferences) {
    if (inf.field_path.empty() || ItemsOf(inf.evidence_refs).empty() ||
        !(inf.confidence > 0 && inf.confidence <= 1)) {
      return base::Fail(kCompilerInferenceInvalid);
    }
  }
  Definition def = proposal.definition;
  def.content_hash.clear();
  if (!ValidateDefinition(def).valid) return base::Fail(kCompilerDefinitionInvalid);
  auto hash = DefinitionContentHash(def);
  if (!hash) return std::unexpected(hash.error());
  def.content_hash = std::move(*hash);
  return def;
}

base::Status VerifyDefinitionContentHash(const Definition& definition) {
  if (definition.content_hash.empty()) return base::Fail(kContentHashRequired);
  auto hash = DefinitionContentHash(definition);
  if (!hash) return std::unexpected(hash.error());
  if (*hash != definition.content_hash) return base::Fail(kContentHashMismatch);
  return base::Ok();
}

base::Status ValidateDefinitionSyncEnvelope(const DefinitionSyncEnvelope& e) {
  const bool valid = e.schema == kSyncEnvelopeSchema && !e.enterprise_code.empty() &&
                     !e.owner_user_id.empty() && e.application_id == kApplicationID &&
                     !e.application_version.empty() && e.workflow_id == kWorkflowID &&
                     e.workflow_version > 0 && !e.workflow_content_hash.empty() &&
                     !e.provider_policy_hash.empty() && !e.published_at.IsZero() && !e.authorized_at.IsZero();
  if (!valid) return base::Fail(kSyncEnvelopeInvalid);
  return VerifyDefinitionContentHash(e.definition);
}

}  // namespace software_robot
