// The system exploration run behind "software_robot_codex_explore_system": its failure
// codes, the provider identity a workflow may pin, the decision loop and the usage sums.
// Service::Explore (service.h) is the whole run.
//   auto ending = runSystemExplorationLoop(ctx, cfg, session, collector, initial, req, s0, graph, turns);
//   auto usage = explorationUsageTotals(turns);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"
#include "veskcore/platform/codexappserver/client.h"

namespace apps::marrowfin::domain::software_robot_authoring {

class ExplorationReasoningProvider;
class receiptCollector;

inline constexpr std::string_view kExplorationNotReady = "software_robot_exploration_not_ready";
inline constexpr std::string_view kExplorationNotAuthorized = "software_robot_exploration_not_authorized";
inline constexpr std::string_view kExplorationRecordingStartFailed =
    "software_robot_exploration_recording_start_failed";
inline constexpr std::string_view kExplorationBrowserNotReady =
    "software_robot_exploration_browser_not_ready";
inline constexpr std::string_view kExplorationInitialPageNotReady =
    "software_robot_exploration_initial_page_not_ready";
inline constexpr std::string_view kExplorationInitialObservationFailed =
    "software_robot_exploration_initial_observation_failed";
inline constexpr std::string_view kExplorationCodexWorkspaceFailed =
    "software_robot_exploration_codex_workspace_failed";
inline constexpr std::string_view kExplorationProviderMismatch =
    "software_robot_exploration_provider_mismatch";
inline constexpr std::string_view kExplorationResolvedProviderInvalid =
    "software_robot_exploration_resolved_provider_invalid";
inline constexpr std::string_view kExplorationProviderStartFailed =
    "software_robot_exploration_provider_start_failed";
inline constexpr std::string_view kExplorationDecisionFailed = "software_robot_exploration_decision_failed";
inline constexpr std::string_view kExplorationDecisionJSONInvalid =
    "software_robot_exploration_decision_json_invalid";
inline constexpr std::string_view kExplorationRecoveryExhausted =
    "software_robot_exploration_action_recovery_exhausted";
inline constexpr std::string_view kExplorationObservationFailed =
    "software_robot_exploration_observation_failed";
inline constexpr std::string_view kExplorationRecordingStopFailed =
    "software_robot_exploration_recording_stop_failed";
inline constexpr std::string_view kExplorationReportPersistFailed =
    "software_robot_exploration_report_persist_failed";

// The seven usage totals of the recorded turns. A turn without "non_cached_input_tokens"
// counts its input minus its cached input there (never below 0).
std::map<std::string, int64_t> explorationUsageTotals(const std::vector<ExplorationReasoningTurn>& turns);

// The provider's own id and type, or those a non-empty "_reasoning_provider" pins when
// its adapter_ref and provider_type are the provider's; else
// kExplorationResolvedProviderInvalid.
[[nodiscard]] base::Status resolvedExplorationProvider(const base::json::Object& arguments,
                                                       const ExplorationReasoningProvider& provider,
                                                       std::string& provider_id, std::string& provider_type);

// The decision loop: the ending reason, or the loop's error. turns gets every completed
// turn in order.
[[nodiscard]] base::Result<std::string> runSystemExplorationLoop(
    const base::Context& ctx, const Config& config, ExplorationReasoningSession& session,
    receiptCollector& collector, const veskcore::codexappserver::ToolResult& initial,
    const systemExplorationRequest& request, std::string current_state_id, explorationAccumulator& graph,
    std::vector<ExplorationReasoningTurn>& turns);

}  // namespace apps::marrowfin::domain::software_robot_authoring
