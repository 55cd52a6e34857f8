// Web robot runs in real headless chromium against a device ledger served on loopback:
// a recorded run that pools its session for the next run, a login that waits for the
// user, a create whose save never answers, left awaiting verification, and a run whose
// browser is killed while a step waits on the server.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "apps/marrowfin/domain/localcapability/web_adapter.h"
#include "apps/marrowfin/domain/localcapability/web_browser_testing.h"
#include "apps/marrowfin/domain/webautomation/test_util.h"
#include "base/http/server.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/testkit/json_object.h"
#include "base/testkit/temp_dir.h"

namespace json = base::json;

namespace apps::marrowfin::domain::localcapability {
namespace {

namespace fs = std::filesystem;
namespace sr = software_robot;
using namespace std::chrono_literals;

using base::testkit::JsonObject;

// A definition that does not decode is recorded as a failure and replaced by an empty one, because
// a function returning a value cannot use the ASSERT macros.
sr::Definition Decode(const std::string& text) {
  auto def = sr::DecodeDefinition(text);
  EXPECT_TRUE(def.has_value()) << def.error().text();
  return def.value_or(sr::Definition{});
}

// The base class supplies the browser setup, the runtime and the served origin. This fixture adds
// a directory per test, a run target that permits commits, a hook for requests that hang, and one
// time limit shared by all the waits in a test.
class WebBrowserTest : public testing::BrowserTest {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    // A fatal failure inside StartBrowser returns only from that function. The wrapper turns it
    // into a fatal failure here as well, so no test body runs without a browser. The lambda looks
    // up on_hang_ at each request, which lets a test set the hook after the server has started.
    ASSERT_NO_FATAL_FAILURE(StartBrowser({}, dir_.string(), [this] {
      if (on_hang_) on_hang_();
    }));
  }
  // Each run gets the scoped commit policy and a grant, because the robots here do save. Tests
  // vary just the page and the run's parameters.
  webReplayTarget Target(std::string path, const char* params = "{}") {
    return {.StartURL = origin_ + path,
            .Origin = origin_,
            .TargetGrantID = "grant-run",
            .SideEffectPolicy = "allow_scoped_commit",
            .SideEffectGrantID = "se-grant",
            .Parameters = JsonObject(params)};
  }
  // Polls until the expression yields true, for at most 400 waits of 50 ms, about 20 seconds plus
  // the time of the evaluations, or until the context ends. The page updates itself
  // asynchronously, so a single look could come too early.
  bool PageSays(WebSession& s, const base::Context& ctx, const std::string& expression) {
    for (int i = 0; i < 400 && !ctx.Done(); ++i) {
      auto v = s.browser()->Evaluate(ctx, expression);
      // Three things must hold in turn: the call succeeded, it returned a value, and the value is
      // a boolean true. A failed evaluation or another type counts as not yet, and is tried again.
      if (v && *v && (*v)->IsBool() && (*v)->AsBool()) return true;
      ctx.WaitFor(50ms);
    }
    return false;
  }

  base::testkit::TempDir temp_{"lc-web"};  // removed when the test ends
  fs::path dir_;
  std::function<void()> on_hang_;  // what the server does when a page asks "/hang"
  // The 150 seconds start when the fixture is built and cover browser start and all runs of the
  // test together, not each run.
  base::Context ctx_ = base::Context::WithTimeout(base::Context::Background(), 150s);
};

// A recorded robot: open the add dialog, type the name, save.
std::string RecordedDefinition() {
  // The two states differ only in whether #dialog has the class hidden. Each has one anchor of
  // weight 1 and needs a score of 0.9, so the anchor must be seen. The steps carry no step_kind,
  // just a parameter or the side_effect mark that makes the save a commit. The save must lead back
  // to the list state, which proves that the dialog closed.
  return R"json({"schema":"tessiva.software_robot_definition.v1","robot_id":"ledger.recorded-add","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/ledger"},
    "states":[{"state_id":"list","name":"List","recognition":{"required_anchors":[{"element_ref":"closed-dialog","weight":1}],"minimum_score":0.9}},
              {"state_id":"dialog","name":"Dialog","recognition":{"required_anchors":[{"element_ref":"open-dialog","weight":1}],"minimum_score":0.9}}],
    "elements":[
      {"element_id":"closed-dialog","name":"closed","state_refs":["list"],"locators":[{"locator_id":"css.closed","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#dialog.hidden"}}]},
      {"element_id":"open-dialog","name":"open","state_refs":["dialog"],"locators":[{"locator_id":"css.open","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#dialog:not(.hidden)"}}]},
      {"element_id":"add","name":"Add","state_refs":["list"],"locators":[{"locator_id":"css.add","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#add"}}]},
      {"element_id":"name","name":"Name","state_refs":["dialog"],"locators":[{"locator_id":"css.name","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"body>div>#f-name"}}]},
      {"element_id":"ok","name":"OK","state_refs":["dialog"],"locators":[{"locator_id":"css.ok","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#ok"}}]}],
    "transitions":[
      {"transition_id":"open","from_state":"list","to_state":"dialog","action":{"type":"click","target_element_ref":"add"},"postconditions":[{"type":"state","state_ref":"dialog"}],"risk":{"level":"low"}},
      {"transition_id":"type","from_state":"dialog","to_state":"dialog","action":{"type":"fill","target_element_ref":"name","arguments":{"parameter_ref":"device_name"}},"postconditions":[{"type":"element_present","element_ref":"name"}],"risk":{"level":"low"}},
      {"transition_id":"save","from_state":"dialog","to_state":"list","action":{"type":"click","target_element_ref":"ok","arguments":{"side_effect":true}},"postconditions":[{"type":"state","state_ref":"list"}],"risk":{"level":"medium"}}],
    "operations":[{"operation_id":"add-device","name":"Add","entry_states":["list"],"steps":[{"transition_ref":"open"},{"transition_ref":"type"},{"transition_ref":"save"}]}]})json";
}

// Two runs save one device each through the same browser. The page log is matched as "commits=1 "
// with its trailing space, so a count of 10 would not pass. A count of 2 after the second run also
// shows that the page and its data survived in between.
TEST_F(WebBrowserTest, RecordedRunPoolsItsSessionForTheNextRun) {
  const sr::Definition def = Decode(RecordedDefinition());
  auto first = executeWebCandidateWithExtras(ctx_, *runtime_, def, "add-device",
                                             Target("/console.html", R"({"device_name":"新泵"})"), nullptr);
  ASSERT_FALSE(first.outcome.error) << first.outcome.error->text();
  EXPECT_EQ(first.outcome.trace.status, "succeeded");
  ASSERT_EQ(first.outcome.trace.steps->size(), 3u);
  EXPECT_FALSE(first.adapter->reusedPoolSession);
  // The browser's directory is derived from the origin, so later runs and lookups of the same
  // origin arrive at the same place without being told.
  EXPECT_EQ(first.adapter->session->browser()->config().RuntimeDirectory,
            resolveOriginRuntimeDir(dir_.string(), origin_, ""));
  // The pool is keyed by the normalised origin, so a lookup must apply the same function; the raw
  // origin could miss the entry.
  auto pooled = runtime_->pooledSession(normalizeOriginKey(origin_));
  ASSERT_EQ(pooled, first.adapter->session);
  // The ledger pages its rows; its log counts the saves.
  EXPECT_TRUE(
      PageSays(*pooled, ctx_, "document.getElementById('log').textContent.indexOf('commits=1 ') === 0"));

  // The next run of the origin finds the browser open (the same page and its data).
  auto second = executeWebCandidateWithExtras(ctx_, *runtime_, def, "add-device",
                                              Target("/console.html", R"({"device_name":"新阀"})"), nullptr);
  ASSERT_FALSE(second.outcome.error) << second.outcome.error->text();
  // The flag shows that the session came from the pool, and the pointer comparison shows that it
  // is the very same one.
  EXPECT_TRUE(second.adapter->reusedPoolSession);
  EXPECT_EQ(second.adapter->session, pooled);
  EXPECT_TRUE(
      PageSays(*pooled, ctx_, "document.getElementById('log').textContent.indexOf('commits=2 ') === 0"));

  // A closed pooled browser is dropped and replaced by the next acquisition.
  ASSERT_TRUE(pooled->Close());
  auto next = AcquireWebSession(ctx_, *runtime_, Target("/console.html"),
                                resolveOriginRuntimeDir(dir_.string(), origin_, ""));
  ASSERT_TRUE(next.has_value()) << next.error().text();
  EXPECT_FALSE(next->reused);
  // The test still holds the closed session through pooled, so its address cannot be reused and
  // different pointers really mean a new browser.
  EXPECT_NE(next->session, pooled);
}

// Opening the login window blocks until someone signs in, so it runs on its own thread while the
// test thread plays the user. The two meet through the pool, where the session can be found while
// the login is still waiting.
TEST_F(WebBrowserTest, LoginWindowWaitsUntilTheUserHasSignedIn) {
  // Starts as a failure so that a call that never finishes its work cannot pass for a success. It
  // is read only after the thread has been joined.
  base::Result<json::Object> opened = base::Fail("not run");
  std::atomic<bool> done{false};
  std::thread window([&] {
    opened = OpenWebLoginSession(ctx_, *runtime_, origin_ + "/login.html", origin_, false, true);
    // Set after the result is stored. If opening fails early, the loop below stops at once instead
    // of waiting out its full minute.
    done = true;
  });
  // The user: once the window is there, signs in on the page.
  std::shared_ptr<WebSession> session;
  // Up to 1200 waits of 50 ms, about 60 seconds for a real browser to start and reach the pool.
  for (int i = 0; i < 1200 && !session && !done; ++i) {
    session = runtime_->pooledSession(normalizeOriginKey(origin_));
    if (!session) ctx_.WaitFor(50ms);
  }
  if (!session) {
    // The join must come before FAIL returns, because destroying a thread that is still joinable
    // ends the whole program.
    window.join();
    FAIL() << "the login window never opened: " << (opened ? "opened" : opened.error().text());
  }
  // click() returns undefined, so the comma expression gives the evaluation a plain true as its
  // value.
  auto clicked = session->browser()->Evaluate(ctx_, "document.getElementById('sign-in').click(), true");
  // EXPECT and not ASSERT: an early return here would skip the join below.
  EXPECT_TRUE(clicked.has_value()) << clicked.error().text();
  window.join();
  ASSERT_TRUE(opened.has_value()) << opened.error().text();
  EXPECT_EQ(*opened->FindString("status"), "opened");
  EXPECT_EQ(opened->FindBool("authenticated"), true);
  EXPECT_FALSE(opened->FindString("detected_account")->empty());
  EXPECT_EQ(*opened->FindString("target_origin"), origin_);
}

// A white-box create robot: open the dialog, fill the name from the contract, save.
std::string CreateDefinition() {
  // Steps name their targets by button text or field label and carry a step_kind, while the states
  // are still recognised by css anchors. The contract makes this a create with name as the
  // business key, read back from column 名称. That is what lets an unanswered save be looked up
  // later by the name that was typed.
  return R"json({"schema":"tessiva.software_robot_definition.v1","robot_id":"ledger.create-device","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/ledger"},
    "states":[{"state_id":"state_01","name":"List","recognition":{"required_anchors":[{"element_ref":"list-anchor","weight":1}],"minimum_score":0.5}},
              {"state_id":"state_dialog","name":"Dialog","recognition":{"required_anchors":[{"element_ref":"dialog-anchor","weight":1}],"minimum_score":0.5}},
              {"state_id":"state_done","name":"Done","recognition":{"required_anchors":[{"element_ref":"done-anchor","weight":1}],"minimum_score":0.5}}],
    "elements":[
      {"element_id":"list-anchor","name":"list","state_refs":["state_01"],"locators":[{"locator_id":"l","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#rows"}}]},
      {"element_id":"dialog-anchor","name":"dialog","state_refs":["state_dialog"],"locators":[{"locator_id":"d","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#dialog"}}]},
      {"element_id":"done-anchor","name":"done","state_refs":["state_done"],"locators":[{"locator_id":"o","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"main"}}]},
      {"element_id":"add","name":"Add","state_refs":["state_01"],"locators":[{"locator_id":"add","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"open_modal","button_text":"新增"}}]},
      {"element_id":"name","name":"Name","state_refs":["state_dialog"],"locators":[{"locator_id":"name","type":"dom","priority":1,"confidence":0.9,"properties":{"field_label":"名称","form_scope":"dialog"}}]},
      {"element_id":"ok","name":"OK","state_refs":["state_dialog"],"locators":[{"locator_id":"ok","type":"dom","priority":1,"confidence":0.9,"properties":{"step_kind":"modal_commit","button_text":"确定"}}]}],
    "transitions":[
      {"transition_id":"open","from_state":"state_01","to_state":"state_dialog","action":{"type":"invoke","target_element_ref":"add","arguments":{"step_kind":"open_modal","step_title":"打开新增"}},"postconditions":[{"type":"state","state_ref":"state_dialog"}],"risk":{"level":"low"}},
      {"transition_id":"fill","from_state":"state_dialog","to_state":"state_dialog","action":{"type":"set_value","target_element_ref":"name","arguments":{"step_kind":"form_field","parameter_ref":"name","step_title":"名称"}},"postconditions":[{"type":"state","state_ref":"state_dialog"}],"risk":{"level":"low"}},
      {"transition_id":"save","from_state":"state_dialog","to_state":"state_done","action":{"type":"invoke","target_element_ref":"ok","arguments":{"step_kind":"modal_commit","step_title":"保存"}},"postconditions":[{"type":"state","state_ref":"state_done"}],"risk":{"level":"high","confirmation_action":"confirm_save"}}],
    "operations":[{"operation_id":"create-device","name":"Create","entry_states":["state_01"],"steps":[{"transition_ref":"open"},{"transition_ref":"fill"},{"transition_ref":"save"}]}],
    "metadata":{"compiler_schema_version":"whitebox.v1","capability_contract":{"contract_kind":"create","key_columns":["编号"],
      "business_key_fields":["name"],
      "fields":[{"name":"name","label":"名称","role":"mutation_field","control_type":"text","required":true,"readback_column":"名称"}]}}})json";
}

// A save without an answer may or may not have been written, so the run must neither report a
// plain failure nor claim success. The test then asks the page about a different name, which must
// not be taken as found.
TEST_F(WebBrowserTest, AnUnansweredSaveAwaitsVerification) {
  const sr::Definition def = Decode(CreateDefinition());
  auto run = executeWebCandidateWithExtras(ctx_, *runtime_, def, "create-device",
                                           Target("/console.html", R"({"name":"挂起"})"), nullptr);
  // The run itself ends without an error; the open question is held in commitStatus. The long
  // message gathers the adapter's last code, the number of steps done and the last step error,
  // since a failure in a real browser is hard to repeat.
  ASSERT_FALSE(run.outcome.error) << run.outcome.error->text() << " " << run.adapter->lastErrorCode
                                  << " step "
                                  << run.outcome.trace.steps.value_or(std::vector<sr::StepTrace>{}).size()
                                  << " " << json::Write(json::Value(run.adapter->lastStepError)).value_or("");
  // The save was sent but never answered: the write awaits verification.
  EXPECT_EQ(run.adapter->commitStatus, kPendingVerification);
  // The key is worked out from the contract's business_key_fields: the parameter name with value
  // 挂起 becomes the single pair name and 挂起.
  EXPECT_EQ(run.adapter->normalizedInput.business_key, (StringMap{{"name", "挂起"}}));

  ExecutionLedgerEntry entry;
  entry.business_key = run.adapter->normalizedInput.business_key;
  entry.request_snapshot = run.adapter->normalizedInput;
  entry.status = std::string(kPendingVerification);
  // A request that never reached the page is not verified.
  entry.business_key = {{"name", "从未保存"}};
  // The snapshot has to change along with the entry, because the check takes the key of the
  // earlier request from it. Leaving 挂起 there would look for the wrong record.
  entry.request_snapshot->business_key = entry.business_key;
  // The adapter's own input still says 挂起. It is passed as the current request, and the entry's
  // name must win over it.
  auto missing = verifyPendingExecutionOnPage(ctx_, *runtime_, def,
                                              Target("/console.html", R"({"keep_browser_open":true})"),
                                              run.adapter->contract, run.adapter->normalizedInput, entry);
  EXPECT_FALSE(missing.verified);
}

// A recorded robot that presses the page's button, whose handler asks the server.
std::string AskDefinition() {
  // Start and end are the same state, recognised by the button itself, so only the postcondition
  // on #answer tells whether the press worked. The transition has no arguments at all, which makes
  // this a plain recorded click.
  return R"json({"schema":"tessiva.software_robot_definition.v1","robot_id":"requests.ask","version":1,
    "application_binding":{"platform":"web","managed_app_ref":"managed-app://web/requests"},
    "states":[{"state_id":"page","name":"Page","recognition":{"required_anchors":[{"element_ref":"ask","weight":1}],"minimum_score":0.9}}],
    "elements":[
      {"element_id":"ask","name":"Ask","state_refs":["page"],"locators":[{"locator_id":"css.ask","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#ask"}}]},
      {"element_id":"answer","name":"Answer","state_refs":["page"],"locators":[{"locator_id":"css.answer","type":"css","priority":1,"confidence":0.9,"properties":{"selector":"#answer"}}]}],
    "transitions":[
      {"transition_id":"press","from_state":"page","to_state":"page","action":{"type":"click","target_element_ref":"ask"},"postconditions":[{"type":"element_present","element_ref":"answer"}],"risk":{"level":"low"}}],
    "operations":[{"operation_id":"ask","name":"Ask","entry_states":["page"],"steps":[{"transition_ref":"press"}]}]})json";
}

// The browser is killed by the server while it handles the page's request, so the loss falls in
// the middle of a step and not between two runs.
TEST_F(WebBrowserTest, ABrowserKilledDuringARunEndsItWithOneCode) {
  // This must be the same directory the run will use, because the browser to kill is found through
  // it.
  const fs::path runtime = resolveOriginRuntimeDir(dir_.string(), origin_, "");
  // The path is captured by value, so the hook does not depend on the test's local variable.
  // EXPECT reports a kill that found no browser, which would otherwise leave the test waiting for
  // a crash that never comes.
  on_hang_ = [runtime] { EXPECT_TRUE(webautomation::testing::KillSessionBrowser(runtime)); };
  const sr::Definition def = Decode(AskDefinition());
  auto killed = executeWebCandidateWithExtras(ctx_, *runtime_, def, "ask", Target("/block.html"), nullptr);
  ASSERT_TRUE(killed.outcome.error);
  // The error text, the adapter's last code and the trace must agree, so that a caller sees one
  // cause wherever it looks and not a secondary timeout.
  EXPECT_EQ(killed.outcome.error->text(), webautomation::kErrBrowserExited);
  EXPECT_EQ(killed.adapter->lastErrorCode, webautomation::kErrBrowserExited);
  EXPECT_EQ(killed.outcome.trace.error_code, webautomation::kErrBrowserExited);

  // The next run of the origin gets a browser of its own.
  on_hang_ = nullptr;
  // The hook has been cleared, so this time the request is answered. The same definition and
  // target are used again to show that the lost browser left nothing behind that blocks the
  // origin.
  auto next = executeWebCandidateWithExtras(ctx_, *runtime_, def, "ask", Target("/block.html"), nullptr);
  ASSERT_FALSE(next.outcome.error) << next.outcome.error->text();
  // The dead session must not be handed out from the pool again; a reused one would fail on its
  // first step.
  EXPECT_FALSE(next.adapter->reusedPoolSession);
  EXPECT_TRUE(
      PageSays(*next.adapter->session, ctx_, "document.getElementById('answer').textContent === 'answered'"));
}

}  // namespace
}  // namespace apps::marrowfin::domain::localcapability
