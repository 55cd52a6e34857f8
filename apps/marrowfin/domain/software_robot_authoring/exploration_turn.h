// One decision turn of an exploration: the reasoning session it runs on, the turn input
// document the model is shown, and the runner that bounds each attempt by the decision
// time-out and retries transient failures.
//   auto turn = runExplorationDecisionTurnWithImages(ctx, cfg, session, input, schema, {shot});
//   if (!turn) ...;   // "software_robot_exploration_decision_turn_failed:<last failure>"
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kProviderSessionInvalid =
    "software_robot_exploration_provider_session_invalid";
inline constexpr std::string_view kDecisionTurnFailed = "software_robot_exploration_decision_turn_failed";
inline constexpr std::chrono::milliseconds kDecisionRetryPause{500};

// One structured turn as the session reports it.
struct ExplorationReasoningTurn {
  std::string TurnID;
  std::string Status;
  std::string ErrorMessage;
  std::string FinalMessage;
  base::json::Object Usage;
};

// A model session: one Codex thread. Decide may fill turn and still fail.
class ExplorationReasoningSession {
 public:
  virtual ~ExplorationReasoningSession() = default;
  [[nodiscard]] virtual base::Status Close() = 0;
  [[nodiscard]] virtual base::Status Decide(const base::Context& ctx, std::string_view prompt,
                                            const base::json::Object& output_schema,
                                            ExplorationReasoningTurn& turn) = 0;
  virtual ExplorationReasoningSessionInfo Info() const = 0;
};

// A session that also takes images with a turn.
class MultimodalExplorationReasoningSession : public ExplorationReasoningSession {
 public:
  [[nodiscard]] virtual base::Status DecideWithImages(const base::Context& ctx, std::string_view prompt,
                                                      const std::vector<std::string>& images,
                                                      const base::json::Object& output_schema,
                                                      ExplorationReasoningTurn& turn) = 0;
};

// Whether another attempt may help: never once ctx has ended; otherwise when the failure
// text names a transient condition (time-out, disconnect, reset, unavailable).
bool retryableExplorationDecisionFailure(const base::Context& ctx, const base::Error* error,
                                         const ExplorationReasoningTurn& turn);

// Runs one decision turn: DecisionAttempts attempts (0 or less: 2, above 3: 3), each
// bounded by the decision time-out, kDecisionRetryPause between retryable failures.
// Images go only to a session that takes them.
[[nodiscard]] base::Result<ExplorationReasoningTurn> runExplorationDecisionTurnWithImages(
    const base::Context& ctx, const Config& config, ExplorationReasoningSession* session,
    std::string_view input, const base::json::Object& output_schema, const std::vector<std::string>& images,
    const base::Clock* clock = nullptr);

// The turn input document of a system exploration step; never a parameter value.
base::json::Object systemExplorationTurnInput(int64_t step, const systemExplorationRequest& request,
                                              const std::string& current_state_id,
                                              const explorationAccumulator& graph,
                                              const base::json::Value& current_observation,
                                              const base::json::Value* last_action_result);
// "CURRENT INPUT JSON:", a line feed and the document's compact JSON.
std::string explorationTurnInputText(const base::json::Object& input);

}  // namespace apps::marrowfin::domain::software_robot_authoring
