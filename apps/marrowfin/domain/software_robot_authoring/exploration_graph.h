// The state graph of one exploration: the distinct page states seen, the transitions
// the executed actions caused, the capability candidates merged from the model's
// discoveries, the frontier still to inspect and the count of blocked actions. It gives
// each decision turn bounded summaries and, at the end, the exploration report.
//   explorationAccumulator graph;
//   std::string from = graph.addObservation(observed.Value);
//   graph.addEdge(from, graph.addObservation(after.Value), clicked.Value, action);
//   systemExplorationReport r = graph.report(recording_id, turn_id, usage, hash, req, info, reason);
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_records.h"
#include "base/json/record.h"
#include "base/json/value.h"

namespace apps::marrowfin::domain::software_robot_authoring {

inline constexpr std::string_view kSystemExplorationReportSchema =
    "tessiva.software_robot_system_exploration_report.v1";
inline constexpr std::string_view kSystemExplorationReportArtifact = "system-exploration-report";
// Ending reasons that leave the coverage partial whatever the frontier holds.
inline constexpr std::string_view kEndMaximumSteps = "maximum_steps_reached";
inline constexpr std::string_view kEndMaximumStates = "maximum_states_reached";
inline constexpr std::string_view kEndDecisionTurnUnavailable = "decision_turn_unavailable";
inline constexpr std::string_view kEndBlockedFrontierPrefix = "blocked_frontier:";
// Bounds of what a state keeps and a turn is shown.
inline constexpr std::size_t kMaxStateLabels = 30;
inline constexpr std::size_t kSummaryLabels = 10;
inline constexpr int kTurnStateSummaries = 8;
inline constexpr int kTurnCandidateSummaries = 24;

struct systemExplorationState {
  std::string StateID;
  std::string StateHash;
  std::string URL;
  std::string Title;
  std::vector<std::string> VisibleControlLabels;
  std::string EvidenceRef;

  bool operator==(const systemExplorationState&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemExplorationState;
    return j::Fields(j::Field("state_id", &R::StateID), j::Field("state_hash", &R::StateHash),
                     j::Field("url", &R::URL), j::Field("title", &R::Title),
                     j::Field("visible_control_labels", &R::VisibleControlLabels, j::kOmitEmpty),
                     j::Field("evidence_ref", &R::EvidenceRef));
  }
};
BASE_JSON_RECORD_CODEC(systemExplorationState);

struct systemExplorationEdge {
  std::string FromStateID;
  std::string ToStateID;
  std::string Tool;
  std::string Selector;
  std::string EvidenceRef;

  bool operator==(const systemExplorationEdge&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemExplorationEdge;
    return j::Fields(j::Field("from_state_id", &R::FromStateID), j::Field("to_state_id", &R::ToStateID),
                     j::Field("tool", &R::Tool), j::Field("selector", &R::Selector, j::kOmitEmpty),
                     j::Field("evidence_ref", &R::EvidenceRef));
  }
};
BASE_JSON_RECORD_CODEC(systemExplorationEdge);

struct systemCapabilityCandidate {
  std::string CapabilityID;
  std::string Name;
  std::string Category;
  std::string Description;
  std::vector<std::string> EntryStateIDs;
  std::vector<std::string> TriggerSelectors;
  std::vector<std::string> BoundarySelectors;
  std::vector<std::string> RequiredParameters;
  std::string Risk;
  std::string Status;
  std::vector<std::string> EvidenceRefs;

  bool operator==(const systemCapabilityCandidate&) const = default;
  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemCapabilityCandidate;
    return j::Fields(j::Field("capability_id", &R::CapabilityID), j::Field("name", &R::Name),
                     j::Field("category", &R::Category), j::Field("description", &R::Description),
                     j::Field("entry_state_ids", &R::EntryStateIDs),
                     j::Field("trigger_selectors", &R::TriggerSelectors, j::kOmitEmpty),
                     j::Field("boundary_selectors", &R::BoundarySelectors, j::kOmitEmpty),
                     j::Field("required_parameters", &R::RequiredParameters, j::kOmitEmpty),
                     j::Field("risk", &R::Risk), j::Field("status", &R::Status),
                     j::Field("evidence_refs", &R::EvidenceRefs));
  }
};
BASE_JSON_RECORD_CODEC(systemCapabilityCandidate);

struct systemExplorationReport {
  std::string Schema;
  std::string Status;
  std::string CoverageStatus;
  std::string RecordingID;
  std::string TargetOrigin;
  std::string ExplorationScope;
  std::string SideEffectPolicy;
  std::vector<systemExplorationState> States;
  // Null when no action succeeded.
  std::vector<systemExplorationEdge> Edges;
  std::vector<systemCapabilityCandidate> CapabilityCandidates;
  std::vector<std::string> RemainingFrontier;
  int64_t ExecutedActionCount = 0;
  int64_t BlockedActionCount = 0;
  std::string ReasoningSessionID;
  std::string ReasoningTurnID;
  std::string ReasoningProviderID;
  std::string ReasoningProviderType;
  std::string CodexThreadID;
  std::string CodexTurnID;
  std::string Provider;
  std::string Model;
  std::map<std::string, int64_t> Usage;
  std::string EvidenceBundleRef;
  std::string EvidenceContentHash;
  std::string ReportRef;
  std::string ReportHash;

  static constexpr auto JsonFields() {
    namespace j = base::json;
    using R = systemExplorationReport;
    return j::Fields(
        j::Field("schema", &R::Schema), j::Field("status", &R::Status),
        j::Field("coverage_status", &R::CoverageStatus), j::Field("recording_id", &R::RecordingID),
        j::Field("target_origin", &R::TargetOrigin), j::Field("exploration_scope", &R::ExplorationScope),
        j::Field("side_effect_policy", &R::SideEffectPolicy), j::Field("states", &R::States),
        j::Field("edges", &R::Edges, j::kNullWhenEmpty),
        j::Field("capability_candidates", &R::CapabilityCandidates),
        j::Field("remaining_frontier", &R::RemainingFrontier),
        j::Field("executed_action_count", &R::ExecutedActionCount),
        j::Field("blocked_action_count", &R::BlockedActionCount),
        j::Field("reasoning_session_id", &R::ReasoningSessionID),
        j::Field("reasoning_turn_id", &R::ReasoningTurnID),
        j::Field("reasoning_provider_id", &R::ReasoningProviderID),
        j::Field("reasoning_provider_type", &R::ReasoningProviderType),
        j::Field("codex_thread_id", &R::CodexThreadID), j::Field("codex_turn_id", &R::CodexTurnID),
        j::Field("provider", &R::Provider), j::Field("model", &R::Model), j::Field("usage", &R::Usage),
        j::Field("evidence_bundle_ref", &R::EvidenceBundleRef),
        j::Field("evidence_content_hash", &R::EvidenceContentHash),
        j::Field("report_ref", &R::ReportRef, j::kOmitEmpty),
        j::Field("report_hash", &R::ReportHash, j::kOmitEmpty));
  }
};
BASE_JSON_RECORD_CODEC(systemExplorationReport);

// The set of trimmed, non-empty selectors of every element of an observation tool
// result's page observation.
std::set<std::string> observationSelectors(const base::json::Value& tool_result);
// Labels of the interactive elements of a page observation, at most kMaxStateLabels.
std::vector<std::string> observationLabels(const base::json::Value& observation);
// The receipt's "receipt_ref" of an observation tool result; empty when there is none.
std::string observationReceiptRef(const base::json::Value& tool_result);
// The URL without fragment and user information; empty when it does not parse.
std::string minimizedURL(std::string_view url);
// list followed by values, each trimmed, without blanks and without repeats.
std::vector<std::string> appendUnique(const std::vector<std::string>& list,
                                      const std::vector<std::string>& values);

// One exploration's graph; no lock: its run (or live session) serialises the calls.
class explorationAccumulator {
 public:
  // The id of the state the observation shows, added when new.
  std::string addObservation(const base::json::Value& tool_result);
  void addEdge(const std::string& from, const std::string& to, const base::json::Value& action_result,
               const systemExplorationAction& action);
  void mergeDiscoveries(const std::string& state_id, const std::string& evidence_ref,
                        const std::vector<systemCapabilityDiscovery>& discoveries);
  // The last `limit` states seen (all of them for limit <= 0).
  std::vector<base::json::Object> stateSummaries(int limit) const;
  // The `limit` greatest candidate ids in ascending order, each with its status.
  std::vector<base::json::Object> candidateSummaries(int limit) const;
  systemExplorationReport report(const std::string& recording_id, const std::string& last_turn_id,
                                 const std::map<std::string, int64_t>& usage, const std::string& content_hash,
                                 const systemExplorationRequest& request,
                                 const ExplorationReasoningSessionInfo& info,
                                 std::string_view ending_reason) const;

  // A stored report's states (ids not yet present), edges, candidates and frontier.
  void restore(const systemExplorationReport& report);
  const std::vector<std::string>& stateOrder() const { return stateOrder_; }
  const std::vector<systemExplorationEdge>& edges() const { return edges_; }
  const std::map<std::string, systemCapabilityCandidate>& candidates() const { return candidates_; }

  void setFrontier(std::vector<std::string> frontier) { frontier_ = std::move(frontier); }
  const std::vector<std::string>& frontier() const { return frontier_; }
  void addBlocked() { ++blocked_; }
  int64_t blocked() const { return blocked_; }
  std::size_t stateCount() const { return stateOrder_.size(); }
  std::size_t edgeCount() const { return edges_.size(); }
  std::size_t candidateCount() const { return candidates_.size(); }
  const systemExplorationState* state(const std::string& id) const;
  const systemCapabilityCandidate* candidate(const std::string& id) const;

 private:
  std::map<std::string, systemExplorationState> states_;
  std::vector<std::string> stateOrder_;
  std::vector<systemExplorationEdge> edges_;
  std::map<std::string, systemCapabilityCandidate> candidates_;
  std::vector<std::string> frontier_;
  int64_t blocked_ = 0;
};

}  // namespace apps::marrowfin::domain::software_robot_authoring
