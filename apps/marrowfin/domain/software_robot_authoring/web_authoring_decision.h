// The web authoring decision loop: a model reaches a business goal step by step in the
// controlled browser. Each step is one structured turn (observation, screenshot,
// parameter names and descriptions, the chosen business scope); the program validates
// the model's decision against the request's authorisations and runs it itself through
// the receipt collector. Service::Author (service.h) is the run around it.
//   clientTurnRunner runner(client);
//   auto loop = runWebDecisionLoop(ctx, cfg, &runner, thread_id, &collector, input);
//   if (!loop) ...;   // "software_robot_authoring_..." codes
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "software_robot/model.h"
#include "veskcore/platform/codexappserver/client.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kWebAuthoringDecisionSchema =
    "tessiva.software_robot_web_authoring_decision.v1";

inline constexpr std::string_view kAuthoringDecisionRuntimeInvalid =
    "software_robot_authoring_decision_runtime_invalid";
inline constexpr std::string_view kAuthoringDecisionJSONInvalid =
    "software_robot_authoring_decision_json_invalid";
inline constexpr std::string_view kAuthoringAgentBlockedPrefix = "software_robot_authoring_agent_blocked:";
inline constexpr std::string_view kAuthoringCompletionNotVerified =
    "software_robot_authoring_completion_not_verified";
inline constexpr std::string_view kAuthoringRecoveryExhausted =
    "software_robot_authoring_action_recovery_exhausted";
inline constexpr std::string_view kAuthoringObservationFailed = "software_robot_authoring_observation_failed";
inline constexpr std::string_view kAuthoringMaximumStepsReached =
    "software_robot_authoring_maximum_steps_reached";
inline constexpr std::string_view kAuthoringDecisionTurnFailed =
    "software_robot_authoring_decision_turn_failed";
inline constexpr std::string_view kAuthoringDecisionSchemaInvalid =
    "software_robot_authoring_decision_schema_invalid";
inline constexpr std::string_view kAuthoringTerminalDecisionHasAction =
    "software_robot_authoring_terminal_decision_has_action";
inline constexpr std::string_view kAuthoringDecisionStatusInvalid =
    "software_robot_authoring_decision_status_invalid";
inline constexpr std::string_view kAuthoringActionSelectorRequiredPrefix =
    "software_robot_authoring_action_selector_required:";
inline constexpr std::string_view kAuthoringActionParameterInvalid =
    "software_robot_authoring_action_parameter_invalid";
inline constexpr std::string_view kAuthoringWaitTimeoutInvalid =
    "software_robot_authoring_wait_timeout_invalid";
inline constexpr std::string_view kAuthoringCommitNotAuthorized =
    "software_robot_authoring_commit_not_authorized";
inline constexpr std::string_view kAuthoringActionToolInvalid =
    "software_robot_authoring_action_tool_invalid";

// Consecutive failed actions that end a run, and the re-observation limit after an action.
inline constexpr int kMaxConsecutiveFailedWebActions = 3;
inline constexpr std::chrono::seconds kWebReobserveLimit{5};

// The model's answer.
struct webAuthoringDecision {
  std::string Schema;
  std::string Status;
  std::string Reason;
  std::optional<webAuthoringAction> Action;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = webAuthoringDecision;
    return j::Fields(j::Field("schema", &R::Schema), j::Field("status", &R::Status),
                     j::Field("reason", &R::Reason, j::kOmitEmpty),
                     j::Field("action", &R::Action, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(webAuthoringDecision);

// The business scope chosen from a stored exploration report, as the model is shown it:
// guidance with no selectors.
struct selectedExplorationCapability {
  std::string CapabilityID;
  std::string Name;
  std::string Category;
  std::string Description;
  std::vector<std::string> EntryStateIDs;
  std::vector<std::string> RequiredParameters;
  std::string Risk;
  std::string Status;
  int64_t EvidenceCount = 0;
  std::string CoverageStatus;
  std::string ExplorationScope;
  std::vector<std::string> RemainingFrontier;

  bool operator==(const selectedExplorationCapability&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = selectedExplorationCapability;
    return j::Fields(j::Field("capability_id", &R::CapabilityID), j::Field("name", &R::Name),
                     j::Field("category", &R::Category), j::Field("description", &R::Description),
                     j::Field("entry_state_ids", &R::EntryStateIDs, j::kNullWhenEmpty),
                     j::Field("required_parameters", &R::RequiredParameters, j::kNullWhenEmpty),
                     j::Field("risk", &R::Risk), j::Field("status", &R::Status),
                     j::Field("evidence_count", &R::EvidenceCount),
                     j::Field("coverage_status", &R::CoverageStatus),
                     j::Field("exploration_scope", &R::ExplorationScope),
                     j::Field("remaining_frontier", &R::RemainingFrontier, j::kNullWhenEmpty));
  }
};
BASE_JSON_RECORD_CODEC(selectedExplorationCapability);

// Anything that runs a turn as the Codex client does.
class decisionTurnRunner {
 public:
  virtual ~decisionTurnRunner() = default;
  [[nodiscard]] virtual base::Result<veskcore::codexappserver::TurnResult> RunTurnWithOptions(
      const base::Context& ctx, std::string_view thread_id, std::string_view input,
      const veskcore::codexappserver::TurnOptions& options) = 0;
};

// The Codex client as a turn runner; the client must outlive it.
class clientTurnRunner final : public decisionTurnRunner {
 public:
  explicit clientTurnRunner(veskcore::codexappserver::Client& client) : client_(client) {}
  base::Result<veskcore::codexappserver::TurnResult> RunTurnWithOptions(
      const base::Context& ctx, std::string_view thread_id, std::string_view input,
      const veskcore::codexappserver::TurnOptions& options) override {
    return client_.RunTurnWithOptions(ctx, thread_id, input, options);
  }

 private:
  veskcore::codexappserver::Client& client_;
};

struct webDecisionLoopInput {
  software_robot::AuthoringRequest Request;
  std::vector<webParameterDefinition> Definitions;
  selectedExplorationCapability Capability;
  veskcore::codexappserver::ToolResult InitialObservation;
};

struct webDecisionLoopResult {
  std::vector<veskcore::codexappserver::TurnResult> Turns;
  base::json::Value LastObservation;
};

// The decision's strict output schema.
base::json::Object webDecisionOutputSchema();

// The first failing rule's code, or nothing.
[[nodiscard]] base::Status validateWebAuthoringDecision(const webAuthoringDecision& decision,
                                                        const software_robot::AuthoringRequest& request);

// An action failure that ends the run at once: out of scope, a bad target grant, a
// commit the browser refuses.
bool isFatalWebAuthoringError(const base::Error& error);

// Never once ctx has ended; else when the failure text (error, or the turn's error
// message or status) names a transient condition.
bool retryableDecisionFailure(const base::Context& ctx, const base::Error* error,
                              const veskcore::codexappserver::TurnResult* turn);

// One structured turn: DecisionAttempts attempts (0 or less: 2, above 3: 3), each bounded
// by the decision time-out, 500 ms between retryable failures (through clock).
[[nodiscard]] base::Result<veskcore::codexappserver::TurnResult> runStructuredDecisionTurnWithImages(
    const base::Context& ctx, const Config& config, decisionTurnRunner* runner, std::string_view thread_id,
    std::string_view input, const base::json::Object& output_schema,
    const std::vector<veskcore::codexappserver::ImageInput>& images, const base::Clock* clock = nullptr);
[[nodiscard]] base::Result<veskcore::codexappserver::TurnResult> runDecisionTurnWithImages(
    const base::Context& ctx, const Config& config, decisionTurnRunner* runner, std::string_view thread_id,
    std::string_view input, const std::vector<veskcore::codexappserver::ImageInput>& images,
    const base::Clock* clock = nullptr);

// The turn input document of one step; parameter names and descriptions, never values.
base::json::Object webDecisionTurnInput(int64_t step, int64_t maximum_steps,
                                        const webDecisionLoopInput& input,
                                        const base::json::Value& current_observation,
                                        const base::json::Value* last_action_result);

// The loop: the turns in order and the last observation once the model completed after
// a successful assertion and at least one business action; every other ending is an error.
[[nodiscard]] base::Result<webDecisionLoopResult> runWebDecisionLoop(
    const base::Context& ctx, const Config& config, decisionTurnRunner* runner, std::string_view thread_id,
    receiptCollector* collector, const webDecisionLoopInput& input);

}  // namespace apps::marrowfin::domain::software_robot_authoring
