/*
 * Drives Service::Explore from request to stored report with a scripted model, and checks the
 * usage sums on their own in a plain table test. Model() builds a service whose model gives the
 * listed turns, Run() sends it one dispatch, and the tests then read the report, the recording's
 * status and the logged turn requests. Model() has to come before Run(), because the service is
 * null until then. Calling it again swaps the service and script but keeps the store, so later
 * runs in the same test need a new dispatch id unless a refusal is wanted.
 */
#include "apps/marrowfin/domain/software_robot_authoring/system_exploration.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/fake_cloud.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace et = exploretest;
using et::Decision;

// A service over a real recording store, real chromium on the fixture pages and a
// codexExplorationProvider reaching the fake app-server in one of three ways.
class SystemExplore : public ::testing::Test {
 protected:
  enum class Transport { kChild, kWebSocket, kCloud };

  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a machine without the browser
    // shows this message instead of a later error from the run.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "headless chromium is needed";
    auto store = softwarerobotrecording::Store::New(dir_.path() / "recordings");
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }

  // Builds the service whose model answers `turns` over the transport.
  void Model(Transport transport, std::vector<j::Value> turns) {
    const std::string script = et::turnScript(std::move(turns));
    // With a single decision attempt, one failedTurn() in the script is enough to make a decision
    // fail.
    Config cfg{.BrowserExecutable = std::string(TESSIVA_TESTDATA_DIR) + "/chromium-window.sh",
               .RuntimeDirectory = dir_.File("runtime"),
               .WorkspaceDirectory = dir_.File("workspaces"),
               .DecisionTimeout = std::chrono::seconds(60),
               .DecisionAttempts = 1};
    auto resources = std::make_shared<CodexResources>();
    // The path is the same for each call, so tests that check the turn requests read them before
    // they call Model() again.
    log_ = dir_.File("fake-log.jsonl");
    if (transport == Transport::kChild) {
      // The temporary stream closes at the end of this statement, so the script is complete on
      // disk before a child process can read it.
      std::ofstream(dir_.File("script.json")) << script;
      // The child is a separate process, so the script and log paths reach it through the
      // environment. The other transports hand both to the server object directly.
      env_.Set("CODEX_FAKE_APP_SERVER_SCRIPT", dir_.File("script.json"));
      env_.Set("CODEX_FAKE_APP_SERVER_LOG", log_);
      cfg.CodexExecutable = base::testkit::FakeAppServerProgram();
      resources.reset();  // the provider's own settings: a child app-server
    } else {
      auto server = base::testkit::FakeAppServer::FromScript(script);
      ASSERT_TRUE(server) << server.error().text();
      (*server)->SetLog(log_);
      // Shared because the WebSocket or cloud front keeps using the server after this function
      // returns.
      std::shared_ptr<base::testkit::FakeAppServer> shared(std::move(*server));
      if (transport == Transport::kWebSocket) {
        ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(shared);
        cfg.AppServerEndpoint = ws_->url();
        resources.reset();
      } else {
        base::testkit::ServeCloudCodexRpc(cloud_, shared);
        // Has to be set before the pointer is turned into a const one below. The cloud transport
        // is the one that keeps its resources; the other two go on with a null pointer.
        resources->CloudPost = et::LoopbackCloudPost(cloud_.url());
      }
    }
    std::shared_ptr<const CodexResources> codex = resources;
    // The service borrows the store through a raw pointer, while the provider and the service
    // share the same resources.
    service_ = std::make_unique<Service>(cfg, store_.get(),
                                         std::make_shared<codexExplorationProvider>(cfg, codex), codex);
  }

  // A request that passes each check, so a test can change one key and know what caused the
  // outcome. The start URL is built from the fixture's origin to satisfy the origin check, and the
  // padded interaction id is accepted because it is trimmed.
  j::Object Arguments(std::string start_page = "/index.html") {
    return j::Object{{"schema", std::string(kSystemExplorationRequestSchema)},
                     {"application_id", "lunari_software_robot"},
                     {"target_origin", pages_.origin()},
                     {"start_url", pages_.origin() + start_page},
                     {"target_grant_id", "grant-1"},
                     {"parameters", j::Object{}},
                     {"parameter_definitions", j::Array{}},
                     {"maximum_steps", 10},
                     {"maximum_states", 10},
                     {"exploration_scope", "orders"},
                     {"approved", true},
                     {"authorization_verified", true},
                     {"authorization_interaction_id", " interaction-1 "}};
  }

  // The enterprise and user are fixed, so the dispatch id alone decides which recording a run
  // belongs to.
  veskcore::skill::Result Run(j::Object args, std::string dispatch_id = "d-1") {
    veskcore::skill::Dispatch d{.user_id = "user",
                                .enterprise_code = "ent",
                                .task_id = "task-1",
                                .tool_name = "software_robot_codex_explore_system",
                                .arguments = std::move(args),
                                .dispatch_id = std::move(dispatch_id)};
    return service_->Explore(ctx_, d);
  }

  // Repeats the derivation in Explore, so the "ent:user:" prefix has to match the dispatch that
  // Run() builds. For "d-1" the hashed text is "ent:user:d-1".
  std::string SessionID(std::string dispatch_id = "d-1") const {
    return "software-robot-system-" + shortID("ent:user:" + dispatch_id);
  }
  // A failed read comes back in angle brackets, so it cannot equal a real status and the assertion
  // prints the store's error.
  std::string RecordingStatus(std::string dispatch_id = "d-1") {
    auto s = store_->Read(SessionID(dispatch_id), "ent", "user");
    return s ? s->status : "<" + s.error().text() + ">";
  }
  std::vector<j::Object> TurnStarts() const {
    return base::testkit::FakeAppServerLog::Read(log_).Requests("turn/start");
  }

  // One deadline for the whole test, shared by its runs and not renewed for each.
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(240));
  // Members are destroyed in reverse order, so the directory goes last, after the service, the
  // store and the servers that use files in it. The store likewise has to stay declared before the
  // service that points to it.
  base::testkit::TempDir dir_{"explore"};
  et::FixturePages pages_;
  et::ScopedEnv env_;
  base::testkit::FakeCloud cloud_;
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
  std::unique_ptr<softwarerobotrecording::Store> store_;
  std::unique_ptr<Service> service_;
  std::string log_;
};

// A whole run over a child app-server: the model clicks the observed "Orders" link and
// declares the map complete; the report is the recording's derived artifact.
TEST_F(SystemExplore, ChildModelMapsTheApplicationAndStoresTheReport) {
  Model(Transport::kChild, {et::decisionTurn({.click_text = "Orders", .frontier = {"orders"}}),
                            et::decisionTurn({.status = "completed", .reason = "all branches seen"})});
  const auto r = Run(Arguments());
  ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
  ASSERT_TRUE(r.result);
  systemExplorationReport report;
  ASSERT_TRUE(transcode(*r.result, report));
  EXPECT_EQ(report.Status, "mapped");
  EXPECT_EQ(report.RecordingID, SessionID());
  // The start page and the page behind the link are the two states, and the click is the edge
  // between them. The completing turn runs no action.
  EXPECT_EQ(report.States.size(), 2u);
  ASSERT_EQ(report.Edges.size(), 1u);
  EXPECT_EQ(report.Edges[0].Tool, "web_click");
  EXPECT_EQ(report.ExecutedActionCount, 1);
  EXPECT_EQ(report.ReasoningProviderID, kLocalCodexProviderID);
  EXPECT_EQ(report.ReasoningProviderType, kLocalProviderType);
  // Two turns of 10 input tokens, 4 of them cached.
  EXPECT_EQ(report.Usage.at("input_tokens"), 20);
  EXPECT_EQ(report.Usage.at("non_cached_input_tokens"), 12);
  // The keys are present even where the turns gave no value, because the totals start from 0.
  EXPECT_EQ(report.Usage.size(), 7u);
  EXPECT_FALSE(report.ReportRef.empty());
  EXPECT_FALSE(report.ReportHash.empty());
  // The run set its completed flag, so the clean-up did not abort the recording.
  EXPECT_EQ(RecordingStatus(), "stopped");
  auto stored = store_->ListDerivedArtifacts("ent", "user", kSystemExplorationReportArtifact);
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 1u);
  // The reference is added to the answer after the report is stored, so this ties the answer to
  // the artifact that was really written.
  EXPECT_EQ(stored->front().artifact_ref, report.ReportRef);
  // Each turn carried the viewport screenshot.
  const auto turns = TurnStarts();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(j::Write(j::Value(turns[0])).value_or("").find("data:image/png"), std::string::npos);

  // The same dispatch again: the recording exists.
  Model(Transport::kChild, {et::decisionTurn({.status = "completed"})});
  // The service is new but the store and dispatch id are not, so the session id is the same and
  // the start is refused before any browser opens.
  const auto again = Run(Arguments());
  EXPECT_EQ(again.error_code, kExplorationRecordingStartFailed);
}

// Over a WebSocket endpoint: the model fills the login form through catalogue names and
// signs in; the values reach the page but never the model.
TEST_F(SystemExplore, WebSocketModelSignsInThroughCatalogueNames) {
  // Each fill names a catalogue parameter instead of a value. The first three turns report a login
  // page that is not yet authenticated, which the gate lets through because the catalogue has
  // entries.
  Model(Transport::kWebSocket, {et::decisionTurn({.tool = "web_fill",
                                                  .selector = "#account",
                                                  .parameter = "account",
                                                  .page_kind = "login_or_guest",
                                                  .authenticated = false}),
                                et::decisionTurn({.tool = "web_fill",
                                                  .selector = "#password",
                                                  .parameter = "password",
                                                  .page_kind = "login_or_guest",
                                                  .authenticated = false}),
                                et::decisionTurn({.tool = "web_authenticate",
                                                  .click_text = "Log in",
                                                  .page_kind = "login_or_guest",
                                                  .authenticated = false}),
                                et::decisionTurn({.status = "completed", .reason = "signed in"})});
  j::Object args = Arguments("/login.html");
  // The names here must match those in the definitions and in the scripted decisions, since the
  // name is what links a fill to its value.
  args.Set("parameters", j::Object{{"account", "clerk-7"}, {"password", "s3cret-value"}});
  args.Set("parameter_definitions",
           j::Array{j::Value(j::Object{{"name", "account"}, {"description", "login account"}}),
                    j::Value(j::Object{{"name", "password"}, {"description", "login password"}})});
  const auto r = Run(std::move(args));
  ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
  systemExplorationReport report;
  ASSERT_TRUE(transcode(*r.result, report));
  bool workbench = false;
  // Searches the states by title, so the test does not depend on their number or order.
  for (const auto& s : report.States) workbench = workbench || s.Title == "Workbench";
  EXPECT_TRUE(workbench) << "signing in reached the workbench";
  EXPECT_EQ(report.ExecutedActionCount, 3);
  const auto turns = TurnStarts();
  ASSERT_EQ(turns.size(), 4u);
  for (const auto& t : turns) {
    // The whole request is written out, so a value would be found wherever it sat, including in
    // the last action's result that follows a fill.
    const std::string text = j::Write(j::Value(t)).value_or("");
    EXPECT_EQ(text.find("s3cret-value"), std::string::npos);
    EXPECT_EQ(text.find("clerk-7"), std::string::npos);
  }
}

// Over the cloud bridge: a failed third turn ends the run with a report that says where
// to resume; the failed turn adds no usage.
TEST_F(SystemExplore, CloudModelFailingTheThirdTurnLeavesAResumePoint) {
  // By the third turn two turns are complete and two clicks have run, so the loop returns an
  // ending reason and not the turn's error.
  Model(Transport::kCloud, {et::decisionTurn({.click_text = "Orders"}),
                            et::decisionTurn({.click_text = "Detail"}), et::failedTurn()});
  const auto r = Run(Arguments());
  ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
  systemExplorationReport report;
  ASSERT_TRUE(transcode(*r.result, report));
  EXPECT_EQ(report.CoverageStatus, "partial");
  // Fatal, because back() on an empty list below would be undefined. The resume entry is expected
  // last, as the loop adds it behind the open branches.
  ASSERT_FALSE(report.RemainingFrontier.empty());
  EXPECT_TRUE(report.RemainingFrontier.back().starts_with("resume_required:"));
  // This one comes from the failed turn itself; no action was refused.
  EXPECT_EQ(report.BlockedActionCount, 1);
  EXPECT_EQ(report.Usage.at("input_tokens"), 20);
  EXPECT_EQ(report.ReasoningProviderID, kCloudCodexProviderID);
  EXPECT_EQ(RecordingStatus(), "stopped");
}

// Runs that end in failure: the code, and the recording aborted.
TEST_F(SystemExplore, FailingRunsAbortTheRecording) {
  // `extra` overrides keys of the valid request. The message is compared by prefix because a turn
  // failure adds the model's own error text.
  struct Case {
    const char* name;
    std::vector<j::Value> turns;
    j::Object extra;
    std::string code, message_prefix;
  };
  std::vector<Case> cases;
  cases.push_back({"first turn fails",
                   {et::failedTurn()},
                   {},
                   std::string(kExplorationDecisionFailed),
                   std::string(kDecisionTurnFailed)});
  // The selector is not in the first observation, so validation ends the run before the click is
  // tried.
  cases.push_back({"stale selector",
                   {et::decisionTurn({.selector = "#gone"})},
                   {},
                   std::string(kExplorationDecisionFailed),
                   std::string(kActionSelectorNotObserved)});
  // Needs no turns, because the pin is checked before a reasoning session starts. The recording is
  // already running by then, so it is still aborted.
  cases.push_back({"provider mismatch",
                   {},
                   j::Object{{"_reasoning_provider", j::Object{{"provider_id", "p"},
                                                               {"provider_type", "local_process"},
                                                               {"adapter_ref", "cloud.other/x"}}}},
                   std::string(kExplorationProviderMismatch),
                   std::string(kExplorationResolvedProviderInvalid)});
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model(Transport::kWebSocket, std::move(c.turns));
    j::Object args = Arguments();
    for (const auto& m : c.extra) args.Set(m.key, m.value);
    // The cases share one store, and a repeated id would fail at the recording's start instead of
    // at the step under test.
    const std::string id = "fail-" + std::to_string(++n);
    const auto r = Run(std::move(args), id);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    EXPECT_TRUE(r.error_message.starts_with(c.message_prefix)) << r.error_message;
    if (c.message_prefix == kDecisionTurnFailed) {
      EXPECT_NE(r.error_message.find("model refused"), std::string::npos) << r.error_message;
    }
    EXPECT_EQ(RecordingStatus(id), "aborted");
    // Drops this case's server once its run is over; the next Model() call creates another.
    ws_.reset();
  }
}

// A Save button is a commit the browser refuses: three refusals in a row are tolerated,
// a fourth ends the run. Nothing is ever saved.
TEST_F(SystemExplore, FailedActionsInARow) {
  const Decision save{.click_text = "Save"};
  // The failure count goes 1, 2, 3 and the click on Home sets it back to 0, so the limit of four
  // is never reached.
  Model(Transport::kWebSocket, {et::decisionTurn(save), et::decisionTurn(save), et::decisionTurn(save),
                                et::decisionTurn({.click_text = "Home"}),
                                et::decisionTurn({.status = "completed", .reason = "done"})});
  auto r = Run(Arguments("/detail.html"), "three");
  ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
  systemExplorationReport report;
  ASSERT_TRUE(transcode(*r.result, report));
  EXPECT_EQ(report.BlockedActionCount, 3);
  EXPECT_EQ(report.ExecutedActionCount, 1);
  // The model saw each refusal as the last action result.
  const auto turns = TurnStarts();
  // Three refusals, the click on Home and the closing decision make five. The second request is
  // the first that can carry a refusal.
  ASSERT_EQ(turns.size(), 5u);
  EXPECT_NE(
      j::Write(j::Value(turns[1])).value_or("").find("software_robot_web_side_effect_requires_commit_tool"),
      std::string::npos);

  // One scripted turn has to serve four refusals, so this relies on the fake server giving its
  // last turn again when the script runs out. A failed turn here would end the run as a success
  // with a resume point.
  Model(Transport::kWebSocket, {et::decisionTurn(save)});
  r = Run(Arguments("/detail.html"), "four");
  // The code names the step of Explore that failed, while the message carries the loop's own
  // reason.
  EXPECT_EQ(r.error_code, kExplorationDecisionFailed);
  EXPECT_EQ(r.error_message, kExplorationRecoveryExhausted);
  EXPECT_EQ(RecordingStatus("four"), "aborted");
}

// The authentication gate inside a run: a verification page blocks an action, and a
// login page without catalogue parameters cannot be declared complete.
TEST_F(SystemExplore, AuthenticationGateEndsTheRunBlocked) {
  struct Case {
    const char* name;
    Decision decision;
  };
  // The first case asks for an action and the second declares completion, so both a fill and a
  // final status have to be overruled by the gate.
  const Case cases[] = {
      {"verification gate",
       {.tool = "web_fill",
        .selector = "#account",
        .parameter = "account",
        .page_kind = "verification_gate",
        .authenticated = false,
        .reason = ""}},
      {"login without catalogue",
       {.status = "completed", .page_kind = "login_or_guest", .authenticated = false, .reason = ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model(Transport::kWebSocket, {et::decisionTurn(c.decision)});
    // The case name doubles as the dispatch id, which gives each case its own recording.
    const auto r = Run(Arguments("/login.html"), c.name);
    // A blocked ending is still a successful run with a report. What shows the block is the
    // partial coverage and the absence of executed actions.
    ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
    systemExplorationReport report;
    ASSERT_TRUE(transcode(*r.result, report));
    EXPECT_EQ(report.ExecutedActionCount, 0);
    // The single state is the initial observation, which is added before the first turn.
    EXPECT_EQ(report.States.size(), 1u);
    EXPECT_EQ(report.CoverageStatus, "partial");
  }
}

// maximum_states 1 ends the run right after the first executed action.
TEST_F(SystemExplore, OneStateEndsAfterTheFirstAction) {
  Model(Transport::kWebSocket, {et::decisionTurn({.click_text = "Orders"})});
  j::Object args = Arguments();
  args.Set("maximum_states", 1);
  const auto r = Run(std::move(args));
  ASSERT_EQ(r.status, "success") << r.error_code << " " << r.error_message;
  systemExplorationReport report;
  ASSERT_TRUE(transcode(*r.result, report));
  // Two states in spite of the limit of 1: the start page already reaches it, but the check comes
  // after the action and its new observation.
  EXPECT_EQ(report.States.size(), 2u);
  EXPECT_EQ(report.CoverageStatus, "partial");
  EXPECT_EQ(TurnStarts().size(), 1u);
}

// Refusals before any browser starts: nothing is recorded.
TEST_F(SystemExplore, RequestAndAuthorisationRefusals) {
  // The script is empty because these requests must be refused before a model turn is asked for.
  Model(Transport::kWebSocket, {});
  struct Case {
    const char* name;
    const char* key;
    j::Value value;
    std::string_view code;
  };
  // The string cases show that values are not converted: "3" is no number of steps and "true" is
  // no approval.
  const Case cases[] = {
      {"steps 0", "maximum_steps", j::Value(0), kExplorationRequestInvalid},
      {"steps of the wrong type", "maximum_steps", j::Value("3"), kExplorationRequestInvalid},
      {"other origin", "start_url", j::Value("http://elsewhere.test/"), kExplorationRequestInvalid},
      {"approved as a string", "approved", j::Value("true"), kExplorationNotAuthorized},
      {"not verified", "authorization_verified", j::Value(false), kExplorationNotAuthorized},
      {"blank interaction", "authorization_interaction_id", j::Value("  "), kExplorationNotAuthorized},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    j::Object args = Arguments();
    args.Set(c.key, c.value);
    const auto r = Run(std::move(args), c.name);
    EXPECT_EQ(r.status, "failed");
    EXPECT_EQ(r.error_code, c.code);
    // These refusals add no detail of their own, so the message repeats the code.
    EXPECT_EQ(r.error_message, c.code);
    // Reading the session that this dispatch would have had must fail, which shows that the
    // refusal came before the recording's start.
    EXPECT_FALSE(store_->Read(SessionID(c.name), "ent", "user"));
  }
  j::Object no_steps = Arguments();
  no_steps.Erase("maximum_steps");
  EXPECT_EQ(Run(std::move(no_steps), "no-steps").error_code, kExplorationRequestInvalid);
  // The arguments are valid, so the missing store is the one reason left for the refusal. It is
  // tested before the request is looked at.
  const Service storeless({}, nullptr, nullptr, nullptr);
  EXPECT_EQ(storeless.Explore(ctx_, {.arguments = Arguments()}).error_code, kExplorationNotReady);
}

TEST(ExplorationUsage, TotalsTable) {
  auto turn = [](j::Object usage) { return ExplorationReasoningTurn{.Usage = std::move(usage)}; };
  // Covers the conversion rules as well: 12.9 loses its fraction and counts 12, while the string
  // "7" counts 0. The third turn has no input tokens, so that sum stays at 10 + 3 = 13, and its
  // given 100 brings the non-cached sum to 6 + 0 + 100 = 106.
  const auto totals = explorationUsageTotals({
      turn({{"input_tokens", 10}, {"cached_input_tokens", 4}, {"total_tokens", 12.9}}),
      turn({{"input_tokens", 3}, {"cached_input_tokens", 5}, {"output_tokens", "7"}}),
      turn({{"non_cached_input_tokens", 100}, {"request_count", 1}}),
  });
  EXPECT_EQ(totals.size(), 7u);
  EXPECT_EQ(totals.at("input_tokens"), 13);
  EXPECT_EQ(totals.at("cached_input_tokens"), 9);
  // 6, then never below 0, then the key as given.
  EXPECT_EQ(totals.at("non_cached_input_tokens"), 106);
  EXPECT_EQ(totals.at("total_tokens"), 12);
  EXPECT_EQ(totals.at("output_tokens"), 0);
  EXPECT_EQ(totals.at("request_count"), 1);
  EXPECT_EQ(totals.at("reasoning_tokens"), 0);
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
