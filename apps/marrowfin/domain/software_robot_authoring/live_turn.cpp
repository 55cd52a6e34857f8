// The live turn: observe when needed, one model decision, repair and merge what it
// reports, at most one browser action, and the output the user sees. A live turn never
// ends the exploration: every problem becomes a paused output or a note for the next turn.
#include <algorithm>
#include <array>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_decision.h"
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/text.h"

namespace apps::marrowfin::domain::software_robot_authoring {

namespace json = base::json;
using std::chrono::seconds;

namespace {

// Waited after a successful web_click on a page that is not logged in, before that page is
// observed again, so a login dialog or QR code that opens with a delay can still be part of the
// observation.
constexpr std::chrono::milliseconds kUnauthenticatedClickPause{650};

// Appended to the base exploration instructions. Rule 4 relies on the input key expert_guidance,
// and rule 5 on status strings that this code writes into s.lastResult, such as
// turn_timeout_recovered and dom_refreshed_retry_needed. Renaming one of them in the code without
// changing the text here leaves the model with a status it has no rule for.
constexpr std::string_view kLiveRules =
    "\n\nInteractive login and human-in-the-loop rules:\n"
    "1. Look at both the attached screenshot and the observed elements. Set authenticated true with "
    "page_kind \"authenticated_workspace\" only inside a clearly logged-in business or administration "
    "workspace. A login page or dialog, a public guest portal, or a QR-code, SMS-code or captcha prompt "
    "means authenticated false with page_kind \"login_or_guest\" (or \"verification_gate\").\n"
    "2. While not logged in, report no discoveries: guest portal links are not capabilities. First make the "
    "login usable: if no login form is open and a login entry is visible (labels such as \"登录\", "
    "\"登录/注册\", \"立即登录\"), click it; if a QR-code login card (\"扫码登录\") shows an empty code area "
    "and "
    "a trigger such as \"刷新二维码\", \"获取二维码\" or \"点击获取\" is visible, click it so that the code "
    "is "
    "shown. Once the code is visible, or a person must scan, type an SMS code, solve a captcha or enter "
    "credentials, return \"blocked\" with no action and no discoveries, and a Chinese reason that tells the "
    "user to scan or log in in the browser and then continue.\n"
    "3. Report capabilities only when authenticated. Always write reason as a short Chinese explanation of "
    "what was observed and decided.\n"
    "4. A non-empty \"expert_guidance\" in the input is the highest-priority goal: find the matching entry "
    "on "
    "the page (for example the user's name or personal centre in the header, or the named module or tab) and "
    "click into it first; when the page is already inside that module, discover all its capabilities and "
    "sub-menus before other frontier items.\n"
    "5. After a \"last_action_result\" with status \"human_intervention_completed\", "
    "\"user_skipped_branch\", \"expert_guidance_received\", \"expert_browser_navigation_continue\", "
    "\"dom_refreshed_retry_needed\", \"skipped_side_effect_boundary\" or \"turn_timeout_recovered\", every "
    "earlier unexecuted action is superseded: never return \"blocked\" because of a repeated observation "
    "receipt or an unexecuted click; choose the next action from the observation or the frontier.";

// Values accepted from the model as they stand. The match is exact and case-sensitive, so "Query"
// or an empty string is stored as "other".
constexpr std::array<std::string_view, 9> kCategories = {
    "query", "create", "update", "delete", "export", "workflow", "navigation", "authentication", "other"};
constexpr std::array<std::string_view, 3> kRisks = {"low", "medium", "high"};
// An unlisted status falls back to "entry_observed", the value that claims least about how far the
// capability was explored.
constexpr std::array<std::string_view, 4> kStatuses = {"entry_observed", "form_observed",
                                                       "commit_boundary_observed", "partially_explored"};

// N is deduced, so the one helper serves the lists of nine, three and four entries.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A null object and an absent key both give an empty string, so callers can chain fallbacks
// without checking for the object first.
std::string memberText(const json::Object* o, std::string_view key) {
  const std::string* s = o ? o->FindString(key) : nullptr;
  return s ? base::TrimSpace(*s) : std::string();
}

// %s of a reason text replaced by value (first occurrence).
std::string fill(std::string_view format, std::string_view value) {
  // The inserted value is not scanned again, so a %s inside an error text stays as it is. A format
  // without %s comes back unchanged.
  std::string out(format);
  if (auto at = out.find("%s"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

// An empty result means there is no picture, either because the session has no browser or because
// the capture gave nothing. Callers go on without one.
std::string freshShot(const base::Context& ctx, liveAuthoringSession& s) {
  return s.browser ? base::TrimSpace(s.browser->CaptureScreenshotDataURL(ctx)) : std::string();
}
std::string cachedShot(const base::Context& ctx, liveAuthoringSession& s) {
  return s.browser ? base::TrimSpace(s.browser->CachedOrCaptureScreenshotDataURL(ctx)) : std::string();
}

json::Value note(json::Object members) { return json::Value(std::move(members)); }

// Only web_fill and web_select are checked, since they take their value from a named request
// parameter. A request without parameters is checked against an empty object.
bool webParameterActionRefused(const systemExplorationRequest& request, const systemExplorationAction& a) {
  if (a.Tool != "web_fill" && a.Tool != "web_select") return false;
  const json::Object none;
  return !webParameterExists(request.Parameters ? *request.Parameters : none, a.ParameterName);
}

}  // namespace

// The live rules come last and refer to the exploration loop that the base text sets up; their
// leading blank line separates the two.
std::string liveExplorationInstructions() {
  return std::string(kSystemExplorationInstructions) + std::string(kLiveRules);
}

// Replaces the observation and the current state id together, so that selectors, discoveries and
// edges are matched to the same page. On failure it returns before either is assigned, and the
// session keeps its previous pair.
base::Status refreshLiveObservation(const base::Context& ctx, liveAuthoringSession& s,
                                    std::chrono::nanoseconds limit) {
  if (!s.collector) return base::Fail(kExplorationObservationFailed);
  auto observed = s.collector->observeWithRetry(ctx, s.request.TargetGrantID, limit);
  if (!observed) return base::Fail(observed.error());
  s.observation = std::move(*observed);
  s.currentStateID = s.accumulator.addObservation(s.observation.Value);
  return base::Ok();
}

// Discoveries without an id or a name are dropped, while other bad fields are repaired and the
// entry is kept. For example, category "report", risk "severe" and a trigger selector that is not
// on the page become "other", "low" and an empty selector.
std::vector<systemCapabilityDiscovery> sanitizeObservedDiscoveries(
    const std::vector<systemCapabilityDiscovery>& discoveries, const std::set<std::string>& observed) {
  std::vector<systemCapabilityDiscovery> out;
  // Taken by value because the input is const: d is the working copy that is repaired and then
  // moved into the result.
  for (systemCapabilityDiscovery d : discoveries) {
    d.CapabilityID = base::TrimSpace(d.CapabilityID);
    d.Name = base::TrimSpace(d.Name);
    if (d.CapabilityID.empty() || d.Name.empty()) continue;
    if (!oneOf(kCategories, d.Category)) d.Category = "other";
    if (!oneOf(kRisks, d.Risk)) d.Risk = "low";
    if (!oneOf(kStatuses, d.Status)) d.Status = "entry_observed";
    // Selectors are compared untrimmed with those of the current observation, so one that the
    // model invented or remembers from an earlier page is not stored as evidence. An empty
    // selector is allowed.
    if (!d.TriggerSelector.empty() && !observed.contains(d.TriggerSelector)) d.TriggerSelector.clear();
    if (!d.BoundarySelector.empty() && !observed.contains(d.BoundarySelector)) d.BoundarySelector.clear();
    std::vector<std::string> params;
    for (const std::string& p : d.RequiredParameters) {
      if (std::string t = base::TrimSpace(p); !t.empty()) params.push_back(std::move(t));
    }
    d.RequiredParameters = std::move(params);
    out.push_back(std::move(d));
  }
  return out;
}

// Reads the session without taking its lock, so the caller must hold s.mu, as
// stepLiveExplorationSession does. The states, edges, capabilities and frontier are the whole
// accumulated result, while new_capabilities covers just this step.
LiveExplorationTurnOutput buildLiveTurnOutput(const liveAuthoringSession& s, std::string_view status,
                                              bool needs_human, std::string_view human_type,
                                              std::string_view reason, std::string_view tool,
                                              std::string_view selector, int64_t new_capabilities,
                                              std::string screenshot) {
  LiveExplorationTurnOutput out;
  out.ExplorationID = s.explorationID;
  out.RecordingID = s.recordingID;
  out.TargetOrigin = s.request.TargetOrigin;
  out.StartURL = s.request.StartURL;
  out.Status = std::string(status);
  out.NeedsHuman = needs_human;
  out.HumanType = std::string(human_type);
  out.Reason = std::string(reason);
  out.ExecutedTool = std::string(tool);
  out.ExecutedSelector = std::string(selector);
  out.NewCapabilities = new_capabilities;
  const json::Object* page = nullptr;
  // The page data sits one level down, under the key "observation". If the stored value is not an
  // object, page stays null and the fallbacks below fill in the URL and title.
  if (s.observation.Value.IsObject()) page = s.observation.Value.AsObject().FindObject("observation");
  const std::string start = base::TrimSpace(s.request.StartURL);
  std::string url = memberText(page, "url");
  // The observed URL wins, then the request's start URL, then "unknown", so the field is not left
  // empty.
  if (url.empty()) url = start.empty() ? std::string("unknown") : start;
  std::string title = memberText(page, "title");
  // An untitled page shows its URL as the title. This copy has to be made before the next line
  // moves url away.
  out.CurrentPageTitle = title.empty() ? url : std::move(title);
  out.CurrentPageURL = std::move(url);
  out.ScreenshotDataURL = std::move(screenshot);
  out.RemainingFrontier = s.accumulator.frontier();
  const auto& order = s.accumulator.stateOrder();
  out.States.reserve(order.size());
  for (const std::string& id : order) {
    // The pointer is used unchecked, so each id in stateOrder() must have a state in the
    // accumulator.
    const systemExplorationState* st = s.accumulator.state(id);
    out.States.push_back(
        {.StateID = st->StateID, .URL = st->URL, .Title = st->Title, .EvidenceRef = st->EvidenceRef});
  }
  out.Edges.reserve(s.accumulator.edgeCount());
  for (const systemExplorationEdge& e : s.accumulator.edges()) {
    out.Edges.push_back({.FromStateID = e.FromStateID,
                         .ToStateID = e.ToStateID,
                         .Tool = e.Tool,
                         .Selector = e.Selector,
                         .EvidenceRef = e.EvidenceRef});
  }
  // The candidate map is keyed by capability id, so this is ascending byte order.
  out.Capabilities.reserve(s.accumulator.candidateCount());
  for (const auto& [id, c] : s.accumulator.candidates()) {
    out.Capabilities.push_back({.CapabilityID = c.CapabilityID,
                                .Name = c.Name,
                                .Category = c.Category,
                                .Description = c.Description,
                                .EntryStateIDs = c.EntryStateIDs,
                                .TriggerSelectors = c.TriggerSelectors,
                                .BoundarySelectors = c.BoundarySelectors,
                                .RequiredParameters = c.RequiredParameters,
                                .Risk = c.Risk,
                                .Status = c.Status,
                                .EvidenceRefs = c.EvidenceRefs});
  }
  if (s.codexSession) {
    const ExplorationReasoningSessionInfo info = s.codexSession->Info();
    out.ProviderID = info.ProviderID;
    out.ReasoningSessionID = info.SessionID;
  }
  // Turns are stored before their answer is decoded, so this can be the id of a turn whose
  // decision was unusable.
  if (!s.turns.empty()) out.ReasoningTurnID = s.turns.back().TurnID;
  return out;
}

// Runs one step: observe if needed, check the budget, ask the model, merge its discoveries, then
// execute at most one action and observe its effect. Problems return early with a paused or still
// exploring output, and s.lastResult and s.needsFreshObservation carry to the next call what it
// must tell the model or observe again.
LiveExplorationTurnOutput stepLiveExplorationSession(const base::Context& ctx, const Service& service,
                                                     liveAuthoringSession& s,
                                                     bool refresh_observation_first) {
  // Held for the whole step, including the model turn and the browser action, so two requests for
  // the same session run one after the other.
  std::lock_guard lock(s.mu);
  // Stamps lastUsed on each return path, at the end of the step, so a long model turn does not
  // make the session look idle since its start. It is declared after the lock and therefore
  // destroyed before it, which keeps the write under the mutex.
  struct touch {
    liveAuthoringSession& s;
    const base::Clock& clock;
    ~touch() { s.lastUsed = clock.SteadyNow(); }
  } touched{s, service.liveSessions().clock()};

  // A finished session answers from its stored state, without using up a step or touching the
  // browser.
  if (s.finished) return buildLiveTurnOutput(s, kLiveCompleted, false, {}, "探索已完成", {}, {}, 0, {});

  if (refresh_observation_first || s.needsFreshObservation) {
    // Cleared before the attempt and set again if it fails, so the next call observes again even
    // when its caller does not ask for it.
    s.needsFreshObservation = false;
    if (auto st = refreshLiveObservation(ctx, s, seconds(10)); !st) {
      s.needsFreshObservation = true;
      return buildLiveTurnOutput(s, kLiveErrorPaused, true, kHumanError,
                                 fill("采集受控浏览器当前页面状态时超时或异常（%"
                                      "s）。受控浏览器窗口已保留现场，请检查页面后点击重试或继续。",
                                      st.error().text()),
                                 {}, {}, 0, freshShot(ctx, s));
    }
  }

  // Counted only once an observation is at hand, so a failed refresh above does not use up budget.
  // A model turn that fails later does.
  ++s.stepCount;
  // Steps may reach their maximum, but states stop the run on reaching theirs. With MaximumSteps
  // 240, call 240 still runs; call 241 raises the count to 241, stops here and reports 240 steps.
  if (s.stepCount > s.request.MaximumSteps ||
      static_cast<int64_t>(s.accumulator.stateCount()) >= s.request.MaximumStates) {
    // The user may move the browser while the session waits, so the stored observation cannot be
    // relied on for the next step.
    s.needsFreshObservation = true;
    const std::string reason = "已连续探索 " + std::to_string(s.stepCount - 1) + " 步（已验证 " +
                               std::to_string(s.accumulator.stateCount()) + " 个页面状态、发现 " +
                               std::to_string(s.accumulator.candidateCount()) +
                               " 项能力）。可点击「继续探索」（自动追加 240 步）或保存报告。";
    return buildLiveTurnOutput(s, kLiveWaitingHuman, true, kHumanStepBudget, reason, {}, {}, 0,
                               freshShot(ctx, s));
  }

  // s.lastResult is how the outcome of the previous step reaches the model; it is passed as null
  // until a step has recorded one.
  json::Object input =
      systemExplorationTurnInput(s.stepCount, s.request, s.currentStateID, s.accumulator, s.observation.Value,
                                 s.lastResult ? &*s.lastResult : nullptr);
  // Blank guidance is left out, because the rules give any non-empty value top priority. Nothing
  // in this function clears it, so it is sent again on each step while it stays set.
  if (!base::TrimSpace(s.expertGuidance).empty()) input.Set("expert_guidance", s.expertGuidance);
  std::string screenshot = cachedShot(ctx, s);
  std::vector<std::string> images;
  if (!screenshot.empty()) images.push_back(screenshot);

  auto turn = runExplorationDecisionTurnWithImages(ctx, service.config(), s.codexSession.get(),
                                                   explorationTurnInputText(input),
                                                   systemExplorationDecisionOutputSchema(), images);
  // No browser action has run at this point. The note replaces the last result, so that the model
  // chooses anew rather than waiting for the effect of a click that did not happen.
  if (!turn) {
    s.needsFreshObservation = true;
    s.lastResult =
        note({{"status", "turn_timeout_recovered"},
              {"note",
               "Previous reasoning turn timed out before any browser action was executed. Observation "
               "has been refreshed; choose the next action directly from current_observation."}});
    if (screenshot.empty()) screenshot = freshShot(ctx, s);
    return buildLiveTurnOutput(
        s, kLiveErrorPaused, true, kHumanError,
        fill("本步推理超时或异常（%s），点击「重试当前页」即可继续。", turn.error().text()), {}, {}, 0,
        std::move(screenshot));
  }
  s.turns.push_back(*turn);
  systemExplorationDecision decision;
  // Unlike the failed turn above, this leaves s.lastResult alone, so the retry shows the model the
  // same previous outcome again.
  if (auto st = decodeJSONMessage(turn->FinalMessage, decision); !st) {
    s.needsFreshObservation = true;
    if (screenshot.empty()) screenshot = freshShot(ctx, s);
    return buildLiveTurnOutput(
        s, kLiveErrorPaused, true, kHumanError,
        fill("解析探索决策结构化输出失败（%s），请点击重试当前步。", st.error().text()), {}, {}, 0,
        std::move(screenshot));
  }

  // Tests whether the optional holds a value, not whether that value is true. An answer that omits
  // the field becomes an explicit false, so a missing login claim counts as not logged in.
  if (!decision.Authenticated) decision.Authenticated = false;
  const json::Object no_parameters;
  const json::Object& parameters = s.request.Parameters ? *s.request.Parameters : no_parameters;
  const std::vector<webParameterDefinition> no_definitions;
  const bool has_credentials =
      !safeWebParameterCatalog(
           parameters, s.request.ParameterDefinitions ? *s.request.ParameterDefinitions : no_definitions)
           .empty();
  // Must run before the discoveries are merged and before authed is read, so that both use the
  // decision as the gate leaves it.
  enforceExplorationAuthenticationGate(decision, has_credentials, s.unauthenticatedSteps);

  const std::set<std::string> observed = observationSelectors(s.observation.Value);
  // Taken before the merge to count only capabilities that are new. With 5 known and 3 reported,
  // one of them already known, the count goes to 7 and added is 2.
  const std::size_t before = s.accumulator.candidateCount();
  s.accumulator.mergeDiscoveries(s.currentStateID, observationReceiptRef(s.observation.Value),
                                 sanitizeObservedDiscoveries(decision.Discoveries, observed));
  const int64_t added = static_cast<int64_t>(s.accumulator.candidateCount() - before);
  s.accumulator.setFrontier(appendUnique({}, decision.RemainingFrontier));
  const bool authed = decision.Authenticated.value_or(false);

  // An action sent along with "completed" is not executed. s.finished is not set here, so a later
  // call can still take another step.
  if (decision.Status == "completed") {
    if (screenshot.empty()) screenshot = freshShot(ctx, s);
    return buildLiveTurnOutput(s, kLiveCompleted, false, {},
                               firstNonEmpty({decision.Reason, "探索已完成全部可见业务分支。"}), {}, {},
                               added, std::move(screenshot));
  }

  // A decision without an action is handled like "blocked", which is also what makes the
  // dereference of decision.Action further down valid.
  if (decision.Status == "blocked" || !decision.Action) {
    // These phrases speak of an observation receipt, an action not yet executed and a navigation
    // that did not follow. They mark a model stuck on its own earlier turn rather than on the
    // page, which rule 5 forbids as a reason to block. It is a plain substring match on the
    // model's Chinese reason.
    const bool stale = decision.Reason.find("观察回执") != std::string::npos ||
                       decision.Reason.find("尚未执行") != std::string::npos ||
                       decision.Reason.find("未收到后续导航") != std::string::npos;
    // Applies only when logged in. On a login page the block has to reach the user, who may need
    // to scan a code or enter credentials.
    if (authed && stale) {
      (void)refreshLiveObservation(ctx, s, seconds(6));
      std::vector<std::string> frontier = s.accumulator.frontier();
      std::string skipped;
      // Gives up the first frontier entry so that the model does not return to the same spot. A
      // frontier of A, B, C becomes B, C with A noted as skipped; an empty one leaves
      // skipped_branch empty.
      if (!frontier.empty()) {
        skipped = frontier.front();
        frontier.erase(frontier.begin());
        s.accumulator.setFrontier(std::move(frontier));
      }
      s.lastResult = note({{"status", "turn_timeout_recovered"},
                           {"skipped_branch", skipped},
                           {"note",
                            "Observation receipt has been refreshed and prior unexecuted click superseded. "
                            "Immediately choose the next available action from current_observation or "
                            "remaining_frontier."}});
      return buildLiveTurnOutput(s, kLiveExploring, false, {}, "已自动刷新观察快照并继续探索下一栏目", {}, {},
                                 added, std::move(screenshot));
    }
    s.accumulator.addBlocked();
    // The user is about to act in the browser, for instance to log in, so the next step has to
    // look at the page again before deciding.
    s.needsFreshObservation = true;
    if (screenshot.empty()) screenshot = freshShot(ctx, s);
    return buildLiveTurnOutput(s, kLiveWaitingHuman, true, authed ? kHumanBranchBlocked : kHumanLoginOrGate,
                               firstNonEmpty({decision.Reason, "当前页面需要人工协同确认后继续探索。"}), {},
                               {}, added, std::move(screenshot));
  }

  systemExplorationAction action = *decision.Action;
  // Out-of-range waits are reset to 3 seconds, not moved to the nearest limit: 0 and 45 both
  // become 3, while 1 and 30 are kept.
  if (action.Tool == "web_wait" && (action.TimeoutSeconds < 1 || action.TimeoutSeconds > 30))
    action.TimeoutSeconds = 3;
  // Going back and waiting need no target. Other tools must name a selector from the observation
  // the model was shown, compared exactly, so a stale or invented one is turned away before it
  // reaches the browser.
  if (action.Tool != "web_back" && action.Tool != "web_wait" &&
      (base::TrimSpace(action.Selector).empty() || !observed.contains(action.Selector))) {
    (void)refreshLiveObservation(ctx, s, seconds(5));
    s.lastResult =
        note({{"status", "dom_refreshed_retry_needed"},
              {"tool", action.Tool},
              {"selector", action.Selector},
              {"error", "selector_not_in_current_observation"},
              {"note",
               "Target selector was not present in the latest DOM snapshot (page dynamically re-rendered). "
               "Observation has been refreshed; select an available control from current_observation or move "
               "to the next frontier item."}});
    return buildLiveTurnOutput(
        s, kLiveExploring, false, {},
        fill("页面动态更新，已自动刷新最新页面快照并继续探索下一入口（原选择器 %s）", action.Selector),
        action.Tool, action.Selector, added, cachedShot(ctx, s));
  }

  // Saved now because the refresh after the action overwrites s.currentStateID, and the edge needs
  // the state the action started from.
  const std::string from = s.currentStateID;
  // A parameter the request does not hold is refused as the unattended run refuses it:
  // nothing is typed.
  auto executed =
      webParameterActionRefused(s.request, action)
          ? base::Result<veskcore::codexappserver::ToolResult>(base::Fail(kActionParameterInvalid))
          : s.collector->executeExplorationDecision(ctx, s.request, action);
  if (!executed) {
    const std::string error = executed.error().text();
    const std::string about = firstNonEmpty({decision.Reason, action.Selector});
    // An expected outcome of exploring without committing, so it neither counts as blocked nor
    // asks for a person. The note tells the model to record the capability and move on.
    if (error.find("software_robot_web_side_effect_requires_commit_tool") != std::string::npos) {
      s.lastResult =
          note({{"status", "skipped_side_effect_boundary"},
                {"tool", action.Tool},
                {"selector", action.Selector},
                {"note",
                 "Target control is a write/commit/import boundary and was safely skipped without "
                 "clicking under stop_before_commit policy. Record its capability from "
                 "current_observation and continue exploring other read-only navigation branches."}});
      return buildLiveTurnOutput(
          s, kLiveExploring, false, {},
          fill("已识别写操作边界控件（%s），按只读安全策略免点击取证并自动继续探索下一分支", about),
          action.Tool, action.Selector, added, cachedShot(ctx, s));
    }
    // The selector was in the observation but gone when the action ran. The page is observed again
    // and the choice goes back to the model, with no pause for the user.
    if (error.find("element_not_found") != std::string::npos) {
      (void)refreshLiveObservation(ctx, s, seconds(6));
      s.lastResult =
          note({{"status", "dom_refreshed_retry_needed"},
                {"tool", action.Tool},
                {"selector", action.Selector},
                {"error", "element_not_found_after_dynamic_render"},
                {"note",
                 "Target element changed during asynchronous page rendering. The DOM observation has "
                 "been refreshed; choose an updated selector from current_observation or proceed to "
                 "the next frontier branch."}});
      return buildLiveTurnOutput(s, kLiveExploring, false, {},
                                 fill("页面异步重绘已完成，自动刷新快照并继续探索（%s）", about), action.Tool,
                                 action.Selector, added, cachedShot(ctx, s));
    }
    // Other failures, a refused parameter among them, count as blocked and pause for the user. The
    // error text also goes into the last result, so the next turn can take it into account.
    s.accumulator.addBlocked();
    s.lastResult =
        note({{"status", "blocked"}, {"tool", action.Tool}, {"selector", action.Selector}, {"error", error}});
    return buildLiveTurnOutput(
        s, kLiveErrorPaused, true, kHumanError,
        "执行动作「" + action.Tool + " (" + action.Selector + ")」时受阻：" + error +
            "。浏览器已保留现场，您可在浏览器中手动辅助操作后点击继续，或跳过当前分支。",
        action.Tool, action.Selector, added, freshShot(ctx, s));
  }

  s.lastResult = note({{"status", "succeeded"}, {"tool", action.Tool}, {"result", executed->Value}});
  // The result of the sleep is ignored: if the wait is cut short, the observation below is still
  // attempted.
  if (!authed && action.Tool == "web_click")
    (void)service.liveSessions().clock().Sleep(ctx, kUnauthenticatedClickPause);
  // An edge is added only when the new page was observed, since only then does s.currentStateID
  // name the state the action led to. A click from S1 that opens S2 gives S1 to S2. If the refresh
  // fails, the step is still reported as executed, without an edge.
  if (auto st = refreshLiveObservation(ctx, s, seconds(10)); st)
    s.accumulator.addEdge(from, s.currentStateID, executed->Value, action);
  // While not logged in, a new picture is taken so that the user sees the login page or QR code as
  // it is now; a logged-in page may use the cached one.
  return buildLiveTurnOutput(
      s, kLiveExploring, false, {},
      firstNonEmpty({decision.Reason, "已执行 " + action.Tool + " (" + action.Selector + ")"}), action.Tool,
      action.Selector, added, authed ? cachedShot(ctx, s) : freshShot(ctx, s));
}

}  // namespace apps::marrowfin::domain::software_robot_authoring
