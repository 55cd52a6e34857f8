/*
 * These tests drive Service::Author from dispatch to result against a recording store, a browser
 * on local fixture pages and a scripted model. Fresh builds the store, report and log of one case,
 * Model then builds a service over that store with the case's turns, and Run dispatches the
 * request. Model has to follow Fresh, since Fresh drops the service and replaces the store it
 * points to. Outcomes are read from three places: the returned result, the recording's status in
 * the store, and the requests the fake app-server logged.
 */
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_run.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_testing.h"
#include "apps/marrowfin/domain/software_robot_authoring/web_authoring_texts.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/json/text_form.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"
#include "software_robot/model.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace et = exploretest;
namespace at = authoringtest;
using at::WebDecision;

// Declared ahead because the fixture's RunLoopCases takes a vector of it by reference, while the
// struct itself is defined after the first test.
struct LoopCase;

// Author over a real recording store holding an exploration report, real chromium on
// the fixture pages and the fake app-server over a WebSocket or the cloud route.
class WebAuthoring : public ::testing::Test {
 protected:
  // Decides how Model connects the service: kWebSocket gives the config an endpoint URL, kCloud
  // leaves the endpoint unset and supplies a CloudPost resource instead.
  enum class Transport { kWebSocket, kCloud };

  void SetUp() override {
    // Stops here when the browser is absent, so the test ends with this message and not with a
    // later browser start error.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "headless chromium is needed";
    Fresh();
  }

  // A new store holding the report, a new log and no model: one case of a table.
  void Fresh() {
    // The service was built with a raw pointer to store_, so it goes before the store is replaced
    // below.
    service_.reset();
    ws_.reset();
    // The counter gives each round its own store directory, log and run directory. SetUp takes
    // round 1, so the first case of a table that calls Fresh again runs in round 2.
    const std::string n = std::to_string(++round_);
    auto store = softwarerobotrecording::Store::New(dir_.path() / ("recordings-" + n));
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
    // The enterprise and user must be the ones Run dispatches with, because the report is looked
    // up for that pair. The origin must be the one Arguments asks for.
    report_ = at::StoreReport(*store_, "ent", "user", pages_.origin());
    // StoreReport returns an empty report on any failed step, so an empty reference means the
    // seeding failed.
    ASSERT_FALSE(report_.ReportRef.empty());
    // A log per round keeps the turn counts of one case from including the requests of the case
    // before it.
    log_ = dir_.File("fake-log-" + n + ".jsonl");
    cfg_dir_ = "run-" + n;
  }

  // Takes the place of the language model: the n-th turn/start is answered by the n-th scripted
  // turn. It uses store_, log_ and cfg_dir_ of the current round.
  void Model(Transport transport, std::vector<j::Value> turns) {
    auto server = base::testkit::FakeAppServer::FromScript(et::turnScript(std::move(turns)));
    ASSERT_TRUE(server) << server.error().text();
    (*server)->SetLog(log_);
    // Shared ownership, as the WebSocket front or the cloud route takes its own reference and
    // outlives this method.
    std::shared_ptr<base::testkit::FakeAppServer> shared(std::move(*server));
    Config cfg{.BrowserExecutable = std::string(TESSIVA_TESTDATA_DIR) + "/chromium-window.sh",
               .RuntimeDirectory = dir_.File(cfg_dir_ + "/runtime"),
               .WorkspaceDirectory = dir_.File(cfg_dir_ + "/workspaces"),
               .DecisionTimeout = std::chrono::seconds(60)};
    // Stays null over the WebSocket, where the endpoint in the config is enough.
    std::shared_ptr<CodexResources> resources;
    if (transport == Transport::kWebSocket) {
      ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(shared);
      cfg.AppServerEndpoint = ws_->url();
    } else {
      base::testkit::ServeCloudCodexRpc(cloud_, shared);
      resources = std::make_shared<CodexResources>();
      resources->CloudPost = et::LoopbackCloudPost(cloud_.url());
    }
    // The service borrows the store; the fixture keeps owning it.
    service_ = std::make_unique<Service>(cfg, store_.get(), nullptr, resources);
  }

  // The dispatch id is the same for each run, so each run of a test aims at the same recording id.
  // Two runs that both record therefore need a Fresh between them. An empty task id is passed on
  // purpose by RequestChecks.
  veskcore::skill::Result Run(j::Object args, std::string task_id = "task-1") {
    veskcore::skill::Dispatch d{.user_id = "user",
                                .enterprise_code = "ent",
                                .task_id = std::move(task_id),
                                .tool_name = "software_robot_codex_author",
                                .arguments = std::move(args),
                                .dispatch_id = "d-1"};
    return service_->Author(ctx_, d);
  }
  j::Object Arguments() { return at::AuthorArguments(pages_.origin(), report_); }
  void RunLoopCases(const std::vector<LoopCase>& cases);

  // Repeats the id derivation expected of the service, from enterprise, user and dispatch id. If
  // that derivation changes, the status checks here look up a recording that does not exist.
  std::string RecordingID() const { return "software-robot-ai-" + shortID("ent:user:d-1"); }
  std::string RecordingStatus() {
    auto s = store_->Read(RecordingID(), "ent", "user");
    // A failed read comes back as its error text in angle brackets, so it cannot equal a real
    // status and shows up in the failed comparison.
    return s ? s->status : "<" + s.error().text() + ">";
  }
  std::vector<j::Object> Requests(const std::string& method) const {
    return base::testkit::FakeAppServerLog::Read(log_).Requests(method);
  }

  // One deadline of 240 seconds, set when the fixture is built. All the cases of a table share it,
  // so a long table has to fit within it.
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(240));
  base::testkit::TempDir dir_{"author"};
  et::FixturePages pages_;
  base::testkit::FakeCloud cloud_;
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
  // Declared before service_, so that on destruction the service goes first and never holds a
  // pointer to a dead store.
  std::unique_ptr<softwarerobotrecording::Store> store_;
  std::unique_ptr<Service> service_;
  at::StoredReport report_;
  std::string log_, cfg_dir_;
  int round_ = 0;
};

// Fill, assert, completed: a sealed recording, the receipts in order, usage over the
// turns and a proposal without a content hash, over both transports.
TEST_F(WebAuthoring, FillAssertCompleteRecordsACandidate) {
  for (Transport transport : {Transport::kWebSocket, Transport::kCloud}) {
    SCOPED_TRACE(transport == Transport::kWebSocket ? "websocket" : "cloud");
    // Both passes use the same recording id, so the second needs a store without the first pass's
    // recording.
    Fresh();
    Model(transport, at::SuccessfulTurns());
    j::Object args = Arguments();
    // Over the cloud the start URL is blank: the browser starts at the target origin.
    if (transport == Transport::kCloud)
      args.Set("demonstration_parameters", j::Object{{"customer", "Acme"}, {"start_url", "  "}});
    const auto r = Run(args);
    ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
    software_robot::AuthoringResult result;
    ASSERT_TRUE(transcode(*r.result, result));
    EXPECT_EQ(result.status, "recorded");
    EXPECT_EQ(result.recording_id, RecordingID());
    EXPECT_EQ(result.evidence_bundle_ref,
              "local://software-robot-recordings/" + RecordingID() + "/session.json");
    EXPECT_EQ(RecordingStatus(), "stopped");
    auto sealed = store_->Read(RecordingID(), "ent", "user");
    ASSERT_TRUE(sealed);
    // The hash in the result has to be the one the store holds after sealing, not one taken while
    // receipts were still being added.
    EXPECT_EQ(result.evidence_content_hash, sealed->content_hash);
    EXPECT_FALSE(result.codex_thread_id.empty());
    EXPECT_FALSE(result.codex_turn_id.empty());
    // Observe, fill, observe, assert, observe.
    ASSERT_TRUE(result.tool_receipts);
    std::vector<std::string> tools;
    for (const auto& rc : *result.tool_receipts) tools.push_back(rc.tool);
    // The script names only web_fill and web_assert, so the three observations come from the run
    // itself: one at the start and one after each action.
    EXPECT_EQ(tools, (std::vector<std::string>{"web_observe", "web_fill", "web_observe", "web_assert",
                                               "web_observe"}));
    EXPECT_TRUE(result.proposal.definition.content_hash.empty());
    ASSERT_TRUE(result.proposal.definition.transitions);
    // The fill is the only action. An assertion makes no transition in compileWebProposal; it
    // supplies the element that marks the done state.
    EXPECT_EQ(result.proposal.definition.transitions->size(), 1u);
    ASSERT_TRUE(result.usage);
    // Three turns of 10 input tokens, 4 cached, one request each.
    EXPECT_EQ(j::DefaultText(result.usage->Find("input_tokens")), "30");
    // Cached tokens are taken off per turn: (10 - 4) * 3 = 18.
    EXPECT_EQ(j::DefaultText(result.usage->Find("non_cached_input_tokens")), "18");
    EXPECT_EQ(j::DefaultText(result.usage->Find("request_count")), "3");
    EXPECT_EQ(result.usage->size(), 7u);
    // The model saw the scope and the parameter's name and meaning, never the report's
    // selectors.
    const auto turns = Requests("turn/start");
    // One request each for the fill, the assertion and the completion.
    ASSERT_EQ(turns.size(), 3u);
    const std::string first = j::Write(j::Value(turns[0])).value_or("");
    EXPECT_NE(first.find("Find a customer's orders"), std::string::npos);
    EXPECT_NE(first.find("Customer name"), std::string::npos);
    // StoreReport puts this selector into the stored capability, so its absence shows that the
    // report's selectors were left out of the prompt.
    EXPECT_EQ(first.find("#secret-trigger"), std::string::npos);
    // With the blank start URL the page is the bare origin; otherwise it is the index page that
    // AuthorArguments names.
    const std::string start = transport == Transport::kCloud ? "/" : "/index.html";
    const j::Object* params0 = turns[0].FindObject("params");
    const j::Array* input = params0 ? params0->FindArray("input") : nullptr;
    ASSERT_TRUE(input && !input->empty() && (*input)[0].IsObject());
    const std::string text = j::DefaultText((*input)[0].AsObject().Find("text"));
    // The closing brace in the expected prefix pins that the JSON input follows the instructions
    // and the heading with nothing in between.
    EXPECT_TRUE(text.starts_with(std::string(kWebAuthoringInstructions) + "\n\nCURRENT INPUT JSON:\n{"));
    EXPECT_NE(text.find("\"url\":\"" + pages_.origin() + start + "\""), std::string::npos);
    if (transport == Transport::kWebSocket) {
      const auto threads = Requests("thread/start");
      ASSERT_EQ(threads.size(), 1u);
      const j::Object* params = threads[0].FindObject("params");
      ASSERT_TRUE(params);
      EXPECT_EQ(j::DefaultText(params->Find("serviceName")), kWebAuthoringServiceName);
      EXPECT_EQ(j::DefaultText(params->Find("baseInstructions")), kWebAuthoringInstructions);
      // AuthorArguments pads the model name with spaces, so this also checks that it is trimmed.
      EXPECT_EQ(j::DefaultText(params->Find("model")), "gpt-test");
    }
  }
}

// One run per case of a table: the model answers the case's turns.
struct LoopCase {
  std::string name;
  std::vector<j::Value> turns;
  // The exact error message expected. The error code is the same for each failing case, so only
  // the message tells the endings apart.
  std::string message;  // empty: success
  // Counts turn/start requests, refused ones included. It can be lower than the number of scripted
  // turns when the run ends early.
  std::size_t turn_starts;
};

const WebDecision kFill{.tool = "web_fill", .selector = "#customer", .parameter = "customer"};
// The expected text is what the fixture page already shows, so this assertion succeeds without any
// order being looked up.
const WebDecision kAssertResult{.tool = "web_assert", .selector = "#result", .expected_text = "nothing yet"};
// Names a selector the fixture page does not have, so the action fails while the decision itself
// is well formed.
const WebDecision kMissing{.tool = "web_click", .selector = "#missing"};
const WebDecision kCompleted{.status = "completed", .reason = "done"};

// A failed ending aborts the recording; success stops (seals) it.
void WebAuthoring::RunLoopCases(const std::vector<LoopCase>& cases) {
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    Model(Transport::kWebSocket, c.turns);
    const auto r = Run(Arguments());
    // Checked before the outcome, so a case that asks the model too often or too seldom is
    // reported even when its ending is right.
    EXPECT_EQ(Requests("turn/start").size(), c.turn_starts);
    if (c.message.empty()) {
      EXPECT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
      EXPECT_EQ(RecordingStatus(), "stopped");
    } else {
      EXPECT_EQ(r.status, "failed");
      EXPECT_EQ(r.error_code, kAuthoringDecisionFailed);
      EXPECT_EQ(r.error_message, c.message);
      EXPECT_EQ(RecordingStatus(), "aborted");
    }
  }
}

// Every ending of the loop but a verified completion fails the run.
TEST_F(WebAuthoring, DecisionLoopEndings) {
  // The wait case shows that completion must directly follow a successful assertion: fill, assert,
  // wait, completed takes four turns and still fails. In the recovery case the third failure in a
  // row ends the run, so no fourth turn is asked for.
  RunLoopCases({
      {"completed on the first turn",
       {at::DecisionTurn(kCompleted)},
       "software_robot_authoring_completion_not_verified",
       1},
      {"a wait clears the assertion mark",
       {at::DecisionTurn(kFill), at::DecisionTurn(kAssertResult),
        at::DecisionTurn({.tool = "web_wait", .selector = "#result", .timeout_seconds = 1}),
        at::DecisionTurn(kCompleted)},
       "software_robot_authoring_completion_not_verified",
       4},
      {"three failed actions in a row",
       {at::DecisionTurn(kMissing), at::DecisionTurn(kMissing), at::DecisionTurn(kMissing)},
       "software_robot_authoring_action_recovery_exhausted",
       3},
      {"a commit refused under stop_before_commit",
       {at::DecisionTurn({.tool = "web_commit", .selector = "#orders"})},
       "software_robot_authoring_commit_not_authorized",
       1},
      {"blocked without a reason",
       {at::DecisionTurn({.status = "blocked"})},
       "software_robot_authoring_agent_blocked:reason_not_supplied",
       1},
      {"prose is no decision",
       {at::MessageTurn("I would rather not.")},
       "software_robot_authoring_decision_json_invalid",
       1},
  });
}

// Failed actions and retryable turns that the run recovers from, and those it does not.
TEST_F(WebAuthoring, RecoveryAndRetries) {
  // The first case has four failures in all but never three in a row: the count goes 1, 2, back to
  // 0 on the fill, then 1, 2 and back to 0 on the assertion. In the third case the scripted
  // completion is never reached, because two refusals use up both tries. A retry counts as a turn
  // start, so one time-out before three decisions makes four.
  RunLoopCases({
      {"two failures then a success reset the count",
       {at::DecisionTurn(kMissing), at::DecisionTurn(kMissing), at::DecisionTurn(kFill),
        at::DecisionTurn(kMissing), at::DecisionTurn(kMissing), at::DecisionTurn(kAssertResult),
        at::DecisionTurn(kCompleted)},
       "",
       7},
      {"a time-out is tried again",
       {at::RefusedTurn("Timeout waiting for the model"), at::DecisionTurn(kFill),
        at::DecisionTurn(kAssertResult), at::DecisionTurn(kCompleted)},
       "",
       4},
      {"a decision is tried at most twice",
       {at::RefusedTurn("Timeout waiting for the model"), at::RefusedTurn("Timeout waiting for the model"),
        at::DecisionTurn(kCompleted)},
       "software_robot_authoring_decision_turn_failed:codex_app_server_rpc_error:-32000:Timeout waiting for "
       "the model",
       2},
      {"an invalid request is not",
       {at::RefusedTurn("invalid request"), at::DecisionTurn(kCompleted)},
       "software_robot_authoring_decision_turn_failed:codex_app_server_rpc_error:-32000:invalid request",
       1},
  });
}

// Request checks in their order, each before any recording, browser or model starts
// (but the recording start itself).
TEST_F(WebAuthoring, RequestChecks) {
  // Scripted only so that a service exists; the last check of the test confirms that no thread was
  // ever started.
  Model(Transport::kWebSocket, {at::DecisionTurn({.status = "completed"})});
  // Returns a changed copy of the well-formed arguments, so each case differs from a valid request
  // only in what its change touches.
  auto with = [&](auto change) {
    j::Object a = Arguments();
    change(a);
    return a;
  };
  // A second, complete report for the same enterprise and user. It needs its own recording id, as
  // the default one is taken by report_ in this store.
  auto other_origin =
      at::StoreReport(*store_, "ent", "user", "http://127.0.0.1:1", "software-robot-system-other");
  struct Case {
    std::string name;
    j::Object args;
    std::string code, message;
    std::string task_id = "task-1";
  };
  const std::vector<Case> cases = {
      {"windows without a source", with([](j::Object& a) {
         // The request has two peculiarities, a Windows target and no source; the expected error
         // shows that the missing source is the one reported.
         a.Set("target_kind", "windows");
         a.Erase("exploration_source");
       }),
       std::string(kAuthoringExplorationSourceInvalid),
       "software_robot_authoring_exploration_source_required"},
      {"missing parameter definitions", with([](j::Object& a) { a.Erase("parameter_definitions"); }),
       std::string(kAuthoringParameterDefinitionsInvalid),
       std::string(kAuthoringParameterDefinitionsInvalid)},
      {"a report of another origin", with([&](j::Object& a) {
         // Reference, hash and capability all belong to a real stored report, which leaves the
         // origin as the only mismatch.
         a.Set("exploration_source", j::Object{{"recording_id", other_origin.RecordingID},
                                               {"report_ref", other_origin.ReportRef},
                                               {"report_hash", other_origin.ReportHash},
                                               {"capability_id", "order.lookup"}});
       }),
       std::string(kAuthoringExplorationSourceInvalid), std::string(kAuthoringExplorationReportMismatch)},
      {"a capability the report lacks", with([&](j::Object& a) {
         // The reference is valid, but StoreReport stores only "order.lookup".
         a.Set("exploration_source", j::Object{{"recording_id", report_.RecordingID},
                                               {"report_ref", report_.ReportRef},
                                               {"report_hash", report_.ReportHash},
                                               {"capability_id", "order.delete"}});
       }),
       std::string(kAuthoringExplorationSourceInvalid), std::string(kAuthoringExplorationCapabilityMissing)},
      {"approved as text", with([](j::Object& a) { a.Set("approved", "true"); }),
       std::string(kAuthoringNotAuthorized), std::string(kAuthoringNotAuthorized)},
      {"not verified", with([](j::Object& a) { a.Erase("authorization_verified"); }),
       std::string(kAuthoringNotAuthorized), std::string(kAuthoringNotAuthorized)},
      {"blank interaction", with([](j::Object& a) { a.Set("authorization_interaction_id", "  "); }),
       std::string(kAuthoringNotAuthorized), std::string(kAuthoringNotAuthorized)},
      {"another schema", with([](j::Object& a) { a.Set("schema", "v0"); }),
       "software_robot_authoring_request_invalid", "software_robot_authoring_request_invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = Run(c.args, c.task_id);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_EQ(r.error_message, c.message);
    // The cases share one store and one recording id, so this also shows that no earlier case left
    // a recording behind.
    EXPECT_FALSE(store_->Read(RecordingID(), "ent", "user").has_value());
  }
  // Without a task id the recording cannot start.
  const auto r = Run(Arguments(), "");
  EXPECT_EQ(r.error_code, kAuthoringRecordingStartFailed);
  // The log covers the whole test, so this holds for the table's cases as well as for the last
  // run.
  EXPECT_TRUE(Requests("thread/start").empty());
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
