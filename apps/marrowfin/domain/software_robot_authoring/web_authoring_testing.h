// Test helpers of the web authoring and repair tests, also for the application that
// hosts them: a stored exploration report to author from, the model's scripted
// answers for the fake app-server and the arguments of a well-formed request.
#pragma once

#include <string>
#include <vector>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_graph.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_decision.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/timestamp.h"

namespace apps::marrowfin::domain::software_robot_authoring::authoringtest {

namespace j = base::json;

// The exploration source of a stored report.
struct StoredReport {
  std::string RecordingID, ReportRef, ReportHash;
};

// Stores a stopped exploration recording of `origin` with a report holding the
// capability "order.lookup" (and its selectors, which authoring must never pass on).
inline StoredReport StoreReport(softwarerobotrecording::Store& store, const std::string& enterprise,
                                const std::string& user, const std::string& origin,
                                const std::string& recording_id = "software-robot-system-seed") {
  const softwarerobotrecording::TargetScope scope{.native_window = 0,
                                                  .process_id = 0,
                                                  .authorization_receipt = "interaction-0",
                                                  .kind = "web",
                                                  .origin = origin,
                                                  .target_grant_id = "grant-0"};
  const auto now = base::Timestamp::Now(base::RealClock());
  if (!store.Start(recording_id, enterprise, user, "task-0", "web://" + origin, scope, now)) return {};
  software_robot::ExecutedToolReceipt observed{
      .receipt_ref = "local://software-robot-recordings/" + recording_id + "/receipt-1",
      .sequence = 1,
      .tool = "web_observe",
      .status = "succeeded"};
  if (!store.AppendWebReceipt(recording_id, enterprise, user, scope, observed, "png")) return {};
  if (!store.Stop(recording_id, enterprise, user, now)) return {};
  systemExplorationReport report;
  report.Schema = std::string(kSystemExplorationReportSchema);
  report.Status = "mapped";
  report.CoverageStatus = "agent_declared_complete";
  report.RecordingID = recording_id;
  report.TargetOrigin = origin;
  report.ExplorationScope = "orders";
  report.SideEffectPolicy = "stop_before_commit";
  report.CapabilityCandidates = {{.CapabilityID = "order.lookup",
                                  .Name = "Order lookup",
                                  .Category = "query",
                                  .Description = "Find a customer's orders",
                                  .EntryStateIDs = {"state-1"},
                                  .TriggerSelectors = {"#secret-trigger"},
                                  .BoundarySelectors = {"#secret-boundary"},
                                  .RequiredParameters = {"customer"},
                                  .Risk = "low",
                                  .Status = "entry_observed",
                                  .EvidenceRefs = {"local://e1", "local://e2"}}};
  report.RemainingFrontier = {"order detail"};
  auto value = j::ToValue(report);
  if (!value) return {};
  auto persisted =
      store.PersistDerivedArtifact(recording_id, enterprise, user, kSystemExplorationReportArtifact, *value);
  if (!persisted) return {};
  return {recording_id, persisted->artifact_ref, persisted->content_hash};
}

// A decision of the model, as JSON text.
struct WebDecision {
  std::string status = "action";
  std::string tool;
  std::string selector;
  std::string parameter;
  int64_t timeout_seconds = 0;
  std::string expected_text;
  std::string reason;
};

inline std::string WebDecisionJSON(const WebDecision& d) {
  j::Value action;
  if (!d.tool.empty()) {
    action = j::Value(j::Object{{"tool", d.tool},
                                {"selector", d.selector},
                                {"parameter_name", d.parameter},
                                {"timeout_seconds", d.timeout_seconds},
                                {"expected_text", d.expected_text}});
  }
  return j::Write(j::Value(j::Object{{"schema", std::string(kWebAuthoringDecisionSchema)},
                                     {"status", d.status},
                                     {"reason", d.reason},
                                     {"action", std::move(action)}}))
      .value_or("{}");
}

// One turn/start rule whose final agent message is `text`; usage 10 input (4 cached),
// 2 output.
inline j::Value MessageTurn(const std::string& text) {
  j::Array steps{
      j::Value(j::Object{{"respond", j::Object{}}}),
      j::Value(j::Object{
          {"notify", "thread/tokenUsage/updated"},
          {"params", j::Object{{"turnId", "${turnId}"},
                               {"tokenUsage", j::Object{{"last", j::Object{{"inputTokens", 10},
                                                                           {"cachedInputTokens", 4},
                                                                           {"outputTokens", 2},
                                                                           {"totalTokens", 12}}}}}}}}),
      j::Value(
          j::Object{{"notify", "item/completed"},
                    {"params", j::Object{{"turnId", "${turnId}"},
                                         {"item", j::Object{{"type", "agentMessage"}, {"text", text}}}}}}),
      j::Value(j::Object{
          {"notify", "turn/completed"},
          {"params", j::Object{{"turn", j::Object{{"id", "${turnId}"}, {"status", "completed"}}}}}})};
  return j::Value(j::Object{{"steps", j::Value(std::move(steps))}});
}

inline j::Value DecisionTurn(const WebDecision& d) { return MessageTurn(WebDecisionJSON(d)); }

// A turn/start the app-server refuses with this message.
inline j::Value RefusedTurn(const std::string& message) {
  return j::Value(j::Object{{"error", j::Object{{"code", -32000}, {"message", message}}}});
}

// A turn/start that is accepted and then never finishes.
inline j::Value StalledTurn() {
  return j::Value(j::Object{{"steps", j::Array{j::Value(j::Object{{"respond", j::Object{}}}),
                                               j::Value(j::Object{{"stall", j::Object{}}})}}});
}

// Arguments of a well-formed, authorised web authoring request for the fixture pages.
inline j::Object AuthorArguments(const std::string& origin, const StoredReport& report,
                                 const std::string& grant = "grant-1") {
  return j::Object{
      {"schema", "tessiva.software_robot_authoring_request.v1"},
      {"application_id", "lunari_software_robot"},
      {"robot_name", "Order lookup"},
      {"business_goal", "Find the orders of a customer"},
      {"target_kind", "web"},
      {"target_origin", origin},
      {"target_grant_id", grant},
      {"demonstration_parameters", j::Object{{"customer", "Acme"}, {"start_url", origin + "/index.html"}}},
      {"side_effect_policy", "stop_before_commit"},
      {"maximum_repair_attempts", 1},
      {"exploration_source", j::Object{{"recording_id", report.RecordingID},
                                       {"report_ref", report.ReportRef},
                                       {"report_hash", report.ReportHash},
                                       {"capability_id", "order.lookup"}}},
      {"parameter_definitions",
       j::Array{j::Value(j::Object{{"name", "customer"}, {"description", "Customer name"}})}},
      {"authorization_interaction_id", "interaction-1"},
      {"approved", true},
      {"authorization_verified", true},
      {"model", " gpt-test "}};
}

// fill the customer, assert the page's result text, complete.
inline std::vector<j::Value> SuccessfulTurns() {
  return {DecisionTurn({.tool = "web_fill", .selector = "#customer", .parameter = "customer"}),
          DecisionTurn({.tool = "web_assert", .selector = "#result", .expected_text = "nothing yet"}),
          DecisionTurn({.status = "completed", .reason = "result visible"})};
}

}  // namespace apps::marrowfin::domain::software_robot_authoring::authoringtest
