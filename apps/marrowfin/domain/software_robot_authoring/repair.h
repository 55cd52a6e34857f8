// Definition repair behind "software_robot_codex_repair": its failure codes and the
// service's own bound on the one repair turn. Service::Repair (service.h) is the call.
//   auto r = service.Repair(ctx, dispatch);   // "repaired" with the revised proposal
#pragma once

#include <chrono>
#include <string_view>

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kRepairNotReady = "software_robot_repair_not_ready";
inline constexpr std::string_view kRepairRequestInvalid = "software_robot_repair_request_invalid";
inline constexpr std::string_view kRepairReceiptsInvalid = "software_robot_repair_receipts_invalid";
inline constexpr std::string_view kRepairCodexWorkspaceFailed =
    "software_robot_repair_codex_workspace_failed";
inline constexpr std::string_view kRepairCodexNotReady = "software_robot_repair_codex_not_ready";
inline constexpr std::string_view kRepairCodexInitializeFailed =
    "software_robot_repair_codex_initialize_failed";
inline constexpr std::string_view kRepairCodexThreadFailed = "software_robot_repair_codex_thread_failed";
inline constexpr std::string_view kRepairCodexTurnFailed = "software_robot_repair_codex_turn_failed";
inline constexpr std::string_view kRepairProposalInvalid = "software_robot_repair_proposal_invalid";
inline constexpr std::string_view kRepairProposalNotJSON =
    "codex_final_message_must_be_compiler_proposal_json";
inline constexpr std::string_view kRepairEvidenceNotExecuted = "software_robot_repair_evidence_not_executed";
inline constexpr std::string_view kRepairServiceName = "lunari_software_robot_repair";

// A stalled app-server must not hold the tool for ever: the repair turn ends at the
// caller's deadline or after this long, whichever comes first, and is interrupted.
inline constexpr std::chrono::minutes kRepairTurnLimit{10};

}  // namespace apps::marrowfin::domain::software_robot_authoring
