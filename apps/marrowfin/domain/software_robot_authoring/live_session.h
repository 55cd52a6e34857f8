// Live exploration: a user-paced exploration of an authorised web application, one
// model turn per request, kept in process memory between requests. The authoring
// Service owns one registry of sessions; its live methods (service.h) start a session,
// run a turn, take the user's controls (resume, guide, refresh, skip) and finish it.
//   auto out = service.StartLiveExploration(ctx, {.EnterpriseCode = e, .UserID = u,
//                                                 .TargetOrigin = o, .StartURL = o + "/"});
//   out = service.StepLiveExploration(ctx, out->ExplorationID);
//   auto report = service.FinishLiveExploration(ctx, out->ExplorationID);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_turn.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "veskcore/platform/codexappserver/client.h"

namespace apps::marrowfin::domain::webautomation {
class Session;
}

namespace apps::marrowfin::domain::software_robot_authoring {

class Service;
class receiptCollector;

inline constexpr std::string_view kLiveExplorationNotFound = "software_robot_live_exploration_not_found";
inline constexpr std::string_view kLiveDefaultScope = "探索系统业务模块与可执行能力边界";
inline constexpr int64_t kLiveDefaultLimit = 240;
// A finished session idle this long is dropped (its report is stored; Guide restores it).
inline constexpr std::chrono::minutes kLiveFinishedIdleLimit{30};
inline constexpr std::string_view kLiveEndingReason = "interactive_live_completed";
inline constexpr std::string_view kLiveFallbackTurnID = "turn_live";

// Turn statuses and the kinds of help a paused turn asks for.
inline constexpr std::string_view kLiveExploring = "exploring";
inline constexpr std::string_view kLiveWaitingHuman = "waiting_human";
inline constexpr std::string_view kLiveErrorPaused = "error_paused";
inline constexpr std::string_view kLiveCompleted = "completed";
inline constexpr std::string_view kHumanLoginOrGate = "login_or_gate";
inline constexpr std::string_view kHumanBranchBlocked = "branch_blocked";
inline constexpr std::string_view kHumanError = "error";
inline constexpr std::string_view kHumanStepBudget = "step_budget_paused";

// Abort reasons of a recording whose session could not be set up.
inline constexpr std::string_view kAbortBrowserStartFailed = "browser_start_failed";
inline constexpr std::string_view kAbortInitialPageNotReady = "initial_page_not_ready";
inline constexpr std::string_view kAbortInitialObservationFailed = "initial_observation_failed";
inline constexpr std::string_view kAbortCodexWorkspaceFailed = "codex_workspace_failed";
inline constexpr std::string_view kAbortProviderStartFailed = "provider_start_failed";

// What a caller gives to start a live exploration (in process only).
struct LiveExplorationStartRequest {
  std::string ExplorationID;  // blank: generated
  std::string EnterpriseCode, UserID;
  std::string TargetOrigin, StartURL;
  std::string ExplorationScope;  // blank: kLiveDefaultScope
  base::json::Object Parameters;
  std::vector<webParameterDefinition> ParameterDefinitions;  // empty: derived from the keys
  int64_t MaximumSteps = 0, MaximumStates = 0;               // outside 1..2400: 240
};

// Guide: only ExplorationID and ExpertGuidance matter while the session is registered;
// the rest rebuilds one that is not.
struct LiveExplorationGuideRequest {
  std::string ExplorationID, RecordingID, EnterpriseCode, UserID, TargetOrigin, StartURL, ExplorationScope,
      ExpertGuidance;
};

struct LiveExplorationStateView {
  std::string StateID, URL, Title, EvidenceRef;
  bool operator==(const LiveExplorationStateView&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = LiveExplorationStateView;
    return j::Fields(j::Field("state_id", &R::StateID), j::Field("url", &R::URL),
                     j::Field("title", &R::Title), j::Field("evidence_ref", &R::EvidenceRef));
  }
};
BASE_JSON_RECORD_CODEC(LiveExplorationStateView);

struct LiveExplorationEdgeView {
  std::string FromStateID, ToStateID, Tool, Selector, EvidenceRef;
  bool operator==(const LiveExplorationEdgeView&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = LiveExplorationEdgeView;
    return j::Fields(j::Field("from_state_id", &R::FromStateID), j::Field("to_state_id", &R::ToStateID),
                     j::Field("tool", &R::Tool), j::Field("selector", &R::Selector),
                     j::Field("evidence_ref", &R::EvidenceRef));
  }
};
BASE_JSON_RECORD_CODEC(LiveExplorationEdgeView);

struct LiveExplorationCandidateView {
  std::string CapabilityID, Name, Category, Description;
  std::vector<std::string> EntryStateIDs, TriggerSelectors, BoundarySelectors, RequiredParameters;
  std::string Risk, Status;
  std::vector<std::string> EvidenceRefs;
  bool operator==(const LiveExplorationCandidateView&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = LiveExplorationCandidateView;
    return j::Fields(j::Field("capability_id", &R::CapabilityID), j::Field("name", &R::Name),
                     j::Field("category", &R::Category), j::Field("description", &R::Description),
                     j::Field("entry_state_ids", &R::EntryStateIDs, j::kNullWhenEmpty),
                     j::Field("trigger_selectors", &R::TriggerSelectors, j::kOmitEmpty),
                     j::Field("boundary_selectors", &R::BoundarySelectors, j::kOmitEmpty),
                     j::Field("required_parameters", &R::RequiredParameters, j::kOmitEmpty),
                     j::Field("risk", &R::Risk), j::Field("status", &R::Status),
                     j::Field("evidence_refs", &R::EvidenceRefs, j::kNullWhenEmpty));
  }
};
BASE_JSON_RECORD_CODEC(LiveExplorationCandidateView);

// What every live request answers: the page, the picture and the graph so far.
struct LiveExplorationTurnOutput {
  std::string ExplorationID, RecordingID, TargetOrigin, StartURL, Status;
  bool NeedsHuman = false;
  std::string HumanType, Reason, ExecutedTool, ExecutedSelector;
  int64_t NewCapabilities = 0;
  std::string CurrentPageURL, CurrentPageTitle, ScreenshotDataURL;
  std::vector<std::string> RemainingFrontier;
  std::vector<LiveExplorationStateView> States;
  std::vector<LiveExplorationEdgeView> Edges;
  std::vector<LiveExplorationCandidateView> Capabilities;
  std::string ProviderID, ReasoningSessionID, ReasoningTurnID;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = LiveExplorationTurnOutput;
    return j::Fields(
        j::Field("exploration_id", &R::ExplorationID), j::Field("recording_id", &R::RecordingID),
        j::Field("target_origin", &R::TargetOrigin), j::Field("start_url", &R::StartURL),
        j::Field("status", &R::Status), j::Field("needs_human", &R::NeedsHuman),
        j::Field("human_type", &R::HumanType, j::kOmitEmpty), j::Field("reason", &R::Reason),
        j::Field("executed_tool", &R::ExecutedTool, j::kOmitEmpty),
        j::Field("executed_selector", &R::ExecutedSelector, j::kOmitEmpty),
        j::Field("new_capabilities", &R::NewCapabilities), j::Field("current_page_url", &R::CurrentPageURL),
        j::Field("current_page_title", &R::CurrentPageTitle),
        j::Field("screenshot_data_url", &R::ScreenshotDataURL, j::kOmitEmpty),
        j::Field("remaining_frontier", &R::RemainingFrontier, j::kNullWhenEmpty),
        j::Field("states", &R::States), j::Field("edges", &R::Edges),
        j::Field("capabilities", &R::Capabilities), j::Field("provider_id", &R::ProviderID, j::kOmitEmpty),
        j::Field("reasoning_session_id", &R::ReasoningSessionID, j::kOmitEmpty),
        j::Field("reasoning_turn_id", &R::ReasoningTurnID, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(LiveExplorationTurnOutput);

struct LiveExplorationReportOutput {
  std::string RecordingID, ReportRef, ReportHash;
  systemExplorationReport Report;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = LiveExplorationReportOutput;
    return j::Fields(j::Field("recording_id", &R::RecordingID), j::Field("report_ref", &R::ReportRef),
                     j::Field("report_hash", &R::ReportHash), j::Field("report", &R::Report));
  }
};
BASE_JSON_RECORD_CODEC(LiveExplorationReportOutput);

// One live exploration. explorationID, enterpriseCode and userID are set before the
// session is registered and never change, so the registry reads them under its own
// lock; every other field only under mu.
struct liveAuthoringSession {
  liveAuthoringSession();
  ~liveAuthoringSession();

  std::mutex mu;  // guards every field below but the three identity fields
  std::string explorationID, enterpriseCode, userID;

  std::string recordingID;
  systemExplorationRequest request;
  std::shared_ptr<webautomation::Session> browser;
  std::unique_ptr<receiptCollector> collector;
  std::unique_ptr<ExplorationReasoningSession> codexSession;
  // Bounds the model connection (a child app-server ends with it): the session's own,
  // not a request's, so the connection outlives the call that opened it. Cancelled when
  // the session is dropped (replaced, evicted, or the service ends).
  base::Context modelLifetime = base::Context::WithCancel(base::Context::Background());
  explorationAccumulator accumulator;
  veskcore::codexappserver::ToolResult observation;
  std::string currentStateID;
  std::optional<base::json::Value> lastResult;
  std::vector<ExplorationReasoningTurn> turns;
  int64_t stepCount = 0;
  int unauthenticatedSteps = 0;
  std::string expertGuidance;
  bool needsFreshObservation = false;
  bool finished = false;
  // When the last request on the session ended (eviction of finished sessions).
  std::chrono::steady_clock::time_point lastUsed{};
};

// The process's live sessions. Lock order: this registry's lock, then (only tried,
// never awaited) a session's lock; nothing takes the registry lock while it holds a
// session lock.
class liveAuthoringRegistry {
 public:
  explicit liveAuthoringRegistry(const base::Clock* clock = nullptr) : clock_(clock) {}

  // The registered session of the trimmed id, or kLiveExplorationNotFound.
  [[nodiscard]] base::Result<std::shared_ptr<liveAuthoringSession>> find(std::string_view id) const;
  // Files the session under its id (replacing an older one) and drops finished sessions
  // idle for kLiveFinishedIdleLimit, detaching their browsers.
  void insert(std::shared_ptr<liveAuthoringSession> session);
  // Every registered session of one owner.
  std::vector<std::shared_ptr<liveAuthoringSession>> sessionsOf(std::string_view enterprise,
                                                                std::string_view user) const;

  // Guide of an id: the registered session, or (null) the right to build it, which the
  // caller gives back with endBuild. A second caller for the same id waits meanwhile.
  std::shared_ptr<liveAuthoringSession> findOrBeginBuild(const std::string& id);
  void endBuild(const std::string& id, std::shared_ptr<liveAuthoringSession> built);

  std::size_t size() const;
  const base::Clock& clock() const;
  // Tests move time with a fake clock; set before any session is registered.
  void setClock(const base::Clock* clock) { clock_ = clock; }

 private:
  void evictIdleLocked(std::vector<std::shared_ptr<webautomation::Session>>& detach);

  const base::Clock* clock_;
  mutable std::mutex mu_;  // guards sessions_ and building_
  std::condition_variable built_;
  std::map<std::string, std::shared_ptr<liveAuthoringSession>, std::less<>> sessions_;
  std::set<std::string, std::less<>> building_;
};

// --- the turn and its parts ---

// The exploration instructions followed by the live rules of login and human help.
std::string liveExplorationInstructions();

// Parameter definitions for a map without any: one per non-blank key, in byte order.
std::vector<webParameterDefinition> deriveLiveParameterDefinitions(const base::json::Object& parameters);
// A limit outside 1..2400 becomes 240.
int64_t liveLimit(int64_t requested);
// The two origins are the same after dropping trailing "/" and letter case.
bool sameLiveOrigin(std::string_view a, std::string_view b);

// Discoveries with blank ids or names dropped, unknown categories, risks and statuses
// replaced, selectors not in the observation cleared and parameters trimmed.
std::vector<systemCapabilityDiscovery> sanitizeObservedDiscoveries(
    const std::vector<systemCapabilityDiscovery>& discoveries, const std::set<std::string>& observed);

// The turn output of the session as it is now; the caller holds its lock.
LiveExplorationTurnOutput buildLiveTurnOutput(const liveAuthoringSession& session, std::string_view status,
                                              bool needs_human, std::string_view human_type,
                                              std::string_view reason, std::string_view tool,
                                              std::string_view selector, int64_t new_capabilities,
                                              std::string screenshot);

// One turn under the session's lock. Every failure is reported in the output.
LiveExplorationTurnOutput stepLiveExplorationSession(const base::Context& ctx, const Service& service,
                                                     liveAuthoringSession& session,
                                                     bool refresh_observation_first);

// The session's registered record, or kLiveExplorationNotFound; the registry lock is
// held only for the look-up.
[[nodiscard]] base::Result<std::shared_ptr<liveAuthoringSession>> getLiveAuthoringSession(
    const Service& service, std::string_view exploration_id);

// observeWithRetry with the session's grant; on success the observation and its state
// become current, on failure the old ones stay. The caller holds the session's lock.
[[nodiscard]] base::Status refreshLiveObservation(const base::Context& ctx, liveAuthoringSession& session,
                                                  std::chrono::nanoseconds limit);

// The usage totals of a finish: the seven keys when a turn was recorded, else empty.
std::map<std::string, int64_t> liveUsageTotals(const std::vector<ExplorationReasoningTurn>& turns);

// A session ready for a turn (registered, with browser, model session and an open
// recording): reopened when registered, restored from a stored report when not.
[[nodiscard]] base::Result<std::shared_ptr<liveAuthoringSession>> rehydrateOrReopenLiveSession(
    const base::Context& ctx, const Service& service, const LiveExplorationGuideRequest& request);

}  // namespace apps::marrowfin::domain::software_robot_authoring
