// What a robot authoring job must state before it starts (the request) and deliver
// before its proposal is taken further (the result: receipts in sequence, side effects
// authorised, every inference backed by a receipt). Pure functions; the first failing
// check decides the error.
//   if (auto st = software_robot::ValidateAuthoringRequest(req); !st) return st;
//   if (auto st = software_robot::ValidateAuthoringResult(result); !st) return st;
#pragma once

#include <string_view>

#include "base/error.h"
#include "software_robot/model.h"

namespace software_robot {

inline constexpr std::string_view kSideEffectStopBeforeCommit = "stop_before_commit";
inline constexpr std::string_view kSideEffectAllowScopedCommit = "allow_scoped_commit";
inline constexpr std::string_view kAuthoringStatusRecorded = "recorded";
inline constexpr std::string_view kRecordingRefPrefix = "local://software-robot-recordings/";
inline constexpr int64_t kMaximumRepairAttempts = 2;

inline constexpr std::string_view kAuthoringRequestInvalid = "software_robot_authoring_request_invalid";
inline constexpr std::string_view kAuthoringTargetKindInvalid =
    "software_robot_authoring_target_kind_invalid";
inline constexpr std::string_view kAuthoringTargetOriginRequired =
    "software_robot_authoring_target_origin_required";
inline constexpr std::string_view kAuthoringExplorationSourceRequired =
    "software_robot_authoring_exploration_source_required";
inline constexpr std::string_view kAuthoringSideEffectPolicyInvalid =
    "software_robot_authoring_side_effect_policy_invalid";
inline constexpr std::string_view kAuthoringSideEffectGrantRequired =
    "software_robot_authoring_side_effect_grant_required";
inline constexpr std::string_view kAuthoringRepairLimitInvalid =
    "software_robot_authoring_repair_limit_invalid";
inline constexpr std::string_view kAuthoringResultInvalid = "software_robot_authoring_result_invalid";
inline constexpr std::string_view kAuthoringToolReceiptInvalid =
    "software_robot_authoring_tool_receipt_invalid";
inline constexpr std::string_view kAuthoringSideEffectReceiptInvalid =
    "software_robot_authoring_side_effect_receipt_invalid";
inline constexpr std::string_view kAuthoringProposalInvalid = "software_robot_authoring_proposal_invalid";
inline constexpr std::string_view kAuthoringInferenceReceiptMissing =
    "software_robot_authoring_inference_receipt_missing";

[[nodiscard]] base::Status ValidateAuthoringRequest(const AuthoringRequest& request);

// The proposal's unresolved items, confidences and definition are FinalizeCompilerProposal's.
[[nodiscard]] base::Status ValidateAuthoringResult(const AuthoringResult& result);

}  // namespace software_robot
