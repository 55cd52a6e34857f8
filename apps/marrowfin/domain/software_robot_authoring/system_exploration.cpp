// Explore: one system exploration run, from the request check to the stored report.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"
#include "apps/marrowfin/domain/software_robot_authoring/tool_arguments.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/text.h"
#include "base/timestamp.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
namespace fs = std::filesystem;
namespace rec = softwarerobotrecording;
namespace web = webautomation;
using veskcore::skill::Dispatch;
using veskcore::skill::Result;

namespace {

// Bounds the wait for the first page after the browser starts. Running out of it fails the run
// before the first observation.
constexpr std::chrono::seconds kInitialPageReady{30};
// Passed to the observation that follows an action, whether that action succeeded or failed.
constexpr std::chrono::seconds kReobserveLimit{8};
// Compared after the increment, so three failures in a row let the loop go on and the fourth ends
// it. A succeeded action puts the count back to 0.
constexpr int kMaxConsecutiveFailedActions = 4;
constexpr std::string_view kAbortReason = "exploration_failed";

base::Timestamp nowUTC() { return base::Timestamp::Now(base::RealClock()); }

// Scoped clean-up in the run's order: session, browser, then the recording's abort.
struct runCleanup {
  // Borrowed from the service, which has to outlive the run. The other handles below are owned or
  // shared here.
  rec::Store* store = nullptr;
  std::string session_id, enterprise, user;
  // The destructor aborts while `recording` is true and `completed` is false, so a failing return
  // between those two assignments needs no abort of its own.
  bool recording = false, completed = false;
  std::shared_ptr<web::Session> browser;
  std::unique_ptr<ExplorationReasoningSession> reasoning;

  // Null handles mean that the step was never reached. The close and abort results are dropped
  // because a destructor has no caller to report to, and the return that led here already carries
  // its own error code.
  ~runCleanup() {
    if (reasoning) (void)reasoning->Close();
    if (browser) (void)browser->Close();
    if (recording && !completed) (void)store->Abort(session_id, enterprise, user, kAbortReason, nowUTC());
  }
};

}  // namespace

std::map<std::string, int64_t> explorationUsageTotals(const std::vector<ExplorationReasoningTurn>& turns) {
  static constexpr std::string_view kKeys[] = {
      "input_tokens", "cached_input_tokens", "non_cached_input_tokens", "output_tokens", "reasoning_tokens",
      "total_tokens", "request_count"};
  std::map<std::string, int64_t> totals;
  // Seeding with 0 keeps the seven keys in the result even when there are no turns.
  for (std::string_view k : kKeys) totals[std::string(k)] = 0;
  for (const ExplorationReasoningTurn& t : turns) {
    for (std::string_view k : kKeys) {
      int64_t n = truncatedInteger(t.Usage.Find(k));
      // Turn usage never carries this key; without it the sum would always be 0.
      if (k == "non_cached_input_tokens" && !t.Usage.Find(k)) {
        // The floor applies to each turn before summing. Inputs 10 and 3 with 4 and 5 cached give
        // 6 + 0 = 6, whereas subtracting the sums would give 4.
        n = std::max<int64_t>(0, truncatedInteger(t.Usage.Find("input_tokens")) -
                                     truncatedInteger(t.Usage.Find("cached_input_tokens")));
      }
      totals[std::string(k)] += n;
    }
  }
  return totals;
}

base::Status resolvedExplorationProvider(const json::Object& arguments,
                                         const ExplorationReasoningProvider& provider,
                                         std::string& provider_id, std::string& provider_type) {
  // Both outputs are filled before the pin is checked, so they hold the provider's own values even
  // when the call fails. Callers have to look at the status.
  provider_id = provider.ID();
  provider_type = provider.ProviderType();
  const json::Object* pinned = arguments.FindObject("_reasoning_provider");
  if (!pinned || pinned->empty()) return base::Ok();
  const std::string id = trimmedArgument(*pinned, "provider_id");
  // The adapter and type must equal the provider's after trimming. The pinned id is not compared
  // with provider.ID(): it only has to be non-empty, and it then replaces the provider's own id.
  if (trimmedArgument(*pinned, "adapter_ref") != provider.AdapterRef() ||
      trimmedArgument(*pinned, "provider_type") != provider.ProviderType() || id.empty()) {
    return base::Fail(kExplorationResolvedProviderInvalid);
  }
  provider_id = id;
  provider_type = trimmedArgument(*pinned, "provider_type");
  return base::Ok();
}

// Each step sends the latest observation to the model, checks the decision, runs its action and
// observes again. A returned reason covers step and state limits, a block and a model failure
// after progress, and the caller still builds a report from these. An error makes the caller
// abandon the run.
base::Result<std::string> runSystemExplorationLoop(
    const base::Context& ctx, const Config& config, ExplorationReasoningSession& session,
    receiptCollector& collector, const veskcore::codexappserver::ToolResult& initial,
    const systemExplorationRequest& request, std::string current_state_id, explorationAccumulator& graph,
    std::vector<ExplorationReasoningTurn>& turns) {
  const json::Object parameters = request.Parameters ? *request.Parameters : json::Object{};
  const std::vector<webParameterDefinition> definitions =
      request.ParameterDefinitions ? *request.ParameterDefinitions : std::vector<webParameterDefinition>{};
  // Computed once because the request does not change during the loop. The authentication gate
  // needs it to tell a login page that has parameters to fill from one that has none.
  const bool catalog_has_entries = !safeWebParameterCatalog(parameters, definitions).empty();
  json::Value observation = initial.Value;
  std::optional<json::Value> last_action;
  int failed_actions = 0, unauthenticated_steps = 0;
  for (int64_t step = 1; step <= request.MaximumSteps; ++step) {
    const std::string input = explorationTurnInputText(systemExplorationTurnInput(
        step, request, current_state_id, graph, observation, last_action ? &*last_action : nullptr));
    std::vector<std::string> images;
    // An empty string means that no screenshot was taken. The turn then goes out with text alone
    // instead of ending the run.
    if (std::string shot = collector.captureViewportScreenshotDataURL(ctx); !shot.empty())
      images.push_back(std::move(shot));
    auto turn = runExplorationDecisionTurnWithImages(ctx, config, &session, input,
                                                     systemExplorationDecisionOutputSchema(), images);
    if (!turn) {
      // With no completed turn and no edge there is nothing worth keeping, so the failure is
      // passed on. Later failures keep the graph and return an ending reason instead.
      if (turns.empty() && graph.edgeCount() == 0) return base::Fail(turn.error());
      graph.addBlocked();
      // Added behind the branches still open, so a frontier of "orders" in state S becomes
      // "orders", "resume_required:S".
      graph.setFrontier(appendUnique(graph.frontier(), {"resume_required:" + current_state_id}));
      return std::string(kEndDecisionTurnUnavailable);
    }
    turns.push_back(*turn);
    systemExplorationDecision decision;
    if (!decodeJSONMessage(turn->FinalMessage, decision)) return base::Fail(kExplorationDecisionJSONInvalid);
    // Runs before validation and the status checks, so these see the decision as the gate leaves
    // it. A login page declared "completed" without catalogue entries therefore ends with partial
    // coverage. The counter lives outside the loop to carry over from step to step.
    enforceExplorationAuthenticationGate(decision, catalog_has_entries, unauthenticated_steps);
    // Checks against the observation the model was just shown, so it has to come before the action
    // and before `observation` is replaced. A refused decision ends the run and is not sent back
    // for another try.
    if (auto st = validateSystemExplorationDecision(observationSelectors(observation), decision, request);
        !st)
      return base::Fail(st.error());
    // Merged before the status is looked at, so that discoveries in a final "completed" or
    // "blocked" decision reach the report too.
    graph.mergeDiscoveries(current_state_id, observationReceiptRef(observation), decision.Discoveries);
    // Replaces the frontier instead of adding to it: a branch that the model leaves out of this
    // decision is dropped.
    graph.setFrontier(appendUnique({}, decision.RemainingFrontier));
    if (decision.Status == "completed") return decision.Reason;
    if (decision.Status == "blocked") {
      return std::string(kEndBlockedFrontierPrefix) + firstNonEmpty({decision.Reason, "reason_not_supplied"});
    }
    const systemExplorationAction action = decision.Action.value_or(systemExplorationAction{});
    auto executed = collector.executeExplorationDecision(ctx, request, action);
    if (!executed) {
      // A failed action is not fatal at first. It counts as blocked, and its error goes into the
      // next turn's input so that the model can choose another way.
      graph.addBlocked();
      last_action = json::Value(json::Object{{"status", "blocked"},
                                             {"tool", action.Tool},
                                             {"selector", action.Selector},
                                             {"error", executed.error().text()}});
      if (++failed_actions >= kMaxConsecutiveFailedActions) return base::Fail(kExplorationRecoveryExhausted);
    } else {
      last_action = json::Value(
          json::Object{{"status", "succeeded"}, {"tool", action.Tool}, {"result", executed->Value}});
      failed_actions = 0;
    }
    // Also runs after a failed action, so the next decision is checked against the page as it is
    // now.
    auto observed = collector.observeWithRetry(ctx, request.TargetGrantID, kReobserveLimit);
    if (!observed) return base::Fail(kExplorationObservationFailed, observed.error());
    observation = observed->Value;
    const std::string next_state = graph.addObservation(observation);
    // Needs the old current_state_id, so it stays ahead of the assignment below. A failed action
    // adds no edge, although the current state still moves to whatever was observed.
    if (executed) graph.addEdge(current_state_id, next_state, executed->Value, action);
    // Tested after the action, not before it. With a limit of 1, one action still runs and the
    // graph can hold two states at the end.
    if (graph.stateCount() >= static_cast<std::size_t>(request.MaximumStates))
      return std::string(kEndMaximumStates);
    current_state_id = next_state;
  }
  return std::string(kEndMaximumSteps);
}

Result Service::Explore(const base::Context& ctx, const Dispatch& given) const {
  std::optional<Dispatch> own;
  const Dispatch& dispatch = withRunDispatchID(given, own);
  if (!recordings_) return failedToolResult(kExplorationNotReady);
  const json::Object arguments = dispatch.arguments.value_or(json::Object{});
  systemExplorationRequest request;
  // A wrong type, such as the string "3" for maximum_steps, and a broken rule give the same code.
  // Authorization is looked at only once the request is valid.
  if (!transcode(arguments, request) || !validateSystemExplorationRequest(request))
    return failedToolResult(kExplorationRequestInvalid);
  const std::string interaction = trimmedArgument(arguments, "authorization_interaction_id");
  // The flags must be JSON true, so the string "true" is refused. An interaction id of blanks is
  // empty after trimming and is refused as well.
  if (!argumentIsTrue(arguments, "approved") || !argumentIsTrue(arguments, "authorization_verified") ||
      interaction.empty()) {
    return failedToolResult(kExplorationNotAuthorized);
  }

  // Built from the enterprise, user and dispatch, so repeating a dispatch gives the same id and
  // the store refuses the second start.
  const std::string session_id =
      "software-robot-system-" +
      shortID(dispatch.enterprise_code + ":" + dispatch.user_id + ":" + dispatch.dispatch_id);
  const rec::TargetScope scope{.native_window = 0,
                               .process_id = 0,
                               .authorization_receipt = interaction,
                               .kind = "web",
                               .origin = request.TargetOrigin,
                               .target_grant_id = request.TargetGrantID};
  // Declared ahead of the browser and the collector, so its destructor runs after theirs on each
  // return below.
  runCleanup run{.store = recordings_,
                 .session_id = session_id,
                 .enterprise = dispatch.enterprise_code,
                 .user = dispatch.user_id};
  if (auto started = recordings_->Start(session_id, dispatch.enterprise_code, dispatch.user_id,
                                        dispatch.task_id, "web://" + request.TargetOrigin, scope, nowUTC());
      !started) {
    return failedToolResult(kExplorationRecordingStartFailed, started.error().text());
  }
  // Set only after a successful start. Otherwise a repeated dispatch would abort the recording
  // that an earlier run had made under the same id.
  run.recording = true;

  // The browser is tied to the request's origin and gets a policy without a side effect grant, so
  // a committing click, such as one on a Save button, comes back as a failed action.
  auto browser = web::Session::Start(
      ctx,
      web::Config{.BrowserExecutable = config_.BrowserExecutable,
                  .RuntimeDirectory =
                      (fs::path(config_.RuntimeDirectory) / "exploration" / session_id / "browser").string(),
                  .StartURL = request.StartURL,
                  .TargetGrantID = request.TargetGrantID,
                  .AllowedOrigin = request.TargetOrigin,
                  .SideEffectPolicy = std::string(web::kPolicyStopBeforeCommit),
                  .SideEffectGrantID = {},
                  .EvidenceRefPrefix = "local://software-robot-recordings/" + session_id,
                  .Headless = false});
  if (!browser) return failedToolResult(kExplorationBrowserNotReady, browser.error().text());
  run.browser = std::shared_ptr<web::Session>(std::move(*browser));
  if (auto ready = run.browser->WaitForReady(ctx, request.TargetGrantID, kInitialPageReady); !ready)
    return failedToolResult(kExplorationInitialPageNotReady, ready.error().text());

  receiptCollector collector(recordings_, run.browser, session_id, dispatch.enterprise_code, dispatch.user_id,
                             scope);
  auto initial = collector.handle(
      ctx, {.Tool = "web_observe", .Arguments = json::Object{{"target_grant_id", request.TargetGrantID}}});
  if (!initial) return failedToolResult(kExplorationInitialObservationFailed, initial.error().text());

  const fs::path workdir = fs::path(config_.WorkspaceDirectory) / "exploration" / session_id;
  std::error_code ec;
  fs::create_directories(workdir, ec);
  // An existing directory is no error above, so the mode is replaced here to leave access to the
  // owner alone, whatever it was before.
  if (!ec) fs::permissions(workdir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return failedToolResult(kExplorationCodexWorkspaceFailed, ec.message());

  // The recording and the browser are already running here, so this return relies on `run` to
  // close and abort them.
  if (!provider_) return failedToolResult(kExplorationProviderNotConfigured);
  std::string provider_id, provider_type;
  if (!resolvedExplorationProvider(arguments, *provider_, provider_id, provider_type))
    return failedToolResult(kExplorationProviderMismatch, kExplorationResolvedProviderInvalid);
  auto session = provider_->Start(ctx, {.ProviderID = provider_id,
                                        .ProviderType = provider_type,
                                        .Model = trimmedArgument(arguments, "model"),
                                        .WorkingDirectory = workdir.string(),
                                        .Instructions = std::string(kSystemExplorationInstructions)});
  if (!session) return failedToolResult(kExplorationProviderStartFailed, session.error().text());
  run.reasoning = std::move(*session);

  explorationAccumulator graph;
  const std::string initial_state = graph.addObservation(initial->Value);
  std::vector<ExplorationReasoningTurn> turns;
  auto ending = runSystemExplorationLoop(ctx, config_, *run.reasoning, collector, *initial, request,
                                         initial_state, graph, turns);
  if (!ending) return failedToolResult(kExplorationDecisionFailed, ending.error().text());

  // Comes before the report because the report includes the content hash of the stopped recording.
  auto stopped = recordings_->Stop(session_id, dispatch.enterprise_code, dispatch.user_id, nowUTC());
  if (!stopped) return failedToolResult(kExplorationRecordingStopFailed, stopped.error().text());
  const std::map<std::string, int64_t> usage = explorationUsageTotals(turns);
  systemExplorationReport report =
      graph.report(session_id, turns.empty() ? std::string() : turns.back().TurnID, usage,
                   stopped->content_hash, request, run.reasoning->Info(), *ending);
  // This copy is made before the reference and hash exist, so the stored artifact lacks them. Only
  // the answer, converted again below, carries both.
  json::Value stored;
  if (auto st = transcode(report, stored); !st)
    return failedToolResult(kExplorationReportPersistFailed, st.error().text());
  auto persisted = recordings_->PersistDerivedArtifact(session_id, dispatch.enterprise_code, dispatch.user_id,
                                                       kSystemExplorationReportArtifact, stored);
  if (!persisted) return failedToolResult(kExplorationReportPersistFailed, persisted.error().text());
  report.ReportRef = persisted->artifact_ref;
  report.ReportHash = persisted->content_hash;
  json::Object answer;
  if (auto st = transcode(report, answer); !st)
    return failedToolResult(kExplorationReportPersistFailed, st.error().text());
  // Set after the last step that can fail; until then, leaving the function makes `run` ask the
  // store for an abort.
  run.completed = true;
  return Result{.status = "success", .result = std::move(answer), .error_code = {}, .error_message = {}};
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
