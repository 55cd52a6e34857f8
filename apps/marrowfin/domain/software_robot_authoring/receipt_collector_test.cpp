/*
 * Runs the collector against a headless Chromium, a recording store in a temporary directory and
 * fixture pages served on loopback. The fixture starts the recording first, then the browser, then
 * the collector, and all three share one grant and one origin. Tests send tool calls or decisions
 * through the collector and look at the outcome from up to three sides: the page through a script,
 * the events read back from the store, and the receipts the collector kept. The retry test swaps
 * in a fake clock, so five seconds of retries pass without real waiting.
 */
#include "apps/marrowfin/domain/software_robot_authoring/receipt_collector.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "apps/marrowfin/domain/softwarerobotrecording/store.h"
#include "apps/marrowfin/domain/webautomation/session.h"
#include "base/file.h"
#include "base/http/server.h"
#include "base/json/text_form.h"
#include "base/testkit/temp_dir.h"

namespace apps::marrowfin::domain::software_robot_authoring {
namespace {

namespace j = base::json;
namespace cx = veskcore::codexappserver;
namespace rec = softwarerobotrecording;
namespace web = webautomation;

constexpr std::string_view kCollectorRecording = "rec-collector";

// The module's fixture pages on a loopback origin.
class CollectorPages {
 public:
  CollectorPages()
      : server_([](base::http::Request& rq, base::http::Response& rs) {
          std::string name = rq.path == "/" ? "/index.html" : rq.path;
          // A path with ".." anywhere in it is answered like a missing file, with 404. "/" becomes
          // "/index.html", which is read from the app directory of the test data.
          auto body = name.find("..") == std::string::npos
                          ? base::ReadFile(std::string(TESSIVA_TESTDATA_DIR) + "/app" + name)
                          : base::Result<std::string>(base::Fail("not_found"));
          if (!body) {
            rs.status = 404;
            return;
          }
          // The type is fixed, so whatever lies in the app directory is served as HTML.
          rs.headers.Add("Content-Type", "text/html; charset=utf-8");
          // Keeps the browser from storing a page, so each load comes from this server.
          rs.headers.Add("Cache-Control", "no-store");
          rs.body = std::move(*body);
        }) {
    // Port 0 lets the system pick a free port, so test processes running at once don't collide.
    // The real port is known only after this call, and origin() depends on it.
    auto st = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(st.has_value()) << st.error().text();
  }
  std::string origin() const { return "http://" + server_.address(); }

 private:
  base::http::Server server_;
};

// One recording, one headless browser on the fixture's start page, one collector.
class ReceiptCollectorBrowser : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp early. The test body is then skipped but TearDown still runs,
  // which is why TearDown checks browser_ before closing it.
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "headless chromium is needed";
    auto store = rec::Store::New(dir_.path() / "recordings");
    ASSERT_TRUE(store.has_value()) << store.error().text();
    store_ = std::move(*store);
    // The grant and origin here have to match the browser's configuration below, as the same scope
    // is handed to the store and to the collector.
    scope_ = rec::TargetScope{.authorization_receipt = "interaction-1",
                              .kind = "web",
                              .origin = pages_.origin(),
                              .target_grant_id = "grant-1"};
    auto started =
        store_->Start(kCollectorRecording, "ent", "user", "run-1", "web://" + pages_.origin(), scope_, {});
    ASSERT_TRUE(started.has_value()) << started.error().text();
    auto session = web::Session::Start(
        ctx_, web::Config{.BrowserExecutable = std::string(TESSIVA_TESTDATA_DIR) + "/chromium.sh",
                          .RuntimeDirectory = (dir_.path() / "browser").string(),
                          .StartURL = pages_.origin() + "/index.html",
                          .TargetGrantID = "grant-1",
                          .AllowedOrigin = pages_.origin(),
                          .SideEffectPolicy = std::string(web::kPolicyStopBeforeCommit),
                          .EvidenceRefPrefix =
                              "local://software-robot-recordings/" + std::string(kCollectorRecording),
                          .Headless = true});
    ASSERT_TRUE(session.has_value()) << session.error().text();
    browser_ = std::shared_ptr<web::Session>(std::move(*session));
    // The collector borrows the store as a raw pointer and shares the browser. clock_ is read here
    // once, so a derived fixture has to set it before this runs.
    collector_ = std::make_unique<receiptCollector>(store_.get(), browser_, std::string(kCollectorRecording),
                                                    "ent", "user", scope_, clock_);
  }
  void TearDown() override {
    // The collector goes first, so nothing can call the browser through it while the browser
    // closes.
    collector_.reset();
    if (browser_) (void)browser_->Close();
  }
  base::Result<cx::ToolResult> Call(std::string tool, j::Object args) {
    // The usual grant is filled in only when the test names none, so a case can still pass
    // "grant-2" to provoke a refusal.
    if (!args.Contains("target_grant_id")) args.Set("target_grant_id", "grant-1");
    return collector_->handle(ctx_, cx::ToolCall{.Tool = std::move(tool), .Arguments = std::move(args)});
  }
  std::string Eval(std::string_view js) {
    auto v = browser_->Evaluate(ctx_, js);
    // A failed script gives a marker text, so the comparison in the test fails with something
    // readable instead of dereferencing an empty result.
    if (!v || !*v) return "<error>";
    return j::DefaultText(**v);
  }
  // Counts what the store holds, independently of the collector's own list. A failed read and a
  // recording without events both count as 0.
  std::size_t StoredEvents() {
    auto s = store_->Read(kCollectorRecording, "ent", "user");
    return s && s->bundle.events ? s->bundle.events->size() : 0;
  }
  // Turns the absent list of a fresh collector into 0, so tests can compare plain counts.
  std::size_t KeptReceipts() const {
    auto r = collector_->Receipts();
    return r ? r->size() : 0;
  }

  // One deadline of 180 seconds covers SetUp and every call of the test, counted from the
  // construction of the fixture.
  base::Context ctx_ = base::Context::WithTimeout(base::Context(), std::chrono::seconds(180));
  // Null means the real clock.
  const base::Clock* clock_ = nullptr;
  // Members are destroyed in reverse order, so the page server and the directory declared here
  // outlast the store and browser that use them.
  CollectorPages pages_;
  base::testkit::TempDir dir_{"collector"};
  std::unique_ptr<rec::Store> store_;
  rec::TargetScope scope_;
  std::shared_ptr<web::Session> browser_;
  std::unique_ptr<receiptCollector> collector_;
};

TEST_F(ReceiptCollectorBrowser, StoresEveryActionWithTheStoresScreenshotReference) {
  EXPECT_FALSE(collector_->Receipts().has_value()) << "a fresh collector has no list at all";

  auto observed = Call("web_observe", {});
  ASSERT_TRUE(observed.has_value()) << observed.error().text();
  ASSERT_TRUE(observed->Success);
  // Refers into observed, which therefore has to stay alive and unchanged while value and receipt
  // are in use.
  const j::Object& value = observed->Value.AsObject();
  ASSERT_NE(value.FindObject("observation"), nullptr);
  EXPECT_EQ(j::DefaultText(value.FindObject("observation")->Find("title")), "Workbench");
  const j::Object* receipt = value.FindObject("receipt");
  ASSERT_NE(receipt, nullptr);
  const std::string ref = j::DefaultText(receipt->Find("screenshot_ref"));
  EXPECT_EQ(ref, "local://software-robot-recordings/" + std::string(kCollectorRecording) +
                     "/screenshots/000001-0.png");

  // Values are typed trimmed; the select takes a value of its options.
  auto filled = Call("web_fill",
                     {{"selector", " #customer "}, {"value", "  Acme  "}, {"parameter_name", " customer "}});
  ASSERT_TRUE(filled.has_value()) << filled.error().text();
  EXPECT_EQ(Eval("document.getElementById('customer').value"), "Acme");
  auto selected =
      Call("web_select", {{"selector", "#region"}, {"value", "south"}, {"parameter_name", "region"}});
  ASSERT_TRUE(selected.has_value()) << selected.error().text();
  EXPECT_EQ(Eval("document.getElementById('region').value"), "south");
  auto clicked = Call("web_click", {{"selector", "#orders"}});
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();

  auto kept = collector_->Receipts();
  ASSERT_TRUE(kept.has_value());
  // One receipt each for observe, fill, select and click, in that order. The store has to hold the
  // same number of events.
  ASSERT_EQ(kept->size(), 4u);
  auto session = store_->Read(kCollectorRecording, "ent", "user");
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(session->bundle.events.has_value());
  ASSERT_EQ(session->bundle.events->size(), 4u);
  for (std::size_t i = 0; i < kept->size(); ++i) {
    SCOPED_TRACE(i);
    // Sequences start at 1 while the list starts at 0: the click, at index 3, has sequence 4.
    EXPECT_EQ((*kept)[i].sequence, static_cast<int64_t>(i + 1));
    EXPECT_TRUE(
        (*kept)[i].screenshot_ref.starts_with("local://software-robot-recordings/rec-collector/screenshots/"))
        << (*kept)[i].screenshot_ref;
  }
  // Index 1 is the fill, since the observe came first. Its parameter name was passed as " customer
  // " and is kept trimmed.
  EXPECT_EQ((*kept)[1].tool, "web_fill");
  EXPECT_EQ((*kept)[1].parameter_name, "customer");
  // The receipt returned is the one kept.
  EXPECT_EQ(j::DefaultText(clicked->Value.AsObject().FindObject("receipt")->Find("screenshot_ref")),
            kept->back().screenshot_ref);
}

// The cases share one collector and one recording, so both counts must still be 0 after each. A
// receipt left behind by one case would also fail those after it.
TEST_F(ReceiptCollectorBrowser, FailedCallsStoreNothing) {
  struct Case {
    const char* name;
    std::string tool;
    j::Object args;
    std::string code;
  };
  // Each case fails for a different reason: the tool name, compared with its case, the grant, the
  // timeout, or the page itself. The two timeout cases both end up as zero seconds, which the wait
  // refuses.
  const Case cases[] = {
      {"tool outside the table", "web_script", j::Object{{"selector", "#orders"}},
       std::string(kDynamicToolNotAllowed)},
      {"observe named in another case", "Web_Observe", j::Object{}, std::string(kDynamicToolNotAllowed)},
      {"another grant", "web_observe", j::Object{{"target_grant_id", "grant-2"}},
       std::string(web::kErrTargetGrantInvalid)},
      {"timeout as text counts as zero", "web_wait",
       j::Object{{"selector", "#orders"}, {"timeout_seconds", "5"}},
       std::string(web::kErrWaitTimeoutInvalid)},
      // Truncated toward zero: 0.9 is no second at all, where rounding would give one.
      {"fraction truncated", "web_wait", j::Object{{"selector", "#orders"}, {"timeout_seconds", 0.9}},
       std::string(web::kErrWaitTimeoutInvalid)},
      {"missing element", "web_click", j::Object{{"selector", "#nowhere"}},
       std::string(web::kErrElementNotFound)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call(c.tool, c.args);
    ASSERT_FALSE(r.has_value());
    // Compares the error code, so that a case failing for some other reason doesn't pass.
    EXPECT_TRUE(r.error().Is(c.code)) << r.error().text();
    EXPECT_EQ(KeptReceipts(), 0u);
    EXPECT_EQ(StoredEvents(), 0u);
  }
  // 2.9 seconds is a valid wait of two on a present element.
  auto waited = Call("web_wait", {{"selector", "#orders"}, {"timeout_seconds", 2.9}});
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  // The first receipt of this test, which also shows that the failures before it left the
  // recording able to take new ones.
  EXPECT_EQ(KeptReceipts(), 1u);

  // A store that refuses the receipt (the recording is stopped): the error comes back and
  // the collector keeps nothing more.
  ASSERT_TRUE(store_->Stop(kCollectorRecording, "ent", "user", {}).has_value());
  // The same call succeeds while the recording is running, so the error checked here comes from
  // the store. The count stays at the one receipt of the wait.
  auto refused = Call("web_observe", {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(rec::kScopeMismatch)) << refused.error().text();
  EXPECT_EQ(KeptReceipts(), 1u);
}

TEST_F(ReceiptCollectorBrowser, DecisionValuesComeFromTheRequest) {
  software_robot::AuthoringRequest request;
  request.target_grant_id = "grant-1";
  // 1000000.0 is the first size written with an exponent, so the page receives "1e+06" and not
  // "1000000".
  request.demonstration_parameters = j::Object{{"customer", 1000000.0}, {"region", "south"}, {"flag", true}};
  struct Case {
    const char* name;
    std::string parameter;
    std::string expected;
  };
  const Case cases[] = {
      {"number in its shortest form", " customer ", "1e+06"},
      {"boolean", "flag", "true"},
      {"parameter the request lacks", "nobody", ""},
  };
  // All cases fill the same field, and their order matters: the last one expects "" after "true"
  // was typed, which proves that the fill cleared the field. The first also shows that the
  // parameter name is trimmed before the lookup.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = collector_->executeDecision(
        ctx_, request,
        webAuthoringAction{.Tool = "web_fill", .Selector = " #customer ", .ParameterName = c.parameter});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(Eval("document.getElementById('customer').value"), c.expected);
  }
  auto selected = collector_->executeDecision(
      ctx_, request,
      webAuthoringAction{.Tool = "web_select", .Selector = "#region", .ParameterName = "region"});
  ASSERT_TRUE(selected.has_value()) << selected.error().text();
  EXPECT_EQ(Eval("document.getElementById('region').value"), "south");
  // An assertion takes its text from the action's ExpectedText and needs no parameter name.
  auto asserted = collector_->executeDecision(
      ctx_, request,
      webAuthoringAction{.Tool = "web_assert", .Selector = "#result", .ExpectedText = "nothing yet"});
  ASSERT_TRUE(asserted.has_value()) << asserted.error().text();
  // Three fills, one select and one assert.
  EXPECT_EQ(KeptReceipts(), 5u);
  EXPECT_FALSE(collector_->captureViewportScreenshotDataURL(ctx_).empty());
  EXPECT_TRUE(collector_->captureViewportScreenshotDataURL(ctx_).starts_with("data:image/png;base64,"));
}

TEST_F(ReceiptCollectorBrowser, ExplorationActionsTakeValuesFromTheRequest) {
  systemExplorationRequest request;
  request.TargetGrantID = "grant-1";
  // A phone number held as a JSON number is typed as "1.3800138e+10", because numbers from 1e6 on
  // take the exponent form. Digits that must reach the page unchanged have to be given as text.
  request.Parameters = j::Object{{"phone", 13800138000.0}, {"region", "north"}};
  auto filled = collector_->executeExplorationDecision(
      ctx_, request, {.Tool = "web_fill", .Selector = " #customer", .ParameterName = " phone "});
  ASSERT_TRUE(filled.has_value()) << filled.error().text();
  EXPECT_EQ(Eval("document.getElementById('customer').value"), "1.3800138e+10");
  auto waited = collector_->executeExplorationDecision(
      ctx_, request, {.Tool = "web_wait", .Selector = "#orders", .TimeoutSeconds = 2});
  ASSERT_TRUE(waited.has_value()) << waited.error().text();
  auto clicked =
      collector_->executeExplorationDecision(ctx_, request, {.Tool = "web_click", .Selector = "#orders"});
  ASSERT_TRUE(clicked.has_value()) << clicked.error().text();
  // Going back acts on the page's history, so the action carries no selector.
  auto back = collector_->executeExplorationDecision(ctx_, request, {.Tool = "web_back"});
  ASSERT_TRUE(back.has_value()) << back.error().text();
  auto kept = collector_->Receipts();
  ASSERT_TRUE(kept.has_value());
  ASSERT_EQ(kept->size(), 4u);
  // The name was given as " phone " and is stored trimmed. Fill, wait, click and back make four
  // receipts, so the back is at index 3.
  EXPECT_EQ((*kept)[0].parameter_name, "phone");
  EXPECT_EQ((*kept)[3].tool, "web_back");
}

// A fake clock that counts the pauses begun on it.
class CollectorCountingClock : public base::Clock {
 public:
  base::Timestamp Now() const override { return fake.Now(); }
  std::chrono::steady_clock::time_point SteadyNow() const override { return fake.SteadyNow(); }
  base::Status Sleep(const base::Context& ctx, std::chrono::nanoseconds d) const override {
    // Counted before the sleep starts, so a test can see the new count while the sleeper isn't
    // registered yet. The counter is atomic because the retrying thread writes it while the test
    // thread reads it, and mutable because Sleep is const.
    ++begun;
    return fake.Sleep(ctx, d);
  }
  base::FakeClock fake;
  mutable std::atomic<int> begun{0};
};

class ReceiptCollectorRetry : public ReceiptCollectorBrowser {
 protected:
  void SetUp() override {
    // Has to come before the base SetUp, which passes clock_ to the collector's constructor.
    clock_ = &counting_;
    ReceiptCollectorBrowser::SetUp();
  }
  // Destroyed before the base fixture's members, which is fine because TearDown has already
  // dropped the collector that points to it.
  CollectorCountingClock counting_;
};

TEST_F(ReceiptCollectorRetry, ObserveRetriesEveryPauseUntilTheLimit) {
  std::atomic<bool> done{false};
  // A placeholder that the runner overwrites. It may be read only after the join.
  base::Result<cx::ToolResult> result = base::Fail("not_run");
  std::thread runner([&] {
    // The browser was started for "grant-1", so every attempt with "grant-2" fails and only the
    // limit can end the loop.
    result = collector_->observeWithRetry(ctx_, "grant-2", std::chrono::seconds(5));
    done = true;
  });
  // Counts the pauses already released. A higher value in begun means that a pause has started
  // which time hasn't been moved past yet.
  int pauses = 0;
  while (!done && !ctx_.Done()) {
    // A new pause has begun and waits: move time past it, once.
    if (counting_.begun.load() > pauses &&
        counting_.fake.WaitForSleepers(1, std::chrono::milliseconds(100))) {
      // Advances by exactly one pause. Without the check on begun, a sleeper that hasn't woken yet
      // could be taken for a new one and time moved twice for it.
      counting_.fake.Advance(kObserveRetryPause);
      ++pauses;
      if (pauses > 100) break;  // the limit was not kept: the count below fails
    } else {
      std::this_thread::yield();
    }
  }
  runner.join();
  // Attempts at 0, 0.2, ..., 5.0 seconds: 25 pauses, then the last error.
  EXPECT_EQ(pauses, 25);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(web::kErrTargetGrantInvalid)) << result.error().text();

  // Succeeds at the first attempt, so no pause begins. It has to, as no other thread is left to
  // advance the fake clock. The single receipt afterwards shows that the failed attempts stored
  // nothing.
  auto ok = collector_->observeWithRetry(ctx_, "grant-1", std::chrono::seconds(5));
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(KeptReceipts(), 1u);
}

}  // namespace
}  // namespace apps::marrowfin::domain::software_robot_authoring
