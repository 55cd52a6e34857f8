// A person settles a quality gate that ended undecided ("human_review_required") on a
// failed video instance: confirming which observed findings are real (they become sealed
// quality issues; the run stays failed for the governed repair), or accepting the gate's
// observation (a sealed human acceptance; the run succeeds and the instance is queued).
// The approval must be the bound user's own. Both write through the instance service;
// the state file is the caller's.
//   auto st = confirmCoreQualityFindings(svc, clock, id, instance, request);
//   if (st) auto repaired = tryAutomaticQualityRepair(svc, clock, id, instance.instance_id);
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "workflow/runtimev1/instance.h"
#include "workflow/runtimev1/service.h"
#include "workflow/video/video_production_manifest.h"

namespace veskcore::adapter {

inline constexpr std::string_view kErrQualityConfirmationV3ContextRequired =
    "video_quality_confirmation_v3_context_required";
inline constexpr std::string_view kErrQualityConfirmationActorInvalid =
    "video_quality_confirmation_actor_invalid";
inline constexpr std::string_view kErrQualityConfirmedFindingsRequired =
    "video_quality_confirmed_findings_required";
inline constexpr std::string_view kErrQualityConfirmationNodeAmbiguous =
    "video_quality_confirmation_node_ambiguous";
inline constexpr std::string_view kErrQualityConfirmationObservationNotFound =
    "video_quality_confirmation_observation_not_found";
inline constexpr std::string_view kErrQualityConfirmationIssueEncodeFailed =
    "video_quality_confirmation_issue_encode_failed";
inline constexpr std::string_view kErrQualityAcceptanceV3ContextRequired =
    "video_quality_acceptance_v3_context_required";
inline constexpr std::string_view kErrQualityAcceptanceActorInvalid =
    "video_quality_acceptance_actor_invalid";
inline constexpr std::string_view kErrQualityAcceptanceNodeAmbiguous =
    "video_quality_acceptance_node_ambiguous";
inline constexpr std::string_view kErrQualityAcceptanceObservationNotFound =
    "video_quality_acceptance_observation_not_found";
inline constexpr std::string_view kErrQualityAcceptanceReceiptInvalid =
    "video_quality_acceptance_receipt_invalid";

inline constexpr std::string_view kEventQualityFindingsHumanConfirmed = "quality.findings_human_confirmed";
inline constexpr std::string_view kEventQualityObservationHumanAccepted =
    "quality.observation_human_accepted";
inline constexpr std::string_view kDispositionHumanReviewRequired = "human_review_required";

// What the two actions take of the control request.
struct CoreQualityReviewRequest {
  std::string quality_node_id{};
  std::vector<std::string> confirmed_finding_codes{};
  std::optional<workflow::ProductionApprovalEvidence> repair_confirmation{};  // confirmation
  std::optional<workflow::ProductionApprovalEvidence> quality_acceptance{};   // acceptance
};

// Approved, by the identity's user (the actor id trimmed), with a reference and a time.
bool validCoreQualityApproval(const std::optional<workflow::ProductionApprovalEvidence>& approval,
                              const workflow::runtimev1::Identity& id);

// The one node waiting for a human review (quality_node_id, when not blank, names it
// exactly); errors: the given ambiguity or not-found code, or the node runs' read failure.
struct CoreQualityReviewTarget {
  workflow::Node node;
  workflow::runtimev1::NodeRun run;
};
[[nodiscard]] base::Result<CoreQualityReviewTarget> selectCoreQualityReviewNode(
    const workflow::runtimev1::Service& svc, const workflow::runtimev1::Identity& id,
    const workflow::runtimev1::InstanceRecord& inst, std::string_view quality_node_id,
    std::string_view ambiguous_code, std::string_view not_found_code);

// Recompiles the gate output into the confirmed issues; saves the run (still failed) and
// appends the confirmation event.
[[nodiscard]] base::Status confirmCoreQualityFindings(workflow::runtimev1::Service& svc,
                                                      const base::Clock& clock,
                                                      const workflow::runtimev1::Identity& id,
                                                      const workflow::runtimev1::InstanceRecord& inst,
                                                      const CoreQualityReviewRequest& request);
// Turns the gate output into a sealed acceptance, checked before anything is saved; the
// run succeeds, the instance is queued and the acceptance event appended.
[[nodiscard]] base::Status acceptCoreQualityObservation(workflow::runtimev1::Service& svc,
                                                        const base::Clock& clock,
                                                        const workflow::runtimev1::Identity& id,
                                                        const workflow::runtimev1::InstanceRecord& inst,
                                                        const CoreQualityReviewRequest& request);

}  // namespace veskcore::adapter
