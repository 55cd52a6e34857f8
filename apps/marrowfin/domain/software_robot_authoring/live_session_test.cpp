/*
 * Checks the live rules and the registry in plain memory, then drives explorations through the
 * Service on headless chromium, with fixture pages as the web application and a scripted
 * app-server as the model. A test first calls Model, which scripts the answers and builds the
 * service through Restart; it then calls Start, Step, Guide and the other controls, and looks at
 * the outputs, the session's fields, the recording store and the logged model inputs. Scripted
 * answers are used up in order, so adding or removing a service call that runs a model turn shifts
 * the answers of the calls after it.
 */
#include "apps/marrowfin/domain/software_robot_authoring/live_session.h"

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/software_robot_authoring/exploration_provider.h"
#include "apps/marrowfin/domain/software_robot_authoring/exploration_test_util.h"
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"
#include "apps/marrowfin/domain/software_robot_authoring/service.h"
#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/testkit/fake_app_server.h"
#include "base/testkit/fake_app_server_ws.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace live_session_testing {

namespace j = base::json;
namespace et = exploretest;
using std::chrono::seconds;

// --- rules without a browser ---

TEST(LiveRules, LimitsOutsideTheRangeBecomeTheDefault) {
  // Both ends of 1..2400 are kept as given. A value past the end is not clamped to 2400: 2401 and
  // 5000 fall back to 240, just as 0 and -5 do.
  const struct {
    int64_t in, out;
  } cases[] = {{0, 240}, {-5, 240}, {5000, 240}, {2400, 2400}, {1, 1}, {2401, 240}};
  for (const auto& c : cases) EXPECT_EQ(liveLimit(c.in), c.out) << c.in;
}

TEST(LiveRules, DerivedDefinitionsFollowTheKeysInByteOrder) {
  // The keys are given out of order on purpose. Byte order puts the space of " password " before
  // "L", and "L" before the lower-case "t" and "u", so the result does not depend on how the
  // object stores its keys.
  const j::Object params{
      {"tenant", "t-1"}, {"Login_Account", "eve"}, {"   ", "x"}, {" password ", "p"}, {"username", "u"}};
  // Four definitions come from five keys, because the blank one is dropped. The name keeps the
  // blanks around " password ", yet the description is chosen as for "password"; "Login_Account"
  // gets the account text in spite of its capitals, and "tenant" falls through to the general text
  // that quotes the key.
  const std::vector<webParameterDefinition> want = {
      {.Name = " password ", .Description = "当前网站的登录密码"},
      {.Name = "Login_Account", .Description = "当前网站的登录账号"},
      {.Name = "tenant", .Description = "运行期授权参数 tenant"},
      {.Name = "username", .Description = "当前网站的登录账号"}};
  EXPECT_EQ(deriveLiveParameterDefinitions(params), want);
}

TEST(LiveRules, OriginsMatchIgnoringCaseAndTrailingSlashes) {
  // More than one trailing slash is dropped, and the scheme is compared without case too.
  EXPECT_TRUE(sameLiveOrigin("http://127.0.0.1:8080", "HTTP://127.0.0.1:8080//"));
  // Blanks around an origin are ignored as well.
  EXPECT_TRUE(sameLiveOrigin(" https://Erp.Example.test/ ", "https://erp.example.test"));
  // The port takes part in the comparison, so two servers on one host are different origins.
  EXPECT_FALSE(sameLiveOrigin("http://127.0.0.1:8080", "http://127.0.0.1:8081"));
}

TEST(LiveRules, DiscoveriesAreRepairedAgainstTheObservation) {
  // The selectors the page is said to offer; "#gone" and "#orders " with its trailing blank are
  // not among them.
  const std::set<std::string> observed{"#orders", "#save"};
  // The first entry needs repair in nearly each field, the second has a blank name, the third a
  // blank id, and the last is valid but for its trigger selector. A blank id or name drops the
  // entry, while a bad value elsewhere is replaced and the entry stays.
  const std::vector<systemCapabilityDiscovery> in = {{.CapabilityID = " orders.query ",
                                                      .Name = " 订单查询 ",
                                                      .Category = "Query",
                                                      .Description = " kept ",
                                                      .TriggerSelector = "#orders",
                                                      .BoundarySelector = "#gone",
                                                      .RequiredParameters = {" 客户 ", "  "},
                                                      .Risk = "HIGH",
                                                      .Status = "done"},
                                                     {.CapabilityID = "x", .Name = "  ", .Category = "query"},
                                                     {.CapabilityID = " ", .Name = "y"},
                                                     {.CapabilityID = "profile.save",
                                                      .Name = "保存资料",
                                                      .Category = "update",
                                                      .TriggerSelector = "#orders ",
                                                      .BoundarySelector = "#save",
                                                      .Risk = "high",
                                                      .Status = "commit_boundary_observed"}};
  const auto out = sanitizeObservedDiscoveries(in, observed);
  ASSERT_EQ(out.size(), 2u);
  // Matching of the fixed words is case-sensitive: "Query" becomes "other" and "HIGH" becomes
  // "low", although "query" and "high" are valid. The id, the name and the parameters are trimmed,
  // but the description keeps its blanks.
  EXPECT_EQ(out[0], (systemCapabilityDiscovery{.CapabilityID = "orders.query",
                                               .Name = "订单查询",
                                               .Category = "other",
                                               .Description = " kept ",
                                               .TriggerSelector = "#orders",
                                               .BoundarySelector = "",
                                               .RequiredParameters = {"客户"},
                                               .Risk = "low",
                                               .Status = "entry_observed"}));
  EXPECT_EQ(out[1].TriggerSelector, "") << "a selector is compared as given";
  // The valid last entry shows that the repair leaves good selectors, risks and statuses alone.
  EXPECT_EQ(out[1].BoundarySelector, "#save");
  EXPECT_EQ(out[1].Risk, "high");
  EXPECT_EQ(out[1].Status, "commit_boundary_observed");
  EXPECT_EQ(in[0].CapabilityID, " orders.query ") << "the input is untouched";
}

TEST(LiveRules, UsageTotalsCountRecordedTurnsOnly) {
  // Without turns the map is empty, not seven zeros, so a reader can tell "no turn recorded" from
  // "nothing used".
  EXPECT_TRUE(liveUsageTotals({}).empty());
  std::vector<ExplorationReasoningTurn> turns(2);
  // Usage comes as loose JSON. The fraction 20.9 counts as 20, and the text "7" is not a number
  // and counts as 0.
  turns[0].Usage = j::Object{{"input_tokens", 100}, {"output_tokens", 20.9}};
  turns[1].Usage = j::Object{{"input_tokens", 50}, {"cached_input_tokens", "7"}};
  // Input is 100 + 50 = 150 and the non-cached part is 150 - 0. total_tokens is summed from its
  // own key and not worked out from input and output, so it stays 0 here; request_count stays 0 in
  // the same way despite the two turns.
  const std::map<std::string, int64_t> want = {
      {"input_tokens", 150}, {"cached_input_tokens", 0}, {"non_cached_input_tokens", 150},
      {"output_tokens", 20}, {"reasoning_tokens", 0},    {"total_tokens", 0},
      {"request_count", 0}};
  EXPECT_EQ(liveUsageTotals(turns), want);
}

TEST(LiveRules, AnEmptyOutputHasANullFrontierAndEmptyLists) {
  liveAuthoringSession s;
  s.explorationID = "explore-live-1";
  s.recordingID = "rec-1";
  s.request.TargetOrigin = "http://erp.test";
  s.request.StartURL = " http://erp.test/home ";
  // A blank URL and a title that is not a string count as missing, so both have to come from the
  // request.
  s.observation.Value = j::Object{{"observation", j::Object{{"url", "  "}, {"title", 5}}}};
  const auto out = buildLiveTurnOutput(s, kLiveExploring, false, {}, "r", {}, {}, 0, {});
  // The URL falls back to the trimmed StartURL, and the title falls back to that URL.
  EXPECT_EQ(out.CurrentPageURL, "http://erp.test/home");
  EXPECT_EQ(out.CurrentPageTitle, "http://erp.test/home");
  auto text = j::Encode(out);
  ASSERT_TRUE(text) << text.error().text();
  // Pins the wire form. start_url keeps the blanks of the request while current_page_url is
  // trimmed; blank optional texts such as human_type are left out; an empty frontier is written as
  // null, but empty states, edges and capabilities are written as [].
  EXPECT_EQ(*text,
            R"({"exploration_id":"explore-live-1","recording_id":"rec-1","target_origin":"http://erp.test",)"
            R"("start_url":" http://erp.test/home ","status":"exploring","needs_human":false,"reason":"r",)"
            R"("new_capabilities":0,"current_page_url":"http://erp.test/home",)"
            R"("current_page_title":"http://erp.test/home","remaining_frontier":null,"states":[],"edges":[],)"
            R"("capabilities":[]})");
  // With neither an observation nor a start URL the page is still given a non-blank name.
  liveAuthoringSession blank;
  EXPECT_EQ(buildLiveTurnOutput(blank, kLiveExploring, false, {}, "", {}, {}, 0, {}).CurrentPageURL,
            "unknown");
}

TEST(LiveRules, OutputsAreCopiesSortedByCapability) {
  liveAuthoringSession s;
  // "b.x" is merged before "a.x", so the order checked below cannot come from insertion.
  s.accumulator.mergeDiscoveries("state_a", "ref-1", {{.CapabilityID = "b.x", .Name = "B"}});
  s.accumulator.mergeDiscoveries("state_a", "ref-1", {{.CapabilityID = "a.x", .Name = "A"}});
  s.accumulator.setFrontier({"Orders"});
  const auto out = buildLiveTurnOutput(s, kLiveExploring, false, {}, "", {}, {}, 0, {});
  ASSERT_EQ(out.Capabilities.size(), 2u);
  EXPECT_EQ(out.Capabilities[0].CapabilityID, "a.x");
  // The output is used after the session's lock is released, so a later change of the accumulator
  // must not show in it.
  s.accumulator.setFrontier({"Reports"});
  EXPECT_EQ(out.RemainingFrontier, std::vector<std::string>{"Orders"});
}

TEST(LiveRegistry, FinishedSessionsIdleForThirtyMinutesAreDropped) {
  // The registry and the sessions' lastUsed share this clock, so thirty minutes pass without
  // waiting.
  base::FakeClock clock{base::Timestamp::FromUnix(1767225600, 0, 0)};
  liveAuthoringRegistry registry(&clock);
  auto session = [&](std::string id, bool finished) {
    auto s = std::make_shared<liveAuthoringSession>();
    s->explorationID = std::move(id);
    s->finished = finished;
    s->lastUsed = clock.SteadyNow();
    return s;
  };
  // The clock moves to 29 and then to 30 minutes, and eviction happens inside insert. At 29 the
  // insert of "recent" drops nothing, which gives 3 sessions. At 30 the insert of "new" drops
  // "done", as the limit itself counts as idle long enough, so 4 - 1 = 3 remain.
  registry.insert(session("done", true));
  registry.insert(session("open", false));
  clock.Advance(std::chrono::minutes(29));
  registry.insert(session("recent", true));
  EXPECT_EQ(registry.size(), 3u);
  clock.Advance(std::chrono::minutes(1));
  // This insert is what triggers the eviction; moving the clock alone removes nothing.
  registry.insert(session("new", false));
  EXPECT_FALSE(registry.find("done")) << "finished and idle for 30 minutes";
  EXPECT_TRUE(registry.find("open")) << "an unfinished session stays";
  // The blanks show that find trims the id it is given.
  EXPECT_TRUE(registry.find(" recent ")) << "finished 1 minute ago";
  EXPECT_EQ(registry.size(), 3u);
}

// --- live sessions on real chromium, the fake app-server as the model ---

// A decision of the live model; selectors are the fixture pages' "#id" selectors.
j::Object decision(std::string status, j::Value action, bool authenticated, std::string reason,
                   j::Array discoveries = {}, j::Array frontier = {}) {
  // page_kind follows from authenticated, so the two cannot contradict each other in a scripted
  // answer. A "blocked" or "completed" decision passes a null action.
  return j::Object{{"schema", std::string(kSystemExplorationDecisionSchema)},
                   {"status", std::move(status)},
                   {"authenticated", authenticated},
                   {"page_kind", authenticated ? "authenticated_workspace" : "login_or_guest"},
                   {"reason", std::move(reason)},
                   {"action", std::move(action)},
                   {"discoveries", j::Value(std::move(discoveries))},
                   {"remaining_frontier", j::Value(std::move(frontier))}};
}
j::Value act(std::string tool, std::string selector, std::string parameter = "", int64_t timeout = 0) {
  // The action carries the name of a parameter, not its value: a fill can type only what the start
  // request supplied under that name.
  return j::Value(j::Object{{"tool", std::move(tool)},
                            {"selector", std::move(selector)},
                            {"parameter_name", std::move(parameter)},
                            {"timeout_seconds", timeout}});
}
j::Value discovery(std::string id, std::string name, std::string category, std::string trigger) {
  // Risk and status are fixed to valid values, so the repairs seen in a test come from the name,
  // category or trigger it passes.
  return j::Value(j::Object{{"capability_id", std::move(id)},
                            {"name", std::move(name)},
                            {"category", std::move(category)},
                            {"description", "d"},
                            {"trigger_selector", std::move(trigger)},
                            {"boundary_selector", ""},
                            {"required_parameters", j::Array{}},
                            {"risk", "low"},
                            {"status", "entry_observed"}});
}

// One turn/start rule answering the decision, with usage 10 input (4 cached) and 2 output.
j::Value turnOf(const j::Object& d) {
  // The decision travels as text inside the agent's message, so the service has to parse it just
  // as it would a model's reply.
  const std::string text = j::Write(j::Value(d)).value_or("{}");
  // The order matters: the request is answered first, then usage and message arrive, and
  // turn/completed comes last because it ends the turn. Usage or text sent after it could miss the
  // turn.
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

// Holds one store, one scripted model and one service per test. Model has to be called before
// service_ is used, since SetUp creates the store alone.
class LiveExplore : public ::testing::Test {
 protected:
  void SetUp() override {
    // A missing browser fails the test here instead of skipping it. TearDown runs even then, with
    // no service built.
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "headless chromium is needed";
    auto store = softwarerobotrecording::Store::New(dir_.path() / "recordings");
    ASSERT_TRUE(store) << store.error().text();
    store_ = std::move(*store);
  }

  // The model answers `turns` in order (the last repeats); thread/start may fail from a
  // given call on.
  void Model(std::vector<j::Value> turns, int failing_thread_start = 0) {
    // One entry answers one turn/start call.
    j::Array list;
    for (auto& t : turns) list.push_back(std::move(t));
    j::Object methods{{"turn/start", j::Value(std::move(list))}};
    // With failing_thread_start = 2 the list is one empty rule and one error: the first
    // thread/start succeeds, and the second and later ones fail, as the last entry repeats. Zero
    // leaves thread/start unscripted.
    if (failing_thread_start > 0) {
      j::Array starts;
      for (int i = 1; i < failing_thread_start; ++i) starts.push_back(j::Value(j::Object{}));
      starts.push_back(j::Value(j::Object{{"error", j::Object{{"code", -32000}, {"message", "busy"}}}}));
      methods.Set("thread/start", j::Value(std::move(starts)));
    }
    auto server = base::testkit::FakeAppServer::FromScript(
        j::Write(j::Value(j::Object{{"methods", j::Value(std::move(methods))}})).value_or("{}"));
    ASSERT_TRUE(server) << server.error().text();
    (*server)->SetLog(log_);
    std::shared_ptr<base::testkit::FakeAppServer> shared(std::move(*server));
    // The socket must exist before Restart, which copies its address into the service's
    // configuration.
    ws_ = std::make_unique<base::testkit::FakeAppServerWebSocket>(shared);
    Restart();
  }
  // The sessions leave their browsers open on purpose; a test closes them.
  void CloseBrowsers() {
    // There is no service yet on the first Restart, nor when SetUp stopped early.
    if (!service_) return;
    // This owner is the one StartRequest uses. A session started for another owner would not be
    // found here, and its browser would be left open.
    for (const auto& s : service_->liveSessions().sessionsOf("ent", "user")) {
      std::lock_guard lock(s->mu);
      // A session whose browser was handed over to another holds null. The result is dropped
      // because a failed close must not hide the outcome of the test.
      if (s->browser) (void)s->browser->Close();
    }
  }
  void TearDown() override { CloseBrowsers(); }

  // A new service (an adapter restart): same store, same model, an empty registry.
  void Restart() {
    // This has to come before the old service goes away: its registry is the way to the sessions,
    // and their browsers could not be reached afterwards.
    CloseBrowsers();
    // One decision attempt keeps the script in step: a retry after a failed turn would use up the
    // answer meant for the next call.
    cfg_ = Config{.AppServerEndpoint = ws_->url(),
                  .BrowserExecutable = std::string(TESSIVA_TESTDATA_DIR) + "/chromium-window.sh",
                  .RuntimeDirectory = dir_.File("runtime"),
                  .WorkspaceDirectory = dir_.File("workspaces"),
                  .DecisionTimeout = seconds(60),
                  .DecisionAttempts = 1};
    // The old service is destroyed before the new one is constructed, so the two are not alive
    // together on the same store and directories.
    service_.reset();
    service_ = std::make_unique<Service>(cfg_, store_.get(),
                                         std::make_shared<codexExplorationProvider>(cfg_, nullptr), nullptr);
  }

  LiveExplorationStartRequest StartRequest(std::string page = "/live_login.html") {
    // A blank scope and zero limits ask for the defaults, and the empty parameters mean that a
    // fill has no value to type. The id is the one Session looks up when it is given none.
    return {.ExplorationID = "explore-live-t1",
            .EnterpriseCode = "ent",
            .UserID = "user",
            .TargetOrigin = pages_.origin(),
            .StartURL = pages_.origin() + page,
            .ExplorationScope = "",
            .Parameters = {},
            .ParameterDefinitions = {},
            .MaximumSteps = 0,
            .MaximumStates = 0};
  }
  std::shared_ptr<liveAuthoringSession> Session(const std::string& id = "explore-live-t1") {
    // An unknown id gives null, so a caller that may meet one has to check before it follows the
    // pointer.
    auto s = service_->liveSessions().find(id);
    return s ? *s : nullptr;
  }
  // Moves the controlled page as a user would.
  void Navigate(const std::string& id, const std::string& page) {
    auto s = Session(id);
    ASSERT_TRUE(s && s->browser);
    // The lock is held until the page is ready, so no turn can use the browser halfway through the
    // navigation.
    std::lock_guard lock(s->mu);
    ASSERT_TRUE(s->browser->Call(ctx_, "Page.navigate", j::Object{{"url", pages_.origin() + page}}));
    // Page.navigate returns before the page has loaded; without this wait the next observation
    // could still describe the old page.
    ASSERT_TRUE(s->browser->WaitForReady(ctx_, s->request.TargetGrantID, seconds(20)));
  }
  // The parsed input documents of the model's turns, in order.
  std::vector<j::Object> TurnInputs() const {
    std::vector<j::Object> out;
    // The log file outlives a Restart, so the inputs of earlier services are in the list as well,
    // and back() is the newest turn.
    for (const j::Object& rq : base::testkit::FakeAppServerLog::Read(log_).Requests("turn/start")) {
      const j::Array* input = rq.FindObject("params")->FindArray("input");
      const std::string text = *input->at(0).AsObject().FindString("text");
      // The text has words before the document, so parsing starts at the first brace. Input that
      // cannot be parsed still adds an empty object, which keeps the index equal to the turn's
      // position.
      auto doc = j::Read(text.substr(text.find('{')));
      out.push_back(doc && doc->IsObject() ? doc->AsObject() : j::Object{});
    }
    return out;
  }
  std::string RecordingStatus(const std::string& id) {
    auto s = store_->Read(id, "ent", "user");
    // Angle brackets keep an error text from being mistaken for a status.
    return s ? s->status : "<" + s.error().text() + ">";
  }
  // Status of every recording in the store.
  std::vector<std::string> RecordingStatuses() {
    std::vector<std::string> out;
    // The directory order is unspecified, so callers count the statuses and do not rely on their
    // position.
    for (const auto& e : std::filesystem::directory_iterator(store_->root())) {
      if (e.is_directory()) out.push_back(RecordingStatus(e.path().filename().string()));
    }
    return out;
  }
  static std::string Note(const std::shared_ptr<liveAuthoringSession>& s, std::string_view key) {
    // Takes the session's lock itself, and std::mutex is not recursive, so a caller must not hold
    // it already.
    std::lock_guard lock(s->mu);
    if (!s->lastResult || !s->lastResult->IsObject()) return "<none>";
    const std::string* v = s->lastResult->AsObject().FindString(key);
    return v ? *v : "<absent>";
  }

  // One deadline covers the whole test, so a browser or a turn that hangs ends in a failure.
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(300));
  // The order of the members matters. log_ is built from dir_, and destruction runs backwards, so
  // the service goes before the store it points to and the directory goes last.
  base::testkit::TempDir dir_{"live"};
  et::FixturePages pages_;
  std::unique_ptr<base::testkit::FakeAppServerWebSocket> ws_;
  std::unique_ptr<softwarerobotrecording::Store> store_;
  Config cfg_;
  std::unique_ptr<Service> service_;
  std::string log_ = dir_.File("fake-log.jsonl");
};

// The whole road of one exploration: a login gate and its QR code, the user's login,
// the controls, the model's recoverable mistakes, finish, reopen and a second report.
TEST_F(LiveExplore, ARunThroughTheGateTheControlsAndTwoReports) {
  // One answer for each call that asks the model: Start, Step, Resume, Skip, Step, Guide, three
  // Steps and the reopening Guide. Refresh, Finish and the Step on a finished session take none.
  Model({
      turnOf(decision("action", act("web_click", "#qr-fetch"), false, "点击获取二维码")),
      turnOf(decision("blocked", j::Value(), false, "请在浏览器中扫码登录后继续")),
      turnOf(decision("action", act("web_click", "#menu-orders"), true, "进入订单管理",
                      j::Array{discovery("orders.query", "订单查询", "Query", "#menu-orders"),
                               discovery("reports.view", "报表查看", "query", "#nowhere"),
                               discovery("x", " ", "query", "")},
                      j::Array{"orders ", "Reports", "orders"})),
      turnOf(decision("action", act("web_click", "#query "), true, "查询订单")),
      turnOf(decision("action", act("web_back", ""), true, "", {}, j::Array{"orders ", "Reports"})),
      et::failedTurn(),
      turnOf(decision("action", act("web_click", "#save"), true, "保存资料按钮")),
      turnOf(decision("action", act("web_fill", "#nick", "nickname"), true, "填写昵称")),
      turnOf(decision("completed", j::Value(), true, "")),
      turnOf(decision("completed", j::Value(), true, "补充完成")),
  });
  auto first = service_->StartLiveExploration(ctx_, StartRequest());
  ASSERT_TRUE(first) << first.error().text();
  // The recording id is derived from the owner and the exploration id, so the same start leads to
  // the same recording.
  const std::string rec1 = "software-robot-system-" + shortID("ent:user:explore-live-t1");
  EXPECT_EQ(first->RecordingID, rec1);
  EXPECT_EQ(first->Status, "exploring");
  // Start runs the first turn itself, so its output already reports the first click.
  EXPECT_EQ(first->ExecutedTool, "web_click");
  EXPECT_EQ(first->ExecutedSelector, "#qr-fetch");
  EXPECT_FALSE(first->ScreenshotDataURL.empty());
  EXPECT_EQ(first->Edges.size(), 1u) << "the code card changed the page";
  auto s = Session();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->request.ExplorationScope, kLiveDefaultScope);
  // The request asked for 0 steps.
  EXPECT_EQ(s->request.MaximumSteps, 240);

  auto gate = service_->StepLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(gate) << gate.error().text();
  // A "blocked" answer on a page without a login asks for the user and is not an error.
  EXPECT_EQ(gate->Status, "waiting_human");
  EXPECT_TRUE(gate->NeedsHuman);
  EXPECT_EQ(gate->HumanType, "login_or_gate");

  Navigate("explore-live-t1", "/live_home.html");  // the user logs in
  // The session's observation still describes the login page. Resume has to look at the page again
  // before the model's turn, or "#menu-orders" would not be a known selector.
  auto resumed = service_->ResumeLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(resumed) << resumed.error().text();
  EXPECT_EQ(resumed->Status, "exploring");
  EXPECT_EQ(resumed->CurrentPageTitle, "订单管理");
  // Three discoveries came in, and "x" goes because of its blank name.
  EXPECT_EQ(resumed->NewCapabilities, 2) << "the blank name is dropped";
  ASSERT_EQ(resumed->Capabilities.size(), 2u);
  // The list is sorted by id: orders.query, whose "Query" was not a known category, comes before
  // reports.view.
  EXPECT_EQ(resumed->Capabilities[0].Category, "other");
  EXPECT_EQ(resumed->Capabilities[1].TriggerSelectors, std::vector<std::string>{})
      << "an unobserved selector is cleared";
  // "orders ", "Reports" and "orders" are trimmed and then made unique, with the first occurrence
  // keeping its place.
  EXPECT_EQ(resumed->RemainingFrontier, (std::vector<std::string>{"orders", "Reports"}));

  auto skipped = service_->SkipLiveExplorationFrontier(ctx_, "explore-live-t1");
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->Status, "exploring");
  // The selector's trailing blank makes it differ from the observed one. The output names what the
  // model asked for, although no click took place, so the two notes below are what tell the cases
  // apart.
  EXPECT_EQ(skipped->ExecutedSelector, "#query ") << "a stale selector is not executed";
  // The turn stays in "exploring": the page is observed again and the note lets the model choose
  // anew, without help from the user.
  EXPECT_EQ(Note(s, "status"), "dom_refreshed_retry_needed");
  EXPECT_EQ(Note(s, "error"), "selector_not_in_current_observation");

  auto back = service_->StepLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->ExecutedTool, "web_back");
  // The model gave no reason, so one is made from the tool and the selector; web_back has no
  // selector, hence the empty brackets.
  EXPECT_EQ(back->Reason, "已执行 web_back ()");
  // The browser went back from the orders page to the workspace.
  EXPECT_EQ(back->CurrentPageTitle, "工作台");

  // The model turn fails: the frontier shows Guide's rule and the turn is not recorded.
  auto guided = service_->GuideLiveExploration(ctx_, {.ExplorationID = " explore-live-t1 ",
                                                      .EnterpriseCode = "ent",
                                                      .UserID = "user",
                                                      .ExpertGuidance = " Orders "});
  ASSERT_TRUE(guided) << guided.error().text();
  // A failed model turn is reported as a status inside a successful result, so the session can go
  // on with the next request.
  EXPECT_EQ(guided->Status, "error_paused");
  // The guidance is trimmed and comes first. The "orders" left by the web_back answer differs from
  // it by case alone and is not kept beside it, so there are two entries and not three.
  EXPECT_EQ(guided->RemainingFrontier, (std::vector<std::string>{"Orders", "Reports"}));
  EXPECT_EQ(guided->RecordingID, rec1) << "a ready session opens no recording";
  EXPECT_EQ(Note(s, "status"), "turn_timeout_recovered");

  auto write = service_->StepLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(write) << write.error().text();
  // A click that would save data is left out and noted, and the exploration carries on without a
  // pause.
  EXPECT_EQ(write->Status, "exploring");
  EXPECT_EQ(Note(s, "status"), "skipped_side_effect_boundary");
  int64_t blocked_before = 0;
  {
    std::lock_guard lock(s->mu);
    blocked_before = s->accumulator.blocked();
  }
  // Neither the failed turn nor the save that was left out raises the counter.
  EXPECT_EQ(blocked_before, 1) << "only the login block counted";

  auto fill = service_->StepLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(fill) << fill.error().text();
  // The start request defined no "nickname". Unlike a stale selector or a save, this mistake
  // pauses the session and raises the blocked count from 1 to 2.
  EXPECT_EQ(fill->Status, "error_paused");
  EXPECT_EQ(Note(s, "error"), "software_robot_exploration_action_parameter_invalid");
  {
    std::lock_guard lock(s->mu);
    EXPECT_EQ(s->accumulator.blocked(), 2);
    // Asks the page itself, since the output alone could not prove that the field stayed empty.
    // The result holds an optional value, hence the two checks and the double dereference.
    auto value = s->browser->Evaluate(ctx_, "document.getElementById('nick').value");
    ASSERT_TRUE(value && *value);
    EXPECT_EQ(j::Write(**value).value_or(""), R"("")") << "nothing was typed";
  }

  auto refreshed = service_->RefreshLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(refreshed);
  // Refresh hands the page back to the user whatever the last status was. It asks no model, so the
  // next Step still gets the first "completed" answer.
  EXPECT_EQ(refreshed->Status, "waiting_human");
  EXPECT_EQ(refreshed->HumanType, "login_or_gate");
  EXPECT_FALSE(refreshed->ScreenshotDataURL.empty());

  auto done = service_->StepLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Status, "completed");
  // The answer's reason was blank, so the default sentence is used.
  EXPECT_EQ(done->Reason, "探索已完成全部可见业务分支。");

  auto report = service_->FinishLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->RecordingID, rec1);
  // The status comes from the model having answered "completed" before the finish.
  EXPECT_EQ(report->Report.CoverageStatus, "agent_declared_complete");
  EXPECT_EQ(report->Report.ExplorationScope, kLiveDefaultScope);
  EXPECT_EQ(report->Report.ReportRef, report->ReportRef);
  // Eight recorded turns (the failed one is not): 10 input, 4 cached each.
  EXPECT_EQ(report->Report.Usage.at("input_tokens"), 80);
  // 80 - 8 * 4 = 48.
  EXPECT_EQ(report->Report.Usage.at("non_cached_input_tokens"), 48);
  EXPECT_EQ(RecordingStatus(rec1), "stopped");

  // The recording is already stopped, so a second finish is refused and the first report stays as
  // it is. The session itself remains registered, which the next Step relies on.
  auto again = service_->FinishLiveExploration(ctx_, "explore-live-t1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "software_robot_recording_stop_forbidden");

  // Counted before the call, so that an extra model turn would show as a difference.
  const std::size_t turns_before = TurnInputs().size();
  auto after = service_->StepLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "completed");
  EXPECT_EQ(after->Reason, "探索已完成");
  EXPECT_EQ(TurnInputs().size(), turns_before) << "a finished session asks no model";

  // Reopen: a recording of its own, the graph kept, a second report.
  auto reopened = service_->GuideLiveExploration(
      ctx_, {.ExplorationID = "explore-live-t1", .EnterpriseCode = "ent", .UserID = "user"});
  ASSERT_TRUE(reopened) << reopened.error().text();
  // The first recording is stopped and cannot take more evidence.
  EXPECT_NE(reopened->RecordingID, rec1);
  EXPECT_EQ(reopened->States.size(), done->States.size());
  // Without new guidance the model is told to carry on from the page the user has open.
  EXPECT_EQ(Note(s, "status"), "expert_browser_navigation_continue");
  const std::vector<j::Object> inputs = TurnInputs();
  // This Guide gave no guidance, so the text of the earlier one is still sent, in its trimmed
  // form.
  EXPECT_EQ(*inputs.back().FindString("expert_guidance"), "Orders") << "guidance stays until replaced";
  auto second = service_->FinishLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(second->RecordingID, reopened->RecordingID);
  // The second report covers the whole graph and not just what was seen since the reopening.
  EXPECT_EQ(second->Report.States.size(), done->States.size());
  EXPECT_NE(second->ReportRef, report->ReportRef);
}

TEST_F(LiveExplore, StartRefusalsOpenNothing) {
  Model({turnOf(decision("blocked", j::Value(), false, "请登录"))});
  auto first = service_->StartLiveExploration(ctx_, StartRequest());
  ASSERT_TRUE(first) << first.error().text();
  // The same owner and id give the same recording id, and the store refuses to open it twice.
  auto twice = service_->StartLiveExploration(ctx_, StartRequest());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(), "software_robot_recording_session_exists");

  // A start page outside the target origin and a blank start page are refused with different
  // codes.
  struct Case {
    std::string name, origin, start;
    std::string code;
  } cases[] = {
      {"other host", pages_.origin(), "http://other.test/", "software_robot_exploration_origin_invalid"},
      {"blank start", pages_.origin(), " ", "software_robot_exploration_request_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rq = StartRequest();
    // An id of its own for each case, so the refusal cannot come from the session that exists
    // already.
    rq.ExplorationID = "explore-live-" + c.name;
    rq.TargetOrigin = c.origin;
    rq.StartURL = c.start;
    auto r = service_->StartLiveExploration(ctx_, rq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.code);
    // A refused start must not leave a session behind that later calls could find.
    EXPECT_FALSE(service_->liveSessions().find(rq.ExplorationID));
  }
  // This service lacks the store and the provider alike, and the answer shows that the store is
  // checked first.
  Service bare(cfg_, nullptr, nullptr, nullptr);
  EXPECT_EQ(bare.StartLiveExploration(ctx_, StartRequest()).error().text(),
            "software_robot_exploration_not_ready");
  Service no_provider(cfg_, store_.get(), nullptr, nullptr);
  EXPECT_EQ(no_provider.StartLiveExploration(ctx_, StartRequest()).error().text(),
            "software_robot_exploration_provider_not_configured");
  // These four share one signature, so a list of member pointers covers them; Finish returns
  // another type and is checked apart.
  for (auto call : {&Service::StepLiveExploration, &Service::ResumeLiveExploration,
                    &Service::RefreshLiveExploration, &Service::SkipLiveExplorationFrontier}) {
    auto r = (service_.get()->*call)(ctx_, "explore-live-unknown");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "software_robot_live_exploration_not_found");
  }
  EXPECT_EQ(service_->FinishLiveExploration(ctx_, "nope").error().text(),
            "software_robot_live_exploration_not_found");
}

TEST_F(LiveExplore, BudgetPausesAndTheControlsWidenTheLimits) {
  // The single answer repeats for each later turn, so the test can run as many as it needs.
  Model({turnOf(decision("blocked", j::Value(), false, "请登录"))});
  ASSERT_TRUE(service_->StartLiveExploration(ctx_, StartRequest()));
  auto s = Session();
  {
    std::lock_guard lock(s->mu);
    // Puts the session right at its default limit instead of running 240 turns.
    s->stepCount = 240;
  }
  // The limit is reached at 240 itself. The paused Step counts too, so the second one reports 241.
  for (int shown : {240, 241}) {
    auto paused = service_->StepLiveExploration(ctx_, "explore-live-t1");
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->Status, "waiting_human");
    EXPECT_EQ(paused->HumanType, "step_budget_paused");
    EXPECT_TRUE(paused->Reason.starts_with("已连续探索 " + std::to_string(shown) + " 步")) << paused->Reason;
  }
  {
    std::lock_guard lock(s->mu);
    s->stepCount = 3;
    // The number of states seen so far becomes the limit, so the graph is full although only 3 of
    // 240 steps are used.
    s->request.MaximumStates = static_cast<int64_t>(s->accumulator.stateCount());
  }
  auto states = service_->StepLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(states);
  EXPECT_EQ(states->HumanType, "step_budget_paused") << "the state limit pauses with steps left";
  EXPECT_TRUE(states->Reason.starts_with("已连续探索 3 步")) << states->Reason;
  {
    std::lock_guard lock(s->mu);
    // Five steps are left, so the limit is not yet reached when Resume comes.
    s->stepCount = 235;
  }
  ASSERT_TRUE(service_->ResumeLiveExploration(ctx_, "explore-live-t1"));
  {
    std::lock_guard lock(s->mu);
    // Resume adds to the limit: 240 + 240 = 480.
    EXPECT_EQ(s->request.MaximumSteps, 480);
    // Resume ran a turn and changed both numbers, so they are set back to give Guide the same
    // start.
    s->stepCount = 235;
    s->request.MaximumSteps = 240;
  }
  ASSERT_TRUE(service_->GuideLiveExploration(
      ctx_, {.ExplorationID = "explore-live-t1", .EnterpriseCode = "ent", .UserID = "user"}));
  std::lock_guard lock(s->mu);
  // Guide counts from the steps taken and not from the old limit: 235 + 240 = 475.
  EXPECT_EQ(s->request.MaximumSteps, 475);
}

// The user left the authorised origin: Refresh still answers with the last page seen and
// a picture of what the browser shows now.
TEST_F(LiveExplore, RefreshOfAnUnobservablePage) {
  Model({turnOf(decision("blocked", j::Value(), true, "需要确认"))});
  ASSERT_TRUE(service_->StartLiveExploration(ctx_, StartRequest("/live_home.html")));
  // A second server has another port and is therefore another origin.
  et::FixturePages elsewhere;
  auto s = Session();
  {
    std::lock_guard lock(s->mu);
    ASSERT_TRUE(
        s->browser->Call(ctx_, "Page.navigate", j::Object{{"url", elsewhere.origin() + "/index.html"}}));
    // A failed or odd evaluation gives an empty string, which equals no origin, so the loop below
    // keeps polling while the browser is between two pages.
    auto origin = [&] {
      auto v = s->browser->Evaluate(ctx_, "location.origin");
      return v && *v && (*v)->IsString() ? (*v)->AsString() : std::string();
    };
    while (!ctx_.Done() && origin() != elsewhere.origin()) ctx_.WaitFor(std::chrono::milliseconds(50));
  }
  auto refreshed = service_->RefreshLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->Status, "waiting_human");
  EXPECT_EQ(refreshed->HumanType, "login_or_gate");
  // The title is still the one of the workspace, as a failed observation leaves the old one in
  // place.
  EXPECT_EQ(refreshed->CurrentPageTitle, "工作台");
  EXPECT_FALSE(refreshed->ScreenshotDataURL.empty());
}

// A second start on the same origin, written with another case and a trailing "/",
// takes the first one's browser; a Guide from another owner finds nothing.
TEST_F(LiveExplore, HandOverAndOwnership) {
  Model({turnOf(decision("blocked", j::Value(), false, "请登录"))});
  ASSERT_TRUE(service_->StartLiveExploration(ctx_, StartRequest()));
  auto first = Session();
  // Kept as a bare address, to prove later that the window was moved and not opened again.
  webautomation::Session* window = first->browser.get();
  auto rq = StartRequest();
  rq.ExplorationID = "explore-live-t2";
  rq.TargetOrigin = "HTTP://" + pages_.origin().substr(7) + "/";
  auto second = service_->StartLiveExploration(ctx_, rq);
  ASSERT_TRUE(second) << second.error().text();
  {
    std::lock_guard lock(first->mu);
    // The first session stays registered but without a browser, so one window is not driven by two
    // sessions.
    EXPECT_EQ(first->browser, nullptr);
  }
  EXPECT_EQ(Session("explore-live-t2")->browser.get(), window);

  auto theirs = service_->GuideLiveExploration(
      ctx_, {.ExplorationID = "explore-live-t2", .EnterpriseCode = "ent", .UserID = "mallory"});
  ASSERT_FALSE(theirs);
  // A foreign owner gets the same answer as for an unknown id and so does not learn that the
  // session exists.
  EXPECT_EQ(theirs.error().text(), "software_robot_live_exploration_not_found");
  // The refused Guide neither reopened nor replaced the session.
  EXPECT_EQ(Session("explore-live-t2")->recordingID, second->RecordingID);
}

// Path A failing at the model session: the new recording is aborted and the browser
// is back on the session's grant, so later turns still observe.
TEST_F(LiveExplore, AFailedReopenLeavesTheSessionUsable) {
  // Start uses up the first thread/start, which succeeds; the reopening Guide makes the second,
  // which fails.
  Model({turnOf(decision("blocked", j::Value(), false, "请登录")),
         turnOf(decision("blocked", j::Value(), false, "请登录"))},
        /*failing_thread_start=*/2);
  ASSERT_TRUE(service_->StartLiveExploration(ctx_, StartRequest()));
  // Finishing first is what forces the Guide to open a new recording and a new model session.
  ASSERT_TRUE(service_->FinishLiveExploration(ctx_, "explore-live-t1"));
  auto s = Session();
  // Copied before the Guide, because the reopening may put another grant in its place.
  const std::string grant = s->request.TargetGrantID;
  auto reopened = service_->GuideLiveExploration(
      ctx_, {.ExplorationID = "explore-live-t1", .EnterpriseCode = "ent", .UserID = "user"});
  ASSERT_FALSE(reopened);
  std::lock_guard lock(s->mu);
  // The session still counts as finished, so a later Guide can try the reopening again.
  EXPECT_TRUE(s->finished);
  EXPECT_EQ(s->request.TargetGrantID, grant);
  const auto statuses = RecordingStatuses();
  // The first recording is stopped and the second aborted, so exactly one matches.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "aborted"), 1);
  // An equal grant id in the request would not be enough: the browser has to accept it as well.
  EXPECT_TRUE(s->browser->Observe(ctx_, grant)) << "the browser is on the session's grant again";
}

// After a restart the id is unknown: the newest report of the same recording seeds the
// graph, and the first turn counts after the restored edges.
TEST_F(LiveExplore, RestoreAfterARestart) {
  // The first answer builds a graph of one edge; the second repeats for both restored sessions and
  // runs no action, so their edge count cannot grow.
  Model({turnOf(decision("action", act("web_click", "#menu-orders"), true, "订单",
                         j::Array{discovery("orders.query", "订单查询", "query", "#menu-orders")},
                         j::Array{"Reports"})),
         turnOf(decision("blocked", j::Value(), true, "需要确认"))});
  ASSERT_TRUE(service_->StartLiveExploration(ctx_, StartRequest("/live_home.html")));
  auto report = service_->FinishLiveExploration(ctx_, "explore-live-t1");
  ASSERT_TRUE(report) << report.error().text();
  const std::size_t edges = report->Report.Edges.size();
  const std::size_t states = report->Report.States.size();
  ASSERT_EQ(edges, 1u);

  // The registry is empty now, while the stored report is still there.
  Restart();
  // The first case finds the report by its recording id; the second leaves that blank and finds it
  // by the owner's origin, whose trailing slash must not matter.
  const struct {
    std::string name, recording, origin;
  } cases[] = {{"same recording", report->RecordingID, pages_.origin()},
               {"same origin, trailing slash", "", pages_.origin() + "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The distance from the start of the array gives "0" and "1", so each case uses an id that is
    // not registered and has to be restored.
    const std::string id = "explore-live-" + std::to_string(&c - cases);
    auto restored = service_->GuideLiveExploration(ctx_, {.ExplorationID = id,
                                                          .RecordingID = c.recording,
                                                          .EnterpriseCode = "ent",
                                                          .UserID = "user",
                                                          .TargetOrigin = c.origin,
                                                          .StartURL = ""});
    ASSERT_TRUE(restored) << restored.error().text();
    EXPECT_EQ(restored->Capabilities.size(), 1u);
    // The restored session observes a page in a new browser, which may add a state to those of the
    // report.
    EXPECT_GE(restored->States.size(), states);
    EXPECT_EQ(restored->Edges.size(), edges);
    const j::Object input = TurnInputs().back();
    // With one restored edge this turn is step 2 and the step limit is 1 + 240 = 241. The state
    // limit likewise starts from the restored states, so an old graph does not use up the new
    // budget.
    EXPECT_EQ(input.FindNumber("step")->AsInt64(), std::optional<int64_t>(edges + 1));
    EXPECT_EQ(input.FindNumber("maximum_steps")->AsInt64(), std::optional<int64_t>(edges + 240));
    EXPECT_EQ(input.FindNumber("maximum_states")->AsInt64(), std::optional<int64_t>(states + 240));
  }
  // An origin that is not a web address is refused before a session is built.
  auto none = service_->GuideLiveExploration(ctx_, {.ExplorationID = "explore-live-bad",
                                                    .EnterpriseCode = "ent",
                                                    .UserID = "user",
                                                    .TargetOrigin = "javascript:alert(1)"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "software_robot_exploration_origin_invalid");
}

// Concurrent Steps on one session run one at a time; concurrent Guides on one
// unregistered id build one session.
TEST_F(LiveExplore, ConcurrentRequests) {
  Model({turnOf(decision("blocked", j::Value(), true, "需要确认"))});
  ASSERT_TRUE(service_->StartLiveExploration(ctx_, StartRequest("/live_home.html")));
  constexpr int kThreads = 3;
  // Filled with a failure, so a thread that wrote no result is noticed below.
  std::vector<base::Result<LiveExplorationTurnOutput>> steps(kThreads, base::Fail("unset"));
  std::vector<base::Result<LiveExplorationTurnOutput>> guides(kThreads, base::Fail("unset"));
  {
    // Leaving this block joins the threads, so the results are complete when they are read. Each
    // thread writes its own element and needs no lock for it.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] { steps[i] = service_->StepLiveExploration(ctx_, "explore-live-t1"); });
      threads.emplace_back([&, i] {
        // One of these calls builds the session while the others wait for it, and then they run
        // their turns on the finished one.
        guides[i] = service_->GuideLiveExploration(ctx_, {.ExplorationID = "explore-live-new",
                                                          .EnterpriseCode = "ent",
                                                          .UserID = "user",
                                                          .TargetOrigin = pages_.origin(),
                                                          .StartURL = pages_.origin() + "/live_home.html"});
      });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_TRUE(steps[i]) << steps[i].error().text();
    ASSERT_TRUE(guides[i]) << guides[i].error().text();
    // Equal recording ids prove that no caller built a session of its own.
    EXPECT_EQ(guides[i]->RecordingID, guides[0]->RecordingID);
  }
  auto s = Session();
  {
    std::lock_guard lock(s->mu);
    // One step from Start and three from the threads; a lower count would mean that two turns
    // overlapped.
    EXPECT_EQ(s->stepCount, 1 + kThreads);
  }
  // One recording belongs to the started session and one to the guided session. A second build
  // would have left a third, even if it had been aborted.
  EXPECT_EQ(RecordingStatuses().size(), 2u) << "one recording per session";
}

}  // namespace live_session_testing
}  // namespace apps::marrowfin::domain::software_robot_authoring
