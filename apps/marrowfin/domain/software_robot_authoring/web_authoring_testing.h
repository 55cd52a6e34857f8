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

// The exploration source of a stored report.
struct StoredReport {
  // The three values travel together into a request's exploration_source. All are empty when
  // storing failed.
  std::string RecordingID, ReportRef, ReportHash;
};

// Stores a stopped exploration recording of `origin` with a report holding the
// capability "order.lookup" (and its selectors, which authoring must never pass on).
inline StoredReport StoreReport(softwarerobotrecording::Store& store, const std::string& enterprise,
                                const std::string& user, const std::string& origin,
                                const std::string& recording_id = "software-robot-system-seed") {
  // The same scope is given to Start and to AppendWebReceipt, so the receipt belongs to the target
  // the recording was opened for.
  const softwarerobotrecording::TargetScope scope{.native_window = 0,
                                                  .process_id = 0,
                                                  .authorization_receipt = "interaction-0",
                                                  .kind = "web",
                                                  .origin = origin,
                                                  .target_grant_id = "grant-0"};
  const auto now = base::Timestamp::Now(base::RealClock());
  // This and the later steps return an empty StoredReport on failure; callers test ReportRef
  // instead of getting an error.
  if (!store.Start(recording_id, enterprise, user, "task-0", "web://" + origin, scope, now)) return {};
  // A single successful observation, so that the recording holds evidence before it is stopped.
  software_robot::ExecutedToolReceipt observed{
      .receipt_ref = "local://software-robot-recordings/" + recording_id + "/receipt-1",
      .sequence = 1,
      .tool = "web_observe",
      .status = "succeeded"};
  if (!store.AppendWebReceipt(recording_id, enterprise, user, scope, observed, "png")) return {};
  // The recording is stopped before the report is added, because an exploration source has to
  // point to a stopped recording.
  if (!store.Stop(recording_id, enterprise, user, now)) return {};
  systemExplorationReport report;
  report.Schema = std::string(kSystemExplorationReportSchema);
  report.Status = "mapped";
  report.CoverageStatus = "agent_declared_complete";
  report.RecordingID = recording_id;
  // Must be the origin of the later request; RequestChecks stores a report with another origin to
  // provoke the mismatch error.
  report.TargetOrigin = origin;
  report.ExplorationScope = "orders";
  report.SideEffectPolicy = "stop_before_commit";
  // The description is text the tests look for in the model's input, while the two "#secret"
  // selectors are marks that must not turn up there. Changing either here means changing those
  // checks too.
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
  auto value = base::json::ToValue(report);
  if (!value) return {};
  auto persisted =
      store.PersistDerivedArtifact(recording_id, enterprise, user, kSystemExplorationReportArtifact, *value);
  if (!persisted) return {};
  // Reference and hash are those the store gave out when it persisted the report, so a request
  // built from them matches what is stored.
  return {recording_id, persisted->artifact_ref, persisted->content_hash};
}

// A decision of the model, as JSON text.
struct WebDecision {
  // The default suits decisions that name a tool. Completed and blocked decisions set the status
  // and leave the tool empty.
  std::string status = "action";
  std::string tool;
  std::string selector;
  std::string parameter;
  int64_t timeout_seconds = 0;
  std::string expected_text;
  std::string reason;
};

// Whether there is an action depends on the tool alone, not on the status. With an empty tool the
// action keeps its default value, as a completed or blocked decision carries none.
inline std::string WebDecisionJSON(const WebDecision& d) {
  base::json::Value action;
  if (!d.tool.empty()) {
    // All five members are written even when blank. A web_fill on "#customer" thus still carries
    // timeout_seconds 0 and an empty expected_text.
    action = base::json::Value(base::json::Object{{"tool", d.tool},
                                                  {"selector", d.selector},
                                                  {"parameter_name", d.parameter},
                                                  {"timeout_seconds", d.timeout_seconds},
                                                  {"expected_text", d.expected_text}});
  }
  // If writing fails the text is an empty object: still JSON, but without the schema and status of
  // a decision.
  return base::json::Write(
             base::json::Value(base::json::Object{{"schema", std::string(kWebAuthoringDecisionSchema)},
                                                  {"status", d.status},
                                                  {"reason", d.reason},
                                                  {"action", std::move(action)}}))
      .value_or("{}");
}

// One turn/start rule whose final agent message is `text`; usage 10 input (4 cached),
// 2 output.
inline base::json::Value MessageTurn(const std::string& text) {
  // The order matters: the turn is accepted first, then usage and message arrive, and
  // turn/completed comes last because it ends the turn. The "${turnId}" marks stand for the id of
  // the running turn, which ties each notification to it. The total of 12 is 10 input plus 2
  // output; the 4 cached tokens are part of the 10.
  base::json::Array steps{
      base::json::Value(base::json::Object{{"respond", base::json::Object{}}}),
      base::json::Value(base::json::Object{
          {"notify", "thread/tokenUsage/updated"},
          {"params",
           base::json::Object{
               {"turnId", "${turnId}"},
               {"tokenUsage", base::json::Object{{"last", base::json::Object{{"inputTokens", 10},
                                                                             {"cachedInputTokens", 4},
                                                                             {"outputTokens", 2},
                                                                             {"totalTokens", 12}}}}}}}}),
      base::json::Value(base::json::Object{
          {"notify", "item/completed"},
          {"params",
           base::json::Object{{"turnId", "${turnId}"},
                              {"item", base::json::Object{{"type", "agentMessage"}, {"text", text}}}}}}),
      base::json::Value(base::json::Object{
          {"notify", "turn/completed"},
          {"params",
           base::json::Object{{"turn", base::json::Object{{"id", "${turnId}"}, {"status", "completed"}}}}}})};
  return base::json::Value(base::json::Object{{"steps", base::json::Value(std::move(steps))}});
}

// The decision travels as the text of an ordinary agent message, so the run has to parse it just
// as it would a real answer.
inline base::json::Value DecisionTurn(const WebDecision& d) { return MessageTurn(WebDecisionJSON(d)); }

// A turn/start the app-server refuses with this message.
inline base::json::Value RefusedTurn(const std::string& message) {
  // The rule has an error in place of steps, so no turn begins. Code and message both reappear in
  // the run's failure text, as in "codex_app_server_rpc_error:-32000:invalid request", and the
  // message also decides whether the turn is tried again.
  return base::json::Value(
      base::json::Object{{"error", base::json::Object{{"code", -32000}, {"message", message}}}});
}

// A turn/start that is accepted and then never finishes.
inline base::json::Value StalledTurn() {
  // Only the acceptance is sent, with no message and no turn/completed, so the caller's own time
  // limit has to end the wait.
  return base::json::Value(base::json::Object{
      {"steps", base::json::Array{base::json::Value(base::json::Object{{"respond", base::json::Object{}}}),
                                  base::json::Value(base::json::Object{{"stall", base::json::Object{}}})}}});
}

// Arguments of a well-formed, authorised web authoring request for the fixture pages.
inline base::json::Object AuthorArguments(const std::string& origin, const StoredReport& report,
                                          const std::string& grant = "grant-1") {
  // The parts have to agree with each other and with StoreReport: the origin is the report's,
  // "order.lookup" is its capability, and "customer" is at once the demonstration value, the
  // defined parameter and the capability's required one. Approved is a real boolean, since the
  // text "true" is refused. The spaces around the model name are there to be trimmed.
  return base::json::Object{
      {"schema", "tessiva.software_robot_authoring_request.v1"},
      {"application_id", "lunari_software_robot"},
      {"robot_name", "Order lookup"},
      {"business_goal", "Find the orders of a customer"},
      {"target_kind", "web"},
      {"target_origin", origin},
      {"target_grant_id", grant},
      {"demonstration_parameters",
       base::json::Object{{"customer", "Acme"}, {"start_url", origin + "/index.html"}}},
      {"side_effect_policy", "stop_before_commit"},
      {"maximum_repair_attempts", 1},
      {"exploration_source", base::json::Object{{"recording_id", report.RecordingID},
                                                {"report_ref", report.ReportRef},
                                                {"report_hash", report.ReportHash},
                                                {"capability_id", "order.lookup"}}},
      {"parameter_definitions", base::json::Array{base::json::Value(base::json::Object{
                                    {"name", "customer"}, {"description", "Customer name"}})}},
      {"authorization_interaction_id", "interaction-1"},
      {"approved", true},
      {"authorization_verified", true},
      {"model", " gpt-test "}};
}

// fill the customer, assert the page's result text, complete.
inline std::vector<base::json::Value> SuccessfulTurns() {
  // Completion comes directly after the assertion, as any action between them would leave it
  // unverified. The fill is needed too, because a proposal requires at least one succeeded action.
  return {DecisionTurn({.tool = "web_fill", .selector = "#customer", .parameter = "customer"}),
          DecisionTurn({.tool = "web_assert", .selector = "#result", .expected_text = "nothing yet"}),
          DecisionTurn({.status = "completed", .reason = "result visible"})};
}

}  // namespace apps::marrowfin::domain::software_robot_authoring::authoringtest
