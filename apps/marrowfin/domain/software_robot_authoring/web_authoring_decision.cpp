/*
 * A goal is worked through as a bounded series of model turns, each giving one decision that is
 * checked here before the collector carries it out. runWebDecisionLoop builds the turn input from
 * the latest observation and the previous action's outcome, runs the turn with retries, decodes
 * and validates the answer, then executes it and observes again. Ordinary action failures are fed
 * back to the model, while invalid decisions and fatal errors end the run. Completion is accepted
 * on the loop's own record of executed actions, not on the model's word.
 */
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_decision.h"

#include <array>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_texts.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "software_robot/authoring.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace cx = veskcore::codexappserver;

namespace {

json::Value typed(std::string_view type) { return json::Value(json::Object{{"type", type}}); }

json::Value names(std::initializer_list<std::string_view> list) {
  json::Array a;
  for (std::string_view n : list) a.push_back(json::Value(n));
  return json::Value(std::move(a));
}

// Properties left out of `required` would be optional and unknown ones are rejected, so a caller
// adding a property must also add its name to `required`.
json::Value strictObject(json::Object properties, json::Value required) {
  return json::Value(json::Object{{"type", "object"},
                                  {"properties", std::move(properties)},
                                  {"required", std::move(required)},
                                  {"additionalProperties", false}});
}

// An error takes precedence over the turn; a turn's message comes before its status, and with
// neither pointer the text is empty.
std::string failureText(const base::Error* error, const cx::TurnResult* turn) {
  if (error) return error->text();
  return turn ? firstNonEmpty({turn->ErrorMessage, turn->Status}) : std::string();
}

int attemptsOf(const Config& config) {
  if (config.DecisionAttempts <= 0) return 2;
  return config.DecisionAttempts > 3 ? 3 : config.DecisionAttempts;
}

// Zero or less gives 40 and larger settings are capped, so 250 becomes 100 while 60 stays 60.
int64_t stepLimitOf(const Config& config) {
  if (config.MaximumWebSteps <= 0) return 40;
  return config.MaximumWebSteps > 100 ? 100 : config.MaximumWebSteps;
}

}  // namespace

// All five action fields are required whatever the tool, so a click still carries a parameter_name
// and a timeout_seconds; validateWebAuthoringDecision looks only at those its tool uses. A
// decision without an action must send an explicit null. The schema can't tie status to action or
// set the wait range, so the validator has to check both. A new tool needs an entry here and a
// branch there.
json::Object webDecisionOutputSchema() {
  json::Value action = strictObject(
      json::Object{
          {"tool", json::Value(json::Object{{"type", "string"},
                                            {"enum", names({"web_fill", "web_select", "web_click",
                                                            "web_commit", "web_wait", "web_assert"})}})},
          {"selector", typed("string")},
          {"parameter_name", typed("string")},
          {"timeout_seconds", typed("integer")},
          {"expected_text", typed("string")}},
      names({"tool", "selector", "parameter_name", "timeout_seconds", "expected_text"}));
  json::Value top = strictObject(
      json::Object{
          {"schema", json::Value(json::Object{{"type", "string"}, {"const", kWebAuthoringDecisionSchema}})},
          {"status", json::Value(json::Object{{"type", "string"},
                                              {"enum", names({"action", "blocked", "completed"})}})},
          {"reason", typed("string")},
          {"action", json::Value(json::Object{{"anyOf", json::Value(json::Array{action, typed("null")})}})}},
      names({"schema", "status", "reason", "action"}));
  return top.AsObject();
}

// Checks run from the envelope to the tool, and the first failure decides the code. Terminal
// statuses return before any action rule applies. The selector check precedes the tool branches,
// so even web_wait needs a selector, and an unknown tool with a blank selector is reported as a
// missing selector.
base::Status validateWebAuthoringDecision(const webAuthoringDecision& d,
                                          const software_robot::AuthoringRequest& request) {
  if (d.Schema != kWebAuthoringDecisionSchema) return base::Fail(kAuthoringDecisionSchemaInvalid);
  if (d.Status == "completed" || d.Status == "blocked") {
    if (d.Action) return base::Fail(kAuthoringTerminalDecisionHasAction);
    return base::Ok();
  }
  // An "action" status with a null action gets the same code as an unknown status; past this line
  // the action can be dereferenced.
  if (d.Status != "action" || !d.Action) return base::Fail(kAuthoringDecisionStatusInvalid);
  const webAuthoringAction& a = *d.Action;
  if (base::TrimSpace(a.Selector).empty())
    return base::Fail(std::string(kAuthoringActionSelectorRequiredPrefix) + a.Tool);
  if (a.Tool == "web_fill" || a.Tool == "web_select") {
    // An absent parameter set is treated as empty, so the name is still looked up instead of the
    // check being skipped.
    const json::Object none;
    if (!webParameterExists(request.demonstration_parameters ? *request.demonstration_parameters : none,
                            a.ParameterName)) {
      return base::Fail(kAuthoringActionParameterInvalid);
    }
    return base::Ok();
  }
  if (a.Tool == "web_wait") {
    // Both ends are allowed: 1 and 30 pass, 0 and 31 fail.
    if (a.TimeoutSeconds < 1 || a.TimeoutSeconds > 30) return base::Fail(kAuthoringWaitTimeoutInvalid);
    return base::Ok();
  }
  if (a.Tool == "web_click" || a.Tool == "web_assert") return base::Ok();
  if (a.Tool == "web_commit") {
    // The policy alone isn't enough: a commit also needs a grant id that isn't blank.
    if (request.side_effect_policy != software_robot::kSideEffectAllowScopedCommit ||
        base::TrimSpace(request.side_effect_grant_id).empty()) {
      return base::Fail(kAuthoringCommitNotAuthorized);
    }
    return base::Ok();
  }
  return base::Fail(kAuthoringActionToolInvalid);
}

// Codes are searched for as substrings, so one is still recognised when other text surrounds it.
// An error matching none of them counts as recoverable, and runWebDecisionLoop hands it to the
// model.
bool isFatalWebAuthoringError(const base::Error& error) {
  const std::string& t = error.text();
  for (std::string_view code :
       {"software_robot_web_navigation_out_of_scope", "software_robot_web_target_grant_invalid",
        "software_robot_web_commit_not_authorized"}) {
    if (t.find(code) != std::string::npos) return true;
  }
  return false;
}

bool retryableDecisionFailure(const base::Context& ctx, const base::Error* error,
                              const cx::TurnResult* turn) {
  // The exploration turn's rule, word for word: one list of transient conditions.
  ExplorationReasoningTurn view;
  // With no turn the view keeps its initial values, leaving the error as the only failure text
  // passed on.
  if (turn) {
    view.Status = turn->Status;
    view.ErrorMessage = turn->ErrorMessage;
  }
  return retryableExplorationDecisionFailure(ctx, error, view);
}

// Success means the runner returned a turn whose status is "completed"; a returned turn with
// another status is handled as a failure, like an error. The final error wraps the text of the
// last attempt only.
base::Result<cx::TurnResult> runStructuredDecisionTurnWithImages(
    const base::Context& ctx, const Config& config, decisionTurnRunner* runner, std::string_view thread_id,
    std::string_view input, const json::Object& output_schema, const std::vector<cx::ImageInput>& images,
    const base::Clock* clock) {
  if (!runner) return base::Fail(kAuthoringDecisionRuntimeInvalid);
  const base::Clock& c = clock ? *clock : base::RealClock();
  const int attempts = attemptsOf(config);
  const std::chrono::nanoseconds timeout = config.DecisionTimeout > std::chrono::nanoseconds::zero()
                                               ? config.DecisionTimeout
                                               : std::chrono::nanoseconds(kDefaultDecisionTimeout);
  const cx::TurnOptions options{.Effort = "low",
                                .Summary = "concise",
                                .OutputSchema = output_schema,
                                .Images = images,
                                .OutputDirectory = {}};
  std::string last_failure;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // This initial failure is replaced by the runner's result before it is read; it lives outside
    // the inner block so that it outlasts the attempt's context.
    base::Result<cx::TurnResult> turn = base::Fail(kAuthoringDecisionRuntimeInvalid);
    {
      // Each attempt gets a fresh time-out under ctx, so a slow first attempt doesn't shorten the
      // second. The retry check below is given ctx, not this context, so an attempt running out of
      // time isn't taken for the end of the run.
      const base::Context attempt_ctx = base::Context::WithTimeout(ctx, timeout);
      turn = runner->RunTurnWithOptions(attempt_ctx, thread_id, input, options);
      attempt_ctx.Cancel();
    }
    if (turn && turn->Status == "completed") return std::move(*turn);
    const base::Error* error = turn ? nullptr : &turn.error();
    const cx::TurnResult* finished = turn ? &*turn : nullptr;
    last_failure = failureText(error, finished);
    // Leaving before the sleep avoids a pointless pause after the last attempt: two attempts pause
    // at most once.
    if (attempt == attempts || !retryableDecisionFailure(ctx, error, finished)) break;
    // An interrupted pause returns its own error, not the decision-turn code.
    if (auto slept = c.Sleep(ctx, kDecisionRetryPause); !slept) return base::Fail(slept.error());
  }
  return base::Fail(kAuthoringDecisionTurnFailed,
                    base::Error(firstNonEmpty({last_failure, "unknown_failure"})));
}

base::Result<cx::TurnResult> runDecisionTurnWithImages(const base::Context& ctx, const Config& config,
                                                       decisionTurnRunner* runner, std::string_view thread_id,
                                                       std::string_view input,
                                                       const std::vector<cx::ImageInput>& images,
                                                       const base::Clock* clock) {
  return runStructuredDecisionTurnWithImages(ctx, config, runner, thread_id, input, webDecisionOutputSchema(),
                                             images, clock);
}

// `step` counts from 1, as the loop passes it. The last action result is null on the first step,
// and the capability becomes null if it can't be converted to JSON.
json::Object webDecisionTurnInput(int64_t step, int64_t maximum_steps, const webDecisionLoopInput& in,
                                  const json::Value& current_observation,
                                  const json::Value* last_action_result) {
  const software_robot::AuthoringRequest& r = in.Request;
  json::Array catalog;
  const json::Object parameters = r.demonstration_parameters.value_or(json::Object{});
  for (const webParameterDefinition& d : safeWebParameterCatalog(parameters, in.Definitions)) {
    catalog.push_back(json::Value(json::Object{{"name", d.Name}, {"description", d.Description}}));
  }
  json::Object input;
  input.AppendUnique("mode", "next_action");
  input.AppendUnique("step", step);
  input.AppendUnique("maximum_steps", maximum_steps);
  input.AppendUnique("robot_name", r.robot_name);
  input.AppendUnique("business_goal", r.business_goal);
  input.AppendUnique("target_origin", r.target_origin);
  input.AppendUnique("parameter_catalog", json::Value(std::move(catalog)));
  auto capability = json::ToValue(in.Capability);
  input.AppendUnique("exploration_capability", capability ? std::move(*capability) : json::Value());
  input.AppendUnique("commit_authorized",
                     r.side_effect_policy == software_robot::kSideEffectAllowScopedCommit);
  input.AppendUnique("current_observation", current_observation);
  input.AppendUnique("last_action_result", last_action_result ? *last_action_result : json::Value());
  return input;
}

// Progress lives in local variables: the latest observation, the last action's outcome, and the
// counters that decide completion and recovery. Turns gathered so far are returned only on
// success; an error return drops them.
base::Result<webDecisionLoopResult> runWebDecisionLoop(const base::Context& ctx, const Config& config,
                                                       decisionTurnRunner* runner, std::string_view thread_id,
                                                       receiptCollector* collector,
                                                       const webDecisionLoopInput& input) {
  if (!runner || !collector || thread_id.empty()) return base::Fail(kAuthoringDecisionRuntimeInvalid);
  const int64_t limit = stepLimitOf(config);
  webDecisionLoopResult out;
  out.LastObservation = input.InitialObservation.Value;
  std::optional<json::Value> last_action;
  int business_actions = 0, failed_actions = 0;
  bool last_was_assertion = false;
  for (int64_t step = 1; step <= limit; ++step) {
    const json::Object doc =
        webDecisionTurnInput(step, limit, input, out.LastObservation, last_action ? &*last_action : nullptr);
    const std::string text = std::string(kWebAuthoringInstructions) + "\n\n" + explorationTurnInputText(doc);
    std::vector<cx::ImageInput> images;
    // The screenshot is optional: when the collector returns an empty string, the turn runs on the
    // text alone.
    if (std::string shot = collector->captureViewportScreenshotDataURL(ctx); !shot.empty())
      images.push_back(cx::ImageInput{.URL = std::move(shot), .LocalPath = {}, .Detail = {}});
    auto turn = runDecisionTurnWithImages(ctx, config, runner, thread_id, text, images);
    if (!turn) return base::Fail(turn.error());
    out.Turns.push_back(*turn);

    webAuthoringDecision decision;
    // A decision that can't be decoded or breaks a rule ends the run at once; only the turn itself
    // is retried, not its content.
    if (!decodeJSONMessage(turn->FinalMessage, decision)) return base::Fail(kAuthoringDecisionJSONInvalid);
    if (auto st = validateWebAuthoringDecision(decision, input.Request); !st) return base::Fail(st.error());
    if (decision.Status == "blocked") {
      return base::Fail(std::string(kAuthoringAgentBlockedPrefix) +
                        firstNonEmpty({decision.Reason, "reason_not_supplied"}));
    }
    if (decision.Status == "completed") {
      // The assertion must be the action right before completion. Fill, assert, completed passes;
      // fill, assert, wait, completed fails because the wait cleared the flag; assert, completed
      // fails with no business action.
      if (last_was_assertion && business_actions > 0) return out;
      return base::Fail(kAuthoringCompletionNotVerified);
    }
    const webAuthoringAction& action = *decision.Action;
    auto executed = collector->executeDecision(ctx, input.Request, action);
    if (!executed) {
      if (isFatalWebAuthoringError(executed.error())) return base::Fail(executed.error());
      // The next turn input carries this record, letting the model choose another selector or tool
      // after a failure.
      last_action = json::Value(json::Object{{"status", "failed"},
                                             {"tool", action.Tool},
                                             {"selector", action.Selector},
                                             {"error", executed.error().text()}});
      last_was_assertion = false;
      // Only an unbroken row counts: fail, fail, succeed, fail leaves the counter at 1, while a
      // third failure in a row ends the run.
      if (++failed_actions >= kMaxConsecutiveFailedWebActions) return base::Fail(kAuthoringRecoveryExhausted);
    } else {
      last_was_assertion = action.Tool == "web_assert";
      // Waiting and asserting don't advance the goal, so they don't count towards completion,
      // though their success still resets the failure counter.
      if (action.Tool != "web_wait" && action.Tool != "web_assert") ++business_actions;
      last_action = json::Value(
          json::Object{{"status", "succeeded"}, {"tool", action.Tool}, {"result", executed->Value}});
      failed_actions = 0;
    }
    // Observation follows failed actions too, since the page may have changed anyway and the next
    // decision must rest on its present state.
    auto observed = collector->observeWithRetry(ctx, input.Request.target_grant_id, kWebReobserveLimit);
    if (!observed) return base::Fail(kAuthoringObservationFailed, observed.error());
    out.LastObservation = observed->Value;
  }
  // Completion takes a step of its own: with a limit of 40, an assertion at step 40 leaves no turn
  // to declare it, and the run ends here.
  return base::Fail(kAuthoringMaximumStepsReached);
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
