#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"

#include <array>
#include <cctype>

#include "apps/marrowfin/domain/software_robot_authoring/helpers.h"
#include "base/json/writer.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;

namespace {

std::string failureText(const base::Error* error, const ExplorationReasoningTurn& turn) {
  if (error) return error->text();
  return firstNonEmpty({turn.ErrorMessage, turn.Status});
}

}  // namespace

bool retryableExplorationDecisionFailure(const base::Context& ctx, const base::Error* error,
                                         const ExplorationReasoningTurn& turn) {
  if (ctx.Done()) return false;
  std::string text = failureText(error, turn);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static constexpr std::array<std::string_view, 7> kTransient = {"deadline exceeded",
                                                                 "timed out",
                                                                 "timeout",
                                                                 "stream disconnected",
                                                                 "error sending request",
                                                                 "connection reset",
                                                                 "temporarily unavailable"};
  for (std::string_view t : kTransient) {
    if (text.find(t) != std::string::npos) return true;
  }
  return false;
}

base::Result<ExplorationReasoningTurn> runExplorationDecisionTurnWithImages(
    const base::Context& ctx, const Config& config, ExplorationReasoningSession* session,
    std::string_view input, const json::Object& output_schema, const std::vector<std::string>& images,
    const base::Clock* clock) {
  if (!session) return base::Fail(kProviderSessionInvalid);
  const base::Clock& c = clock ? *clock : base::RealClock();
  int attempts = config.DecisionAttempts;
  if (attempts <= 0) attempts = 2;
  if (attempts > 3) attempts = 3;
  const std::chrono::nanoseconds timeout = config.DecisionTimeout > std::chrono::nanoseconds::zero()
                                               ? config.DecisionTimeout
                                               : std::chrono::nanoseconds(kDefaultDecisionTimeout);
  auto* multimodal = dynamic_cast<MultimodalExplorationReasoningSession*>(session);

  std::string last_failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    ExplorationReasoningTurn turn;
    base::Status st = base::Ok();
    {
      const base::Context attempt_ctx = base::Context::WithTimeout(ctx, timeout);
      if (multimodal && !images.empty()) {
        st = multimodal->DecideWithImages(attempt_ctx, input, images, output_schema, turn);
      } else {
        st = session->Decide(attempt_ctx, input, output_schema, turn);
      }
      attempt_ctx.Cancel();
    }
    if (st && turn.Status == "completed") return turn;
    const base::Error* error = st ? nullptr : &st.error();
    last_failure = failureText(error, turn);
    if (attempt == attempts || !retryableExplorationDecisionFailure(ctx, error, turn)) break;
    if (auto slept = c.Sleep(ctx, kDecisionRetryPause); !slept) return base::Fail(slept.error());
  }
  return base::Fail(kDecisionTurnFailed, base::Error(firstNonEmpty({last_failure, "unknown_failure"})));
}

json::Object systemExplorationTurnInput(int64_t step, const systemExplorationRequest& request,
                                        const std::string& current_state_id,
                                        const explorationAccumulator& graph,
                                        const json::Value& current_observation,
                                        const json::Value* last_action_result) {
  json::Array catalog;
  const json::Object parameters = request.Parameters ? *request.Parameters : json::Object{};
  const std::vector<webParameterDefinition> definitions =
      request.ParameterDefinitions ? *request.ParameterDefinitions : std::vector<webParameterDefinition>{};
  for (const webParameterDefinition& d : safeWebParameterCatalog(parameters, definitions)) {
    catalog.push_back(json::Value(json::Object{{"name", d.Name}, {"description", d.Description}}));
  }
  json::Array states, candidates;
  for (json::Object& s : graph.stateSummaries(kTurnStateSummaries))
    states.push_back(json::Value(std::move(s)));
  for (json::Object& s : graph.candidateSummaries(kTurnCandidateSummaries)) {
    candidates.push_back(json::Value(std::move(s)));
  }
  json::Object input;
  input.AppendUnique("mode", "system_exploration_next_action");
  input.AppendUnique("step", step);
  input.AppendUnique("maximum_steps", request.MaximumSteps);
  input.AppendUnique("maximum_states", request.MaximumStates);
  input.AppendUnique("exploration_scope", request.ExplorationScope);
  input.AppendUnique("target_origin", request.TargetOrigin);
  input.AppendUnique("parameter_catalog", json::Value(std::move(catalog)));
  input.AppendUnique("current_state_id", current_state_id);
  input.AppendUnique("visited_state_count", static_cast<int64_t>(graph.stateCount()));
  input.AppendUnique("recent_visited_states", json::Value(std::move(states)));
  input.AppendUnique("known_capability_count", static_cast<int64_t>(graph.candidateCount()));
  input.AppendUnique("recent_known_capabilities", json::Value(std::move(candidates)));
  input.AppendUnique("current_observation", current_observation);
  input.AppendUnique("last_action_result", last_action_result ? *last_action_result : json::Value());
  input.AppendUnique("business_commits_allowed", false);
  return input;
}

std::string explorationTurnInputText(const json::Object& input) {
  auto bytes = json::Write(json::Value(input));
  return "CURRENT INPUT JSON:\n" + (bytes ? *bytes : std::string("{}"));
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
