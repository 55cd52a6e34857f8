#include "software_robot/authoring.h"

#include <string>
#include <unordered_set>

#include "base/text.h"
#include "workflow/contenthash.h"

namespace software_robot {

base::Status ValidateAuthoringRequest(const AuthoringRequest& r) {
  if (r.schema != kAuthoringRequestSchema || r.application_id != kApplicationID ||
      base::AnyBlank({r.robot_name, r.business_goal, r.target_grant_id})) {
    return base::Fail(kAuthoringRequestInvalid);
  }
  if (r.target_kind != kPlatformWeb && r.target_kind != kPlatformWindows) {
    return base::Fail(kAuthoringTargetKindInvalid);
  }
  if (r.target_kind == kPlatformWeb) {
    if (base::IsBlank(r.target_origin)) return base::Fail(kAuthoringTargetOriginRequired);
    const auto& src = r.exploration_source;
    if (!src || base::IsBlank(src->recording_id) ||
        !base::TrimSpace(src->report_ref).starts_with(kRecordingRefPrefix) ||
        !base::TrimSpace(src->report_hash).starts_with(workflow::kContentHashPrefix) ||
        base::IsBlank(src->capability_id)) {
      return base::Fail(kAuthoringExplorationSourceRequired);
    }
  }
  if (r.side_effect_policy != kSideEffectStopBeforeCommit &&
      r.side_effect_policy != kSideEffectAllowScopedCommit) {
    return base::Fail(kAuthoringSideEffectPolicyInvalid);
  }
  if (r.side_effect_policy == kSideEffectAllowScopedCommit && base::IsBlank(r.side_effect_grant_id)) {
    return base::Fail(kAuthoringSideEffectGrantRequired);
  }
  if (r.maximum_repair_attempts < 0 || r.maximum_repair_attempts > kMaximumRepairAttempts) {
    return base::Fail(kAuthoringRepairLimitInvalid);
  }
  return base::Ok();
}

base::Status ValidateAuthoringResult(const AuthoringResult& r) {
  if (r.schema != kAuthoringResultSchema || r.status != kAuthoringStatusRecorded ||
      base::AnyBlank({r.recording_id, r.evidence_bundle_ref, r.evidence_content_hash, r.codex_thread_id,
                      r.codex_turn_id, r.provider, r.model}) ||
      !r.usage || !r.tool_receipts || r.tool_receipts->empty()) {
    return base::Fail(kAuthoringResultInvalid);
  }
  std::unordered_set<std::string> receipt_refs;
  int64_t n = 0;
  for (const ExecutedToolReceipt& receipt : *r.tool_receipts) {
    if (receipt.sequence != ++n || receipt.status != kStatusSucceeded ||
        base::AnyBlank(
            {receipt.receipt_ref, receipt.tool, receipt.before_state_hash, receipt.after_state_hash})) {
      return base::Fail(kAuthoringToolReceiptInvalid);
    }
    if (receipt.side_effect && base::IsBlank(receipt.authorization_ref)) {
      return base::Fail(kAuthoringSideEffectReceiptInvalid);
    }
    receipt_refs.insert(receipt.receipt_ref);
  }
  const auto& inferences = r.proposal.inferences;
  if (r.proposal.schema != kCompilerProposalSchema || !inferences || inferences->empty()) {
    return base::Fail(kAuthoringProposalInvalid);
  }
  for (const InferenceDecision& inf : *inferences) {
    if (!inf.evidence_refs) continue;
    for (const std::string& ref : *inf.evidence_refs) {
      if (!receipt_refs.contains(ref)) return base::Fail(kAuthoringInferenceReceiptMissing);
    }
  }
  return base::Ok();
}

}  // namespace software_robot
