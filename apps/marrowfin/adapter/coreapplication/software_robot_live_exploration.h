// Live explorations of a business web site and what they leave behind: the desktop's
// mirror of each exploration (five stages, a step log, the frontier and the states,
// edges and capability candidates found so far), the actions that drive the explorer one
// turn at a time, the install of capability candidates as robot definitions, the stored
// exploration report catalogue and the readiness route.
//   handleLiveExplorationAction(svc, rq, rs, request);   // from the exploration route
//   auto items = finishLiveExploration(svc, ctx, explorer, session);
//   auto id = sanitizeLiveRobotIdentifier("https://erp.example.test", "cap.query", "query", 1);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/adapter/coreapplication/software_robot_catalog.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/timestamp.h"

namespace base::http {
struct Request;
struct Response;
}  // namespace base::http

namespace apps::marrowfin::adapter::coreapplication {

class Service;

inline constexpr std::string_view kExplorationReportArtifact = "system-exploration-report";
inline constexpr std::string_view kExplorationCatalogSchema =
    "veskcore.software_robot_exploration_catalog.v1";
inline constexpr std::string_view kReadinessSchema = "veskcore.software_robot_readiness.v1";
inline constexpr std::string_view kErrLiveExplorerNotConfigured =
    "software_robot_live_explorer_not_configured";
inline constexpr std::string_view kErrLiveExplorationNotFound = "software_robot_live_exploration_not_found";
inline constexpr std::string_view kErrLiveExplorationActionInvalid =
    "software_robot_live_exploration_action_invalid";
inline constexpr std::string_view kErrLiveExplorationIDGenerationFailed =
    "software_robot_live_exploration_id_generation_failed";
inline constexpr std::string_view kErrExplorationReportNotFound =
    "software_robot_exploration_report_not_found";
inline constexpr std::string_view kErrExplorationReportInvalid = "software_robot_exploration_report_invalid";
inline constexpr std::string_view kErrNameRequired = "software_robot_name_required";
inline constexpr std::string_view kErrExplorationNotReady = "software_robot_exploration_not_ready";
inline constexpr std::string_view kErrProviderPolicyNotSynchronized =
    "software_robot_provider_policy_not_synchronized";
// A long-running adapter keeps at most this many live sessions per identity.
inline constexpr size_t kMaxLiveSessionsPerIdentity = 32;

// --- exploration report records (the same keys as stored reports) ---

struct explorationReportState {
  std::string StateID{}, URL{}, Title{}, EvidenceRef{};
  bool operator==(const explorationReportState&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = explorationReportState;
    return json::Fields(json::Field("state_id", &R::StateID), json::Field("url", &R::URL),
                        json::Field("title", &R::Title), json::Field("evidence_ref", &R::EvidenceRef));
  }
};
BASE_JSON_RECORD_CODEC(explorationReportState);

struct explorationReportEdge {
  std::string FromStateID{}, ToStateID{}, Tool{}, Selector{}, ActionSummary{}, EvidenceRef{};
  bool operator==(const explorationReportEdge&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = explorationReportEdge;
    return json::Fields(json::Field("from_state_id", &R::FromStateID),
                        json::Field("to_state_id", &R::ToStateID), json::Field("tool", &R::Tool),
                        json::Field("selector", &R::Selector),
                        json::Field("action_summary", &R::ActionSummary, json::kOmitEmpty),
                        json::Field("evidence_ref", &R::EvidenceRef));
  }
};
BASE_JSON_RECORD_CODEC(explorationReportEdge);

struct explorationReportCandidate {
  std::string CapabilityID{}, Name{}, Category{}, ModuleName{}, EntryURL{}, Description{};
  std::vector<std::string> EntryStateIDs{}, TriggerSelectors{}, BoundarySelectors{}, RequiredParameters{};
  std::string Risk{}, Status{};
  std::vector<std::string> EvidenceRefs{};
  bool operator==(const explorationReportCandidate&) const = default;
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = explorationReportCandidate;
    constexpr unsigned o = json::kOmitEmpty;
    constexpr unsigned n = json::kNullWhenEmpty;
    return json::Fields(
        json::Field("capability_id", &R::CapabilityID), json::Field("name", &R::Name),
        json::Field("category", &R::Category), json::Field("module_name", &R::ModuleName, o),
        json::Field("entry_url", &R::EntryURL, o), json::Field("description", &R::Description),
        json::Field("entry_state_ids", &R::EntryStateIDs, n),
        json::Field("trigger_selectors", &R::TriggerSelectors, n),
        json::Field("boundary_selectors", &R::BoundarySelectors, n),
        json::Field("required_parameters", &R::RequiredParameters, n), json::Field("risk", &R::Risk),
        json::Field("status", &R::Status), json::Field("evidence_refs", &R::EvidenceRefs, n));
  }
};
BASE_JSON_RECORD_CODEC(explorationReportCandidate);

// The keys of a stored report that installing its candidates reads.
struct storedExplorationReport {
  std::string TargetOrigin{};
  std::vector<explorationReportState> States{};
  std::vector<explorationReportEdge> Edges{};
  std::vector<explorationReportCandidate> Candidates{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = storedExplorationReport;
    return json::Fields(json::Field("target_origin", &R::TargetOrigin), json::Field("states", &R::States),
                        json::Field("edges", &R::Edges),
                        json::Field("capability_candidates", &R::Candidates));
  }
};
BASE_JSON_RECORD_CODEC(storedExplorationReport);

// --- the explorer's records ---

struct LiveExplorationStartRequest {
  std::string ExplorationID, EnterpriseCode, UserID, TargetOrigin, StartURL, ExplorationScope;
  base::json::Object Parameters;
  std::vector<softwareRobotParameterDefinition> ParameterDefinitions;
  int64_t MaxSteps = 0, MaxStates = 0;
};

struct LiveExplorationGuideRequest {
  std::string ExplorationID, RecordingID, EnterpriseCode, UserID, TargetOrigin, StartURL, ExplorationScope,
      ExpertGuidance;
};

struct LiveExplorationTurnOutput {
  std::string ExplorationID{}, RecordingID{}, TargetOrigin{}, StartURL{}, Status{};
  bool NeedsHuman = false;
  std::string HumanType{}, Reason{}, ExecutedTool{}, ExecutedSelector{};
  int64_t NewCapabilities = 0;
  std::string CurrentPageURL{}, CurrentPageTitle{}, ScreenshotDataURL{};
  std::vector<std::string> RemainingFrontier{};
  std::vector<explorationReportState> States{};
  std::vector<explorationReportEdge> Edges{};
  std::vector<explorationReportCandidate> Capabilities{};
  std::string ProviderID{}, ReasoningSessionID{}, ReasoningTurnID{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = LiveExplorationTurnOutput;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("exploration_id", &R::ExplorationID), json::Field("recording_id", &R::RecordingID),
        json::Field("target_origin", &R::TargetOrigin), json::Field("start_url", &R::StartURL),
        json::Field("status", &R::Status), json::Field("needs_human", &R::NeedsHuman),
        json::Field("human_type", &R::HumanType, o), json::Field("reason", &R::Reason),
        json::Field("executed_tool", &R::ExecutedTool, o),
        json::Field("executed_selector", &R::ExecutedSelector, o),
        json::Field("new_capabilities", &R::NewCapabilities),
        json::Field("current_page_url", &R::CurrentPageURL),
        json::Field("current_page_title", &R::CurrentPageTitle),
        json::Field("screenshot_data_url", &R::ScreenshotDataURL, o),
        json::Field("remaining_frontier", &R::RemainingFrontier), json::Field("states", &R::States),
        json::Field("edges", &R::Edges), json::Field("capabilities", &R::Capabilities),
        json::Field("provider_id", &R::ProviderID, o),
        json::Field("reasoning_session_id", &R::ReasoningSessionID, o),
        json::Field("reasoning_turn_id", &R::ReasoningTurnID, o));
  }
};
BASE_JSON_RECORD_CODEC(LiveExplorationTurnOutput);

struct LiveExplorationReportOutput {
  std::string RecordingID, ReportRef, ReportHash;
  base::json::Value Report;
};

// The live explorer: the seven operations the authoring service offers. Every one but the
// start takes the exploration id and fails with software_robot_live_exploration_not_found
// when it holds no session under it.
class softwareRobotLiveAuthoringExplorer {
 public:
  virtual ~softwareRobotLiveAuthoringExplorer() = default;
  [[nodiscard]] virtual base::Result<LiveExplorationTurnOutput> StartLiveExploration(
      const base::Context& ctx, const LiveExplorationStartRequest& request) = 0;
  [[nodiscard]] virtual base::Result<LiveExplorationTurnOutput> StepLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) = 0;
  [[nodiscard]] virtual base::Result<LiveExplorationTurnOutput> ResumeLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) = 0;
  [[nodiscard]] virtual base::Result<LiveExplorationTurnOutput> GuideLiveExploration(
      const base::Context& ctx, const LiveExplorationGuideRequest& request) = 0;
  [[nodiscard]] virtual base::Result<LiveExplorationTurnOutput> RefreshLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) = 0;
  [[nodiscard]] virtual base::Result<LiveExplorationTurnOutput> SkipLiveExplorationFrontier(
      const base::Context& ctx, const std::string& exploration_id) = 0;
  [[nodiscard]] virtual base::Result<LiveExplorationReportOutput> FinishLiveExploration(
      const base::Context& ctx, const std::string& exploration_id) = 0;
};

// The authoring service's readiness report (never fails).
struct softwareRobotAuthoringReadiness {
  bool Ready = false, BrowserReady = false, ExplorationProviderReady = false;
  std::string ExplorationProviderID;
  bool CodexReady = false;
  std::vector<std::string> ReasonCodes;
};
class softwareRobotAuthoringReadinessReporter {
 public:
  virtual ~softwareRobotAuthoringReadinessReporter() = default;
  virtual softwareRobotAuthoringReadiness Readiness() const = 0;
};

// --- the request and the live session ---

struct materializeExplorationRequest {
  std::string Action{}, ExplorationID{}, TargetOrigin{}, StartURL{}, ExplorationScope{}, ExpertGuidance{};
  base::json::Object Parameters{};
  std::string RecordingID{}, CapabilityID{}, RobotName{}, BusinessGoal{};
  std::vector<softwareRobotParameterDefinition> ParameterDefinitions{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = materializeExplorationRequest;
    constexpr unsigned o = json::kOmitEmpty;
    return json::Fields(
        json::Field("action", &R::Action, o), json::Field("exploration_id", &R::ExplorationID, o),
        json::Field("target_origin", &R::TargetOrigin, o), json::Field("start_url", &R::StartURL, o),
        json::Field("exploration_scope", &R::ExplorationScope, o),
        json::Field("expert_guidance", &R::ExpertGuidance, o), json::Field("parameters", &R::Parameters, o),
        json::Field("recording_id", &R::RecordingID), json::Field("capability_id", &R::CapabilityID, o),
        json::Field("robot_name", &R::RobotName, o), json::Field("business_goal", &R::BusinessGoal, o),
        json::Field("parameter_definitions", &R::ParameterDefinitions, o));
  }
};
BASE_JSON_RECORD_CODEC(materializeExplorationRequest);

struct liveExplorationStageView {
  int64_t StageNumber = 0;
  std::string Title{}, Description{}, Status{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = liveExplorationStageView;
    return json::Fields(json::Field("stage_number", &R::StageNumber), json::Field("title", &R::Title),
                        json::Field("description", &R::Description), json::Field("status", &R::Status));
  }
};
BASE_JSON_RECORD_CODEC(liveExplorationStageView);

struct liveExplorationStepLog {
  int64_t StepIndex = 0;
  std::string Timestamp{}, StageTitle{}, PageTitle{}, PageURL{}, ActionSummary{};
  int64_t NewCapabilities = 0;
  std::string Status{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = liveExplorationStepLog;
    return json::Fields(
        json::Field("step_index", &R::StepIndex), json::Field("timestamp", &R::Timestamp),
        json::Field("stage_title", &R::StageTitle), json::Field("page_title", &R::PageTitle),
        json::Field("page_url", &R::PageURL), json::Field("action_summary", &R::ActionSummary),
        json::Field("new_capabilities", &R::NewCapabilities), json::Field("status", &R::Status));
  }
};
BASE_JSON_RECORD_CODEC(liveExplorationStepLog);

struct liveExplorationNavTarget {
  std::string Text{}, Selector{}, Href{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = liveExplorationNavTarget;
    return json::Fields(json::Field("text", &R::Text), json::Field("selector", &R::Selector),
                        json::Field("href", &R::Href));
  }
};
BASE_JSON_RECORD_CODEC(liveExplorationNavTarget);

struct liveExplorationSession {
  std::string ExplorationID{}, RecordingID{};
  std::string EnterpriseCode{}, UserID{};  // never written
  std::string TargetOrigin{}, StartURL{}, SiteName{}, ExplorationScope{}, ExpertGuidance{}, Status{};
  int64_t CurrentStage = 0;
  std::vector<liveExplorationStageView> Stages{};
  std::string CurrentPageURL{}, CurrentPageTitle{}, ScreenshotDataURL{};
  bool NeedsHuman = false;
  std::string HumanType{}, HumanReason{}, LastError{};
  std::vector<liveExplorationNavTarget> Frontier{};
  int64_t CompletedColumns = 0, TotalPlannedColumns = 0;
  std::vector<explorationReportState> States{};
  std::vector<explorationReportEdge> Edges{};
  std::vector<explorationReportCandidate> Capabilities{};
  std::vector<liveExplorationStepLog> StepLogs{};
  int64_t MaterializedRobotCount = 0;
  std::string AppRobotID{}, AppRobotName{}, UpdatedAt{};

  // Serialises the actions on one session and the rename's walk; never held with the map lock
  // taken after it.
  std::shared_ptr<std::mutex> actionMu = std::make_shared<std::mutex>();
  // Actions holding or waiting for actionMu; a session with any is never evicted.
  int inFlight = 0;           // under the map lock
  base::Timestamp updated{};  // under the map lock

  void applyTurnOutput(std::string_view phase, const LiveExplorationTurnOutput& turn);
  void appendLog(std::string_view stage_title, std::string_view page_title, std::string_view page_url,
                 std::string_view summary, int64_t new_capabilities, std::string_view status);

  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = liveExplorationSession;
    constexpr unsigned o = json::kOmitEmpty;
    constexpr unsigned n = json::kNullWhenEmpty;
    return json::Fields(
        json::Field("exploration_id", &R::ExplorationID), json::Field("recording_id", &R::RecordingID),
        json::Field("target_origin", &R::TargetOrigin), json::Field("start_url", &R::StartURL),
        json::Field("site_name", &R::SiteName), json::Field("exploration_scope", &R::ExplorationScope),
        json::Field("expert_guidance", &R::ExpertGuidance, o), json::Field("status", &R::Status),
        json::Field("current_stage", &R::CurrentStage), json::Field("stages", &R::Stages, n),
        json::Field("current_page_url", &R::CurrentPageURL),
        json::Field("current_page_title", &R::CurrentPageTitle),
        json::Field("screenshot_data_url", &R::ScreenshotDataURL, o),
        json::Field("needs_human", &R::NeedsHuman), json::Field("human_type", &R::HumanType, o),
        json::Field("human_reason", &R::HumanReason, o), json::Field("last_error", &R::LastError, o),
        json::Field("frontier", &R::Frontier, n), json::Field("completed_columns", &R::CompletedColumns),
        json::Field("total_planned_columns", &R::TotalPlannedColumns), json::Field("states", &R::States, n),
        json::Field("edges", &R::Edges, n), json::Field("capabilities", &R::Capabilities, n),
        json::Field("step_logs", &R::StepLogs, n),
        json::Field("materialized_robot_count", &R::MaterializedRobotCount),
        json::Field("app_robot_id", &R::AppRobotID, o), json::Field("app_robot_name", &R::AppRobotName, o),
        json::Field("updated_at", &R::UpdatedAt));
  }
};
BASE_JSON_RECORD_CODEC(liveExplorationSession);

// --- the exploration report index ---

struct softwareRobotExplorationReportIndexItem {
  std::string RecordingID{}, TargetOrigin{}, SiteName{}, CoverageStatus{}, SideEffectPolicy{};
  int64_t CapabilityCount = 0;
  std::map<std::string, int64_t> CategoryCounts{};
  std::string CapturedAt{}, ReportRef{}, ReportHash{};
  static constexpr auto JsonFields() {
    namespace json = base::json;
    using R = softwareRobotExplorationReportIndexItem;
    return json::Fields(
        json::Field("recording_id", &R::RecordingID), json::Field("target_origin", &R::TargetOrigin),
        json::Field("site_name", &R::SiteName, json::kOmitEmpty),
        json::Field("coverage_status", &R::CoverageStatus),
        json::Field("side_effect_policy", &R::SideEffectPolicy),
        json::Field("capability_count", &R::CapabilityCount),
        json::Field("category_counts", &R::CategoryCounts), json::Field("captured_at", &R::CapturedAt),
        json::Field("report_ref", &R::ReportRef), json::Field("report_hash", &R::ReportHash));
  }
};
BASE_JSON_RECORD_CODEC(softwareRobotExplorationReportIndexItem);

// --- the live session map ---

std::optional<std::shared_ptr<liveExplorationSession>> getLiveExplorationSession(
    std::string_view exploration_id);
// Stamps "updated_at" and files the session under its id, evicting the identity's least
// recently updated idle session beyond the bound.
void saveLiveExplorationSession(const base::Clock* clock,
                                const std::shared_ptr<liveExplorationSession>& session);
// "explore-live-" and an id drawn from draw ("exp"); drawn twice when the first is empty,
// and empty when both are, so an empty draw never files a session under the bare prefix.
std::string newLiveExplorationID(const std::function<std::string(std::string_view)>& draw);
std::vector<liveExplorationStageView> buildLiveExplorationStages(int64_t current_stage,
                                                                 std::string_view status);
// Actions holding or waiting for the session's lock (0 when no session is filed under id).
int liveExplorationActionsInFlight(std::string_view exploration_id);
// Every session of one identity (the rename's walk).
std::vector<std::shared_ptr<liveExplorationSession>> liveExplorationSessionsOf(std::string_view enterprise,
                                                                               std::string_view user);

// --- candidates as definitions ---

// Lower case, letters a-z and digits kept, every other run one "_" (never leading), and
// "_", "." and "-" trimmed from both ends.
std::string normalizeLiveIdentifierSegment(std::string_view text);
std::string sanitizeLiveRobotIdentifier(std::string_view origin, std::string_view capability_id,
                                        std::string_view category, int64_t sequence);
std::string inferLiveCandidateModuleName(const liveExplorationSession& session,
                                         const explorationReportCandidate& candidate);
std::string resolveCandidateTargetPageURL(const liveExplorationSession& session, std::string_view module_name,
                                          const explorationReportCandidate& candidate);
std::vector<softwareRobotStepView> buildStepsFromLiveCandidate(const liveExplorationSession& session,
                                                               const explorationReportCandidate& candidate);
[[nodiscard]] base::Result<software_robot::Definition> buildDefinitionFromLiveCandidate(
    const liveExplorationSession& session, int64_t sequence, const explorationReportCandidate& candidate);
std::string extractMeaningfulSiteName(const std::vector<explorationReportState>& states,
                                      std::string_view target_origin);

// Installs the session's candidates (the items installed; a candidate that fails is left
// out). A candidate replaces an installed definition of its id only when that one is an
// unverified candidate of the same origin; otherwise it takes the next free number.
std::vector<softwareRobotShellCatalogItem> installLiveCandidates(Service& svc,
                                                                 const liveExplorationSession& session,
                                                                 base::Timestamp at, bool set_app_robot,
                                                                 liveExplorationSession* target);
[[nodiscard]] base::Result<std::vector<softwareRobotShellCatalogItem>> finishLiveExploration(
    Service& svc, const base::Context& ctx, softwareRobotLiveAuthoringExplorer& explorer,
    liveExplorationSession& session);
[[nodiscard]] base::Result<std::vector<softwareRobotShellCatalogItem>> materializePersistedExplorationReport(
    Service& svc, std::string_view recording_id, std::string_view start_url,
    std::string_view custom_site_name);
struct renamedApplicationRobot {
  std::optional<std::vector<softwareRobotShellCatalogItem>> items;
  std::string app_robot_id, app_robot_name;
};
[[nodiscard]] base::Result<renamedApplicationRobot> renameApplicationRobot(Service& svc,
                                                                           std::string_view target_origin,
                                                                           std::string_view recording_id,
                                                                           std::string_view start_url,
                                                                           std::string_view custom_name);

// --- routes ---

void handleLiveExplorationAction(Service& svc, base::http::Request& rq, base::http::Response& rs,
                                 const materializeExplorationRequest& request);
void handleSoftwareRobotExplorations(Service& svc, base::http::Request& rq, base::http::Response& rs);
void handleSoftwareRobotReadiness(Service& svc, base::http::Request& rq, base::http::Response& rs);

}  // namespace apps::marrowfin::adapter::coreapplication
